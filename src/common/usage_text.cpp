#include "common/usage_text.h"

namespace orvo {

// Column rule: option names are indented two spaces and padded to 33 characters, so every
// explanation starts in column 36.
const std::string_view kUsageText = R"USAGE(
Usage: orvo COMMAND [MODEL.gguf] [OPTIONS]
Help:  orvo help COMMAND   or   orvo COMMAND --help
Docs:  each command's section below lists all of its options and defaults.
Orvo runs models and tools entirely on computers you own; no outside inference service is used.

COMMAND run
Generate text, optionally with an image from a compatible vision model.
  orvo run MODEL.gguf --gpu -p "Explain this observation." -n 256
  orvo run --model MODEL.gguf --prompt-file question.txt --json -o result.json

  INPUT
  --model FILE                     model file (or give it as the first argument)
  -p, --prompt TEXT                user prompt
  --prompt-file FILE               read the user prompt from a UTF-8 file (max 64 MiB)
  --system TEXT                    system instruction (default "You are a helpful assistant.")
  --system-file FILE               read the system instruction from a file
  --image FILE                     JPEG image for a compatible vision model
  --mmproj FILE                    image projector file (found beside the model when omitted)
  --vision-cpu                     encode images on the CPU
  --no-image-cache                 do not keep image embeddings on disk
  --raw                            send the prompt as it is, without the chat template
  --parse-special                  turn special-token texts in the prompt into special tokens

  GENERATION
  -n, --n-predict, --max-tokens N  maximum new tokens (default 256)
  --temp, --temperature N          sampling temperature; 0 is greedy (default 0.7)
  --top-k N                        keep the N most likely tokens (default 40)
  --top-p N                        nucleus probability (default 0.9)
  --min-p N                        minimum probability relative to the best token (default 0)
  --repeat-penalty N               repetition penalty (default 1.1)
  --seed N                         random seed (default 0)
  -c, --ctx, --context-size N      context size; 0 uses the model/runtime default (default 0)
  -t, --threads N                  CPU threads; 0 uses the runtime default (default 0)
  --gpu                            run on the GPU
  --cpu                            run on the CPU (default)
  --gpu-fp16 auto|on|off           GPU precision policy (default auto)
  --compact off|on|auto            compact weights to save memory; may affect quality (default off)
  --no-spec                        disable prompt-lookup acceleration
  --draft FILE                     assistant (draft) model file
  --no-draft                       never load an assistant model
  --draft-max N                    longest assistant draft
  --history on|off                 optional local output history (default off)

  OUTPUT (run only)
  --json                           print the result as JSON
  -o, --output FILE                write the result to FILE (replaces an existing file)
  -q, --quiet                      suppress timing; errors remain
  Default: response on stdout, run timings on stderr.

