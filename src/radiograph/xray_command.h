#pragma once

// The radiograph command words, entered from the engine's dispatch (which answers --help and
// -h itself) with the arguments after the word.

#include "common/command.h"
#include "common/error.h"

namespace orvo {

// `orvo xray MODELPACK --image IMAGE --output DIRECTORY`: checks the arguments, creates
// DIRECTORY (and its parents), refuses to run over an earlier result, recognises the pack kind
// by its configuration file and hands over to that kind's operation (packs.h). Writes only the
// usage line (on `ctx.out`, for no arguments or "--help"). Errors: MissingArgument,
// UnknownArgument, ImageRequired, OutputRequired, BadPathName (empty DIRECTORY), the directory's
// file-system errors, OutputAlreadyExists, CoreMLRequiresMacOS (no known configuration file, or
// a valid pack), and the errors of the pack operations.
Status xray_command(CommandContext& ctx, Args args);

// `orvo segment`: says on `ctx.err` that native SAM needs macOS Core ML and fails with
// CoreMLRequiresMacOS (or the writer's error), since nothing was run.
Status segment_command(CommandContext& ctx);

}  // namespace orvo
