#pragma once

// The GPU engine as a model session holds it (the session's GpuEngine interface).

#include <memory>

#include "common/error.h"
#include "common/io.h"
#include "model/gguf.h"
#include "model/session.h"

namespace orvo {

// The session loader's GPU factory (SessionPlugins::gpu_engine_init): cuda_engine_init
// wrapped so that destroying the result runs cuda_engine_deinit. Errors: cuda_engine_init's.
Result<std::unique_ptr<GpuEngine>> cuda_session_engine_init(const IoContext& io, const GgufFile& file, uint64_t ctx);

}  // namespace orvo
