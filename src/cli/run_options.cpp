/*
 * Parses the model commands' arguments into RunOptions, then checks that the combination makes
 * sense. Each argument is matched against a table whose rows give an option's names, whether it
 * takes the next argument, and a function that stores the value. The first argument not starting
 * with '-' becomes the model path, and any later one is rejected. check_run_options then tests
 * sampling ranges and conflicting options, and validate_run_options ends the process with status 2
 * when that check fails. Each error is one line on the given writer, returned as BadArgs or the
 * parser's own error.
 */
#include "cli/run_options.h"

#include <array>
#include <cmath>
#include <string>
#include <sys/stat.h>

#include "common/numbers.h"
#include "common/process.h"

namespace orvo {

namespace {

using Args = std::span<const std::string_view>;

// How one option row treats the argument after it.
enum class Value : uint8_t { None, Text, Number, Word };

// One row of the option table: up to three names, and what the option does with its value
// (`value` is empty for options without one).
struct OptionRow {
    // Unused slots are empty views, and find_option skips them, so a row never matches an empty
    // argument.
    std::array<std::string_view, 3> names;
    // None takes no argument, while Text, Number and Word each consume the next one. Only a
    // failing Number row gets the "bad value for" line.
    Value kind;
    // apply stores the value or returns an error, and it may write its own message, as the
    // --history row does.
    Status (*apply)(RunOptions& o, std::string_view value, Writer& err);
    // This is written only after an Overflow error; only the --threads row sets it.
    std::string_view bad_value_hint = {};  // the line after "bad value for" a number too large
};

template <typename T>
Status set_uint(T& field, std::string_view text) {
    // The limit is the field type's maximum, so a 16-bit field rejects 65536 with parse_uint's
    // error while a 32-bit field accepts it.
    auto v = parse_uint(text, static_cast<uint64_t>(static_cast<T>(~T{0})));
    if (!v) return fail(v.error());
    field = static_cast<T>(*v);
    return {};
}

Status set_f32(float& field, std::string_view text) {
    // Any value parse_f32 accepts is stored; ranges are checked later in check_run_options.
    auto v = parse_f32(text);
    if (!v) return fail(v.error());
    field = *v;
    return {};
}

// The option table, in matching order (first match wins; names are whole and case-sensitive).
const OptionRow kOptions[] = {
    {{"-p", "--prompt"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.prompt = v; return {}; }},
    {{"-n", "--n-predict", "--max-tokens"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.n_predict, v); }},
    {{"-c", "--ctx", "--context-size"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.ctx, v); }},
    {{"-t", "--threads"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) -> Status {
         // Threads use kMaxThreads instead of the field type's maximum. When that limit is passed
         // with Overflow, the row's hint follows the bad-value line.
         auto n = parse_uint(v, kMaxThreads);
         if (!n) return fail(n.error());
         o.threads = *n;
         return {};
     }, "the thread count is at most 1024\n"},  // kMaxThreads
    {{"--temp", "--temperature"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_f32(o.sampler.temperature, v); }},
    {{"--top-k"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.sampler.top_k, v); }},
    {{"--top-p"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_f32(o.sampler.top_p, v); }},
    {{"--min-p"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_f32(o.sampler.min_p, v); }},
    {{"--repeat-penalty"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_f32(o.sampler.repeat_penalty, v); }},
    {{"--seed"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.sampler.seed, v); }},
    {{"--system"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.system = v; return {}; }},
    {{"-f", "--file"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.corpus_path = v; return {}; }},
    {{"--chunks"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.chunks, v); }},
    {{"--profile"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.profile = true; return {}; }},
    {{"--no-spec"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.no_spec = true; return {}; }},
    {{"--spec"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.spec = true; return {}; }},
    {{"--draft"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.draft_path = v; return {}; }},
    {{"--mmproj"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.mmproj_path = v; return {}; }},
    {{"--vision-cpu"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.vision_cpu = true; return {}; }},
    {{"--link"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.link = v; return {}; }},
    {{"--link-key"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.link_key = v; return {}; }},
    {{"--link-key-file"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.link_key_file = v; return {}; }},
    {{"--link-layers"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.link_layers = v; return {}; }},
    {{"--link-fp16"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.link_fp16 = true; return {}; }},
    {{"--image"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.image_path = v; return {}; }},
    {{"--no-draft"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.no_draft = true; return {}; }},
    {{"--draft-max"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.draft_max, v); }},
    {{"--draft-fixed"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.draft_fixed = true; return {}; }},
    {{"--history"}, Value::Word, [](RunOptions& o, std::string_view v, Writer& err) -> Status {
         // Any other word prints this message and fails with BadArgs; being a Word row, it gets no
         // "bad value for" line.
         if (v == "on" || v == "off") {
             o.history = v == "on";
             return {};
         }
         if (auto s = err.write("--history takes on or off\n"); !s) return s;
         return fail(EngineError::BadArgs);
     }},
    {{"--gpu-fp16"}, Value::Word, [](RunOptions& o, std::string_view v, Writer&) -> Status {
         // Unrecognised words are accepted: on gives 1, off gives 2, and anything else 0.
         o.gpu_fp16 = v == "on" ? 1 : v == "off" ? 2 : 0;
         return {};
     }},
    {{"--compact"}, Value::Word, [](RunOptions& o, std::string_view v, Writer&) -> Status {
         // on gives 1, auto gives 2, and any other word, off included, gives 0.
         o.compact = v == "on" ? 1 : v == "auto" ? 2 : 0;
         return {};
     }},
    {{"--compact-mask"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.compact_mask, v); }},
    {{"--model"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.model_path = v; return {}; }},
    {{"--prompt-file"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.prompt_file = v; return {}; }},
    {{"--system-file"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.system_file = v; return {}; }},
    {{"--output", "-o"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.output_path = v; return {}; }},
    {{"--json"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.json = true; return {}; }},
    {{"--quiet", "-q"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.quiet = true; return {}; }},
    {{"--no-image-cache"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.no_image_cache = true; return {}; }},
    {{"--cpu"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.gpu = false; return {}; }},
    {{"--gpu"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.gpu = true; return {}; }},
    {{"--parse-special"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.parse_special = true; return {}; }},
    {{"--no-pack"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.no_pack = true; return {}; }},
    {{"--raw"}, Value::None, [](RunOptions& o, std::string_view, Writer&) -> Status { o.raw = true; return {}; }},
    {{"--host"}, Value::Text, [](RunOptions& o, std::string_view v, Writer&) -> Status { o.host = v; return {}; }},
    {{"--port"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.port, v); }},
    {{"--n-prompt"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.n_prompt, v); }},
    {{"--reps"}, Value::Number, [](RunOptions& o, std::string_view v, Writer&) { return set_uint(o.reps, v); }},
};

