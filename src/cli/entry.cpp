#include "cli/entry.h"

namespace orvo {

Status engine_main(ProcessContext& ctx) { return fail(EngineError::NotImplemented); }

}  // namespace orvo