  LINK (CPU path; same model file on each host)
  --link HOST:PORT[,HOST:PORT]     split the model across link workers
  --link-key CODE                  pairing key from `orvo link pair`
  --link-key-file FILE             read the pairing key from a file
  --link-layers N[,N]              explicit layer split
  --link-fp16                      reduced-precision transfer (outputs may differ)
  ORVO_LINK_KEY                    environment variable holding the pairing key

COMMAND chat
Interactive terminal chat. Generation, system, CPU/GPU and Link options match run.
  orvo chat MODEL.gguf --gpu --system "Answer briefly."
  /reset                           clear the conversation
  /quit                            leave the chat (also /exit)
  --json, --output and --quiet are run-only options.

COMMAND serve
Start a local HTTP server with one loaded model.
  orvo serve MODEL.gguf --gpu --host 127.0.0.1 --port 11436
  --host ADDRESS                   bind address (default 127.0.0.1)
  --port N                         port (default 11436)
  --system TEXT                    default system instruction
  --system-file FILE               read the default system instruction from a file
  Routes: GET /health, GET /v1/models, POST /v1/chat/completions (streaming and non-streaming).
  CPU/GPU, context, image-projector and Link options are accepted.

COMMAND bench
Measure prompt processing and decode independently.
  orvo bench MODEL.gguf --n-prompt 256 -n 128 --reps 5
  --n-prompt N                     prompt tokens to process (default 128)
  -n N                             tokens to decode (default 256)
  --reps N                         measured repetitions (default 3, plus warm-up)
  -t N                             CPU threads
  --profile                        per-stage timings
  --gpu / --cpu, --gpu-fp16, --compact and --no-pack are accepted.

COMMAND ppl
Measure text perplexity on a corpus, independently of generation quality.
  orvo ppl MODEL.gguf -f corpus.txt -c 512 --chunks 8
  -f, --file FILE                  text corpus (max 1 GiB)
  --chunks N                       maximum chunks to score (default 8)
  -c N                             context size per chunk

COMMAND info
Inspect a GGUF file's metadata, architecture and tensors.
  orvo info MODEL.gguf

COMMAND tokenize
Print prompt token IDs using the model's tokenizer and chat formatting.
  orvo tokenize MODEL.gguf -p "Hello"
  --raw                            tokenize the prompt without the chat template
  --parse-special                  turn special-token texts into special tokens

COMMAND logits
Print top next-token candidates for an exact prompt.
  orvo logits MODEL.gguf --gpu -p "The answer is"
  --image FILE --mmproj FILE       with compatible vision models

COMMAND music
Orvo Vesperine: continue a MIDI phrase with a compatible Aria GGUF checkpoint.
  orvo music --checkpoint ARIA.gguf --input phrase.mid --output continuation
  --checkpoint FILE                music model (required)
  --input FILE                     MIDI phrase to continue (a regular file of at most 16 MiB)
  --output DIRECTORY               output folder; full.mid holds the result
  --tokens N                       tokens to generate (default 192)
  --temperature N                  sampling temperature (default 0.95)
  --seed N                         random seed
  --cpu                            run on the CPU
  --serve                          JSON lines on standard input, one reply per line
  Request line: {"input":"phrase.mid","output":"continuation","tokens":192,"temperature":0.95}
  MIDI continuation produces no audio and establishes no therapeutic efficacy.

COMMAND link
Run one model across computers you own.
  orvo link pair
  orvo link worker MODEL.gguf --listen 127.0.0.1:11900 --key-file pairing.key
  orvo link status HOST:11900 --key-file pairing.key
  orvo run MODEL.gguf --link HOST:11900 --link-key-file pairing.key -p "Hello"
  --listen HOST:PORT               worker address (default 127.0.0.1:11900)
  --key-file FILE                  read the pairing key from a file
  --key CODE                       pairing key from `orvo link pair` (other users can read command lines)
  -t THREADS                       CPU threads of the worker
  The pairing key may also come from ORVO_LINK_KEY.
  Every host needs the same model file. The worker runs until stopped.

COMMAND history
Manage optional local output history.
  orvo history clear
  History is enabled with --history on (default off). Clearing removes history files, not models.

COMMAND app
Start the legacy local browser interface.
  orvo app --port 11436 --models-dir DIRECTORY
  The standalone desktop app is installed separately (package orvo-desktop).

COMMAND xray
Run a separately supplied compatible radiograph model pack (macOS).
  orvo xray MODELPACK --image IMAGE --output DIRECTORY
  A plain MedGemma GGUF is not a segmentation pack. No clinical accuracy is established.

COMMAND detect
Run detection with a separately supplied compatible model pack.
  orvo detect MODELPACK --image IMAGE --output findings.json

COMMAND segment
Run a compatible compiled segmentation encoder and decoder with detections.
  orvo segment ENCODER.mlmodelc DECODER.mlmodelc --image IMAGE --detections findings.json --mask mask.pgm

COMMAND capabilities
Show machine-readable model-type capability information.
  orvo capabilities
  orvo capabilities --json
  Lists text, image understanding, MIDI, speech recognition, speech synthesis, image generation
  and video generation with their executable status.

COMMAND models
Discover, download and verify released speech model packs.
  orvo models types
  orvo models catalog [--json]
  orvo models list [--json]
  orvo models download MODEL [--json]
  orvo models verify MODEL [--json]
  --models-dir DIRECTORY           model folder (overrides ~/.orvo/models)
  Downloads come from the Orvo repository on the public model hub and are checked against
  compiled-in archive checksums. Verified packages are kept, never overwritten automatically.

COMMAND transcribe
Recognize speech from a local audio file with the native offline speech runtime.
  orvo transcribe meeting.m4a
  orvo transcribe interview.wav --format srt -o interview.srt
  --model MODEL_OR_DIRECTORY       speech model (default whisper-base-en)
  --language en                    spoken language
  --threads N                      threads (default 4, 1..64)
  --chunk-seconds N                audio chunk length (default 25, 1..29)
  --format text|json|srt|vtt       transcript format (default text)
  --json                           print the result as JSON
  --output, -o FILE                write the transcript to FILE
  --models-dir DIRECTORY           model folder (overrides ~/.orvo/models)
  --quiet                          no progress output
  Audio is converted to mono 16 kHz locally. No microphone or remote service is used.

COMMAND speak
Synthesize English speech locally into a WAV file.
  orvo speak -p "The results are ready." -o ready.wav
  orvo speak --text-file notes.txt --voice af_heart -o notes.wav
  --model MODEL_OR_DIRECTORY       voice model (default kokoro-en-v1-int8)
  --text, -p TEXT                  text to speak
  --text-file FILE                 read the text from a file (up to 1 MiB)
  --output, -o FILE.wav            output file (required)
  --voice ID                       voice (default af_heart)
  --list-voices [--json]           list the voices of the model
  --speed N                        speaking rate (default 1.0, 0.5..2.0)
  --threads N                      threads (default 4, 1..64)
  --lexicon FILE                   extra pronunciation lexicon
  --models-dir DIRECTORY           model folder (overrides ~/.orvo/models)
  --json                           print the result as JSON
  --quiet                          no progress output
  Digits are spoken one by one. No voice cloning.

COMMAND version
Print the installed engine version.
  orvo --version
  orvo version

COMMAND calculate
Run the native deterministic maths engine. No language model is needed.
  orvo calculate --expression "sqrt(2) * (3 + 4)^2"
  orvo calculate --input request.json --json --output result.json
  --expression TEXT                expression with + - * / ^ and parentheses
  --request-json JSON              request as a JSON text
  --input FILE                     read the request from a file (max 64 KiB)
  --json                           print the result as JSON
  --output FILE                    write the result to FILE
  Tools: expression, fluorescence_snr, camera_array_throughput.
  Functions: sqrt, ln/log, log10, exp, sin, cos, tan, abs, min, max, pow. Constants: pi, e.
  Angles are in radians. Arithmetic is finite real floating point.

COMMAND remote
Run Orvo on a machine you own through the system SSH client.
  orvo remote --host HOST --engine /opt/orvo/orvo -- capabilities
  orvo remote --host gpu-box --gpu-device 0 -- run "$REMOTE_MODEL" --gpu -p "Hello"
  --host HOST                      remote machine (required)
  --engine PATH                    engine on the remote machine (default orvo)
  --ssh-port PORT                  SSH port
  --gpu-device INDEX               GPU the remote command may use
  -- COMMAND [ARGS]                engine command to run; all paths are remote
  Uses your existing SSH keys or agent and verified known hosts; no passwords are stored.
  Orvo Reasoning workers are selected with --engine and the reasoning command.
)USAGE";

}  // namespace orvo