// This returns the first row with a name exactly equal to the argument, so a joined form such as
// "--ctx=512" matches nothing and is reported as an unknown option.
const OptionRow* find_option(std::string_view arg) {
    for (const auto& row : kOptions)
        for (std::string_view name : row.names)
            if (!name.empty() && name == arg) return &row;
    return nullptr;
}

Status write_message(Writer& err, std::string_view head, std::string_view arg) {
    if (auto s = err.write(head); !s) return s;
    if (auto s = err.write(arg); !s) return s;
    return err.write_byte('\n');
}

}  // namespace

Status write_bad_value(Writer& err, std::string_view option, std::string_view value) {
    return err.write(bad_value_line(option, value));
}

// On success the index moves onto the value, so the caller's loop steps past it. The value is
// taken as is even when it starts with '-', so "-p --json" sets the prompt to "--json".
Result<std::string_view> next_option_value(Args args, size_t& index, Writer& err, std::string_view option) {
    if (index + 1 >= args.size()) {
        if (auto s = write_message(err, "missing value for ", option); !s) return fail(s.error());
        return fail(EngineError::BadArgs);
    }
    ++index;
    return args[index];
}

Result<RunOptions> parse_run_options(Args args, Writer& err) {
    RunOptions o;
    // Options may repeat, and each later one overwrites the earlier value: "--ctx 512 --ctx 1024"
    // leaves 1024, and the last of --cpu or --gpu decides.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (const OptionRow* row = find_option(arg)) {
            std::string_view value;
            if (row->kind != Value::None) {
                auto v = next_option_value(args, i, err, arg);
                if (!v) return fail(v.error());
                value = *v;
            }
            if (auto s = row->apply(o, value, err); !s) {
                // A malformed number names the option and the value it was given.
                if (row->kind == Value::Number) {
                    if (auto w = write_bad_value(err, arg, value); !w) return fail(w.error());
                    if (s.error() == EngineError::Overflow && !row->bad_value_hint.empty()) {
                        if (auto w = err.write(row->bad_value_hint); !w) return fail(w.error());
                    }
                }
                return fail(s.error());
            }
            continue;
        }
        // A lone "-" is an unknown option. An empty argument takes the model-path branch but
        // leaves the path empty, so a later positional still fills it.
        if (!arg.empty() && arg.front() == '-') {
            if (auto s = write_message(err, "unknown option: ", arg); !s) return fail(s.error());
            return fail(EngineError::BadArgs);
        }
        if (o.model_path.empty()) {
            o.model_path = arg;
            continue;
        }
        if (auto s = write_message(err, "unexpected argument: ", arg); !s) return fail(s.error());
        return fail(EngineError::BadArgs);
    }
    // --model also sets the path, so a positional argument after it is rejected as unexpected.
    if (o.model_path.empty()) {
        if (auto s = err.write("missing model path\n"); !s) return fail(s.error());
        return fail(EngineError::BadArgs);
    }
    return o;
}

