#pragma once

#include "common/error.h"
#include "common/process.h"

namespace orvo {

// The engine's entry after start-up: dispatches the command word and runs the command.
// Returns success (exit status 0) or an error code (the start-up prints "error: <Name>" and
// exits with status 1). Paths that must end with another status (usage errors: 2; a child's
// status after a hand-off) end the process themselves after flushing their writer.
Status engine_main(ProcessContext& ctx);

}  // namespace orvo
