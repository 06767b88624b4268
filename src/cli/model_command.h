#pragma once

#include <string_view>

#include "cli/commands.h"
#include "cli/run_options.h"

namespace orvo {

// The shared flow of the model commands after a successful option parse and
// `validate_run_options`: set-up (files, link, cache, session load, generator), then the
// command chosen by `word` (run, ppl, tokenize, fewcheck, logits, gpuprof, gpubench, chat,
// bench, serve; any other word reports an unknown command), then teardown. Returns the
// command's result; paths that must end with another status end the process themselves.
Status run_model_command(CommandContext& ctx, std::string_view word, const RunOptions& opts);

}  // namespace orvo
