#pragma once

// The model commands after the shared set-up (options parsed and validated, files read, the
// session loaded, stop ids known). Each entry returns the command's result; the set-up's
// teardown runs after it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/run_options.h"
#include "generate/generator.h"
#include "model/session.h"

namespace orvo {

// What the set-up hands to a model command.
struct ModelCommandState {
    CommandContext& ctx;
    std::string_view word;
    const RunOptions& opts;
    ModelSession& session;
    // The prompt and system texts after --prompt-file / --system-file (the files' texts
    // replace the options). `has_prompt`: -p or --prompt-file was given.
    std::string_view prompt;
    bool has_prompt = false;
    std::string_view system;
    std::array<uint32_t, 4> stop_ids{};
    size_t stop_count = 0;
    // The command's Generator over the session's active engine (draft_max, history_draft_max,
    // tie_margin, lookup_on and adaptive set from the options and ORVO_MAX_DRAFT /
    // ORVO_TIE_MARGIN; the output history is not attached yet).
    Generator& generator;
};

// The --image file of run and logits: read (at most 64 MiB), embedded by the session's
// encoder (which must exist), added to the command's Generator; returns the prompt's image
// part. `report`: "[image encoded in N ms]" on standard error. Errors: the file's, the
// encoder's (UnsupportedPlatform for anything but a JPEG), OutOfMemory.
Result<PromptPart> add_prompt_image(ModelCommandState& st, bool report);

// `tokenize`: the prompt's ids ("{ 1, 2 }"); chat-formatted unless --parse-special.
Status tokenize_command(ModelCommandState& st);
// `logits`: the eight most likely next tokens after the chat-formatted prompt.
Status logits_command(ModelCommandState& st);

// Commands built elsewhere (placeholders fail with NotImplemented until they land).
Status run_command(ModelCommandState& st);
Status chat_command(ModelCommandState& st);
Status bench_command(ModelCommandState& st);
Status ppl_command(ModelCommandState& st);
Status fewcheck_command(ModelCommandState& st);
Status serve_command(ModelCommandState& st);

}  // namespace orvo
