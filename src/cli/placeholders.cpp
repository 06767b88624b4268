// Entries of commands whose subsystem is not built yet: each fails with NotImplemented.
#include "cli/commands.h"
#include "cli/model_command.h"
#include "cli/model_commands.h"

namespace orvo {
}  // namespace orvo
