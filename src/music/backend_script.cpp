#include "music/backend_script.h"

namespace orvo {

// The Python backend: argument parsing, the request checks and the JSON lines are its own; the
// music itself (prompt building, sampling, detokenization, MIDI files) belongs to the outside
// packages it imports at the first request.
const std::string_view kMusicBackendScript = R"PY("""Orvo Aria MIDI backend. JSON-lines mode retains model and tokenizer in memory."""
import argparse
import contextlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

CONTEXT_LIMIT = 8192
_loaded = {}


def _progress_wrapper(out, fallback_total):
    def wrapper(iterable=None, *args, total=None, **kwargs):
        shown = total if total is not None else fallback_total
        for n, item in enumerate(iterable, start=1):
            yield item
            out.write(json.dumps({"progress": n, "total": shown}) + "\n")
            out.flush()
    return wrapper


def _save_midi(midi, path):
    """Saves under a new temporary name in the folder, then renames it over `path`: a link
    standing there is replaced, never followed."""
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".tmp")
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "wb") as file:
            fd = -1
            midi.save(file=file)
        os.replace(temporary, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def run_request(options, request, progress_out=None):
    tokens = request.get("tokens")
    tokens = options.tokens if tokens is None else int(tokens)
    temperature = request.get("temperature")
    temperature = options.temperature if temperature is None else float(temperature)
    if not (16 <= tokens <= 4096 and 0.1 <= temperature <= 1.3):
        raise ValueError("Invalid tokens or temperature")
    output = Path(request["output"])
    output.mkdir(parents=True, exist_ok=True)
    source = Path(request["input"])
    if not source.is_file():
        raise FileNotFoundError("Input MIDI does not exist")
    checkpoint = Path(options.checkpoint)
    if not checkpoint.is_file():
        raise FileNotFoundError("Checkpoint does not exist")
    started = time.monotonic()
    with contextlib.redirect_stdout(sys.stderr):
        from aria.run import _get_prompt, _load_inference_model_mlx
        import aria.inference.sample_mlx as sample_mlx
        from ariautils.tokenizer import AbsTokenizer
        from mido import MidiFile
        if progress_out is not None:
            sample_mlx.tqdm = _progress_wrapper(progress_out, tokens)
        if not _loaded:
            _loaded["tokenizer"] = AbsTokenizer()
            _loaded["model"] = _load_inference_model_mlx(str(checkpoint), "medium", strict=False)
        tokenizer, model = _loaded["tokenizer"], _loaded["model"]
        seconds = MidiFile(str(source)).length
        prompt = _get_prompt(str(source), prompt_duration_s=int(seconds) + 1)
        if len(prompt) + tokens > CONTEXT_LIMIT:
            raise ValueError("Phrase exceeds model context; use a shorter phrase")
        _save_midi(tokenizer.detokenize(prompt).to_midi(), output / "prompt.mid")
        sequence = sample_mlx.sample_batch(model, tokenizer, prompt, 1, tokens, temp=temperature, min_p=0.035)[0]
        full = output / "full.mid"
        _save_midi(tokenizer.detokenize(sequence).to_midi(), full)
    return {"ok": True, "output": str(full), "seconds": round(time.monotonic() - started, 3),
            "tokens": tokens, "prompt_tokens": len(prompt), "context_limit": CONTEXT_LIMIT}


def main():
    parser = argparse.ArgumentParser(
        prog="orvo music",
        description="Pretrained Aria MIDI continuation (Python/MLX backend, not GGUF text inference)")
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--input")
    parser.add_argument("--output")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--tokens", type=int, default=192)
    parser.add_argument("--temperature", type=float, default=0.95)
    options = parser.parse_args()
    out = sys.stdout
    if options.serve:
        for line in sys.stdin:
            try:
                answer = run_request(options, json.loads(line), out)
            except Exception as error:
                answer = {"ok": False, "error": str(error)}
            out.write(json.dumps(answer) + "\n")
            out.flush()
        return
    if not options.input or not options.output:
        parser.error("--input and --output are required without --serve")
    answer = run_request(options, {"input": options.input, "output": options.output})
    out.write(json.dumps(answer) + "\n")
    out.flush()


main()
)PY";

}  // namespace orvo
