// Entries of commands whose subsystem is not built yet: each fails with NotImplemented.
#include "cli/commands.h"
#include "cli/model_command.h"
#include "cli/model_commands.h"

namespace orvo {

Status xray_command(CommandContext&, Args) { return fail(EngineError::NotImplemented); }
Status segment_command(CommandContext&) { return fail(EngineError::NotImplemented); }

}  // namespace orvo
