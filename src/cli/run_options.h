#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "generate/sampler_config.h"

namespace orvo {

// The options of the model commands (run, chat, serve, bench, ppl, tokenize, fewcheck, logits,
// gpuprof, gpubench). Every command accepts every option and reads the fields it needs.
// Texts are views into the argument list (which lives for the whole process); empty = absent.
struct RunOptions {
    std::string_view draft_path;        // --draft: assistant (draft) model file
    std::string_view image_path;        // --image
    std::string_view prompt_file;       // --prompt-file: file holding the user prompt
    std::string_view system_file;       // --system-file: file holding the system instruction
    std::string_view output_path;       // --output, -o: file that receives the run result
    SamplerConfig sampler;              // --seed, --temp, --top-k, --top-p, --min-p, --repeat-penalty
    uint64_t reps = 3;                  // --reps: measured benchmark repetitions
    uint64_t n_prompt = 128;            // --n-prompt: synthetic benchmark prompt length
    std::string_view system = "You are a helpful assistant.";  // --system
    uint64_t n_predict = 256;           // -n, --n-predict, --max-tokens: maximum new tokens
    uint64_t ctx = 0;                   // -c, --ctx, --context-size; 0 = model/runtime default
    uint64_t threads = 0;               // -t, --threads; 0 = runtime default
    std::string_view host = "127.0.0.1";  // --host: server bind address
    uint64_t chunks = 8;                // --chunks: maximum perplexity chunks
    std::string_view corpus_path;       // -f, --file: perplexity corpus
    uint64_t draft_max = 0;             // --draft-max; 0 = the generator's own default
    std::string_view link_layers;       // --link-layers: "N[,N]" (parsed at set-up)
    std::string_view mmproj_path;       // --mmproj: image projector file
    std::string_view link_key_file;     // --link-key-file
    std::string_view link_key;          // --link-key
    std::string_view prompt;            // -p, --prompt; absent = null view, so "-p ''" is given
    std::string_view model_path;        // --model or the positional argument (required)
    std::string_view link;              // --link: "HOST:PORT[,HOST:PORT]"
    uint16_t port = 11436;              // --port
    bool vision_cpu = false;            // --vision-cpu
    bool spec = false;                  // --spec: ask for prompt-lookup drafting
    bool no_spec = false;               // --no-spec: forbid prompt-lookup drafting
    uint8_t compact_mask = 3;           // --compact-mask: bits handed to compact mode
    bool link_fp16 = false;             // --link-fp16
    bool no_draft = false;              // --no-draft
    uint8_t compact = 0;                // --compact: 0 off, 1 on, 2 auto
    bool draft_fixed = false;           // --draft-fixed: no draft-length adaptation
    bool history = false;               // --history on|off
    bool gpu = false;                   // --gpu sets, --cpu clears
    bool parse_special = false;         // --parse-special
    bool profile = false;               // --profile (bench)
    uint8_t gpu_fp16 = 0;               // --gpu-fp16: 0 auto, 1 on, 2 off
    bool no_pack = false;               // --no-pack: keep weights in their file layout
    bool raw = false;                   // --raw: bypass the chat template
    bool no_image_cache = false;        // --no-image-cache
    bool quiet = false;                 // --quiet, -q
    bool json = false;                  // --json
};

// Parses the arguments after the command word. Messages of the parser ("missing value for X",
// "unknown option: X", "unexpected argument: X", "--history takes on or off", "missing model
// path") go to `err` (not flushed) and fail with BadArgs; a malformed number writes
// `write_bad_value`'s line and fails with InvalidCharacter or Overflow; a failed message write
// fails with the writer's error.
Result<RunOptions> parse_run_options(std::span<const std::string_view> args, Writer& err);

// "error: bad value for <option>: "<value>"\n" (not flushed).
Status write_bad_value(Writer& err, std::string_view option, std::string_view value);

// Advances `index` and returns the argument there as the value of `option`; when there is none,
// writes "missing value for <option>\n" to `err` and fails with BadArgs.
Result<std::string_view> next_option_value(std::span<const std::string_view> args, size_t& index, Writer& err,
                                           std::string_view option);

// The most threads -t accepts ("the thread count is at most 1024" otherwise): beyond this,
// starting them alone would take longer than any forward pass they could share.
inline constexpr uint64_t kMaxThreads = 1024;

// The checks that need no model, in order: sampling values and token limit, prompt versus
// prompt file, run-only output options (`word` is the command word), an output file that is
// one of the input files (model, projector, draft: the same path or the same file). The first
// failing check writes its "error: ..." line to `err` (not flushed) and fails with BadArgs.
Status check_run_options(const RunOptions& opts, std::string_view word, Writer& err);

// `check_run_options`, and on failure: flush `err` and end the process with status 2.
void validate_run_options(const RunOptions& opts, std::string_view word, Writer& err);

// Splits at every ",", trims spaces (only ' ') from both ends of each piece and drops empty
// pieces. The pieces point into `text`.
std::vector<std::string_view> split_commas(std::string_view text);

// `split_commas`, each piece parsed as an unsigned 64-bit decimal integer; the first piece
// that does not parse fails the whole list (InvalidCharacter or Overflow).
Result<std::vector<uint64_t>> parse_int_list(std::string_view text);

}  // namespace orvo
