#pragma once

#include "common/error.h"
#include "common/process.h"

namespace orvo {

// The engine's entry after start-up: reads the tuning variables, opens the two writers,
// answers help requests and dispatches the command word. Returns success (exit status 0) or
// an error code (the start-up prints "error: <Name>" and exits with status 1). Paths that must
// end with another status (usage errors: 2; a child's status after a hand-off) end the process
// themselves after flushing the writer that carries their message.
Status engine_main(ProcessContext& ctx);

// Reads ORVO_CHUNKDIV and ORVO_SPIN into the process-wide settings (common/settings.h):
// absent keeps the defaults (1 and 20,000); a value that does not parse gives 6 and 400,000;
// a divisor of 0 counts as 1. Call before any worker thread exists.
void read_tuning_settings(const EnvMap& env);

}  // namespace orvo