namespace {

// True when `a` and `b` name the same file: the same text, or the same device and inode.
bool same_file(std::string_view a, std::string_view b) {
    // Empty paths never match, so an unset output path never conflicts. If stat fails on either
    // path, for example an output not yet created, the two count as different files.
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    struct stat sa, sb;
    return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Status check_run_options(const RunOptions& o, std::string_view word, Writer& err) {
    const SamplerConfig& s = o.sampler;
    // isfinite rejects infinities, which would pass the >= 0 tests, so --temp inf is refused; a
    // NaN also fails here.
    bool sampling_ok = std::isfinite(s.temperature) && s.temperature >= 0.0f &&  //
                       std::isfinite(s.top_p) && s.top_p >= 0.0f && s.top_p <= 1.0f &&
                       std::isfinite(s.min_p) && s.min_p >= 0.0f && s.min_p <= 1.0f &&
                       std::isfinite(s.repeat_penalty) && s.repeat_penalty > 0.0f && o.n_predict != 0;
    std::string_view message;
    // Only the first failing check is reported, in this order.
    if (!sampling_ok) {
        message = "error: invalid sampling option or token limit\n";
    } else if (o.prompt.data() != nullptr && !o.prompt_file.empty()) {
        // A given but empty prompt ("-p ''") counts as given: its view points into the
        // argument list, while an absent prompt is a null view.
        message = "error: use either --prompt or --prompt-file\n";
    } else if (word != "run" && (!o.output_path.empty() || o.json || o.quiet)) {
        message = "error: --json, --output and --quiet are run options\n";
    } else if (same_file(o.output_path, o.model_path) || same_file(o.output_path, o.mmproj_path) ||
               same_file(o.output_path, o.draft_path)) {
        // Writing the result there would replace a model file with text.
        message = "error: --output names an input file (the model, projector or draft)\n";
    }
    if (message.empty()) return {};
    if (auto w = err.write(message); !w) return w;
    return fail(EngineError::BadArgs);
}

void validate_run_options(const RunOptions& opts, std::string_view word, Writer& err) {
    // check_run_options has already written its message, so this only flushes standard error and
    // ends the process with status 2.
    if (check_run_options(opts, word, err)) return;
    (void)err.flush();
    exit_process(2);
}

// Every comma splits the text, only spaces are trimmed, and empty pieces are dropped. Looping
// while start <= size still reads the piece after the last comma. "1, 2,,3," gives 1, 2 and 3, and
// "" gives nothing.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(start, comma - start);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (!piece.empty()) pieces.push_back(piece);
        start = comma + 1;
    }
    return pieces;
}

// Each piece must parse as unsigned, and the first failure returns its error. Empty or all-comma
// text gives an empty list, not an error.
Result<std::vector<uint64_t>> parse_int_list(std::string_view text) {
    std::vector<uint64_t> values;
    for (std::string_view piece : split_commas(text)) {
        auto v = parse_uint(piece);
        if (!v) return fail(v.error());
        values.push_back(*v);
    }
    return values;
}

}  // namespace orvo
