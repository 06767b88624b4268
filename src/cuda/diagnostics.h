#pragma once

// GPU diagnostics switched on by the environment: the stage trace (ORVO_CUDA_TRACE), the
// mat-vec benchmark (ORVO_CUDA_MVBENCH) and the mat-vec self-test against the CPU
// (ORVO_CUDA_SELFTEST). Lines go to standard error without a level word, one whole line at a
// time under the standard-error lock.

#include <cstdint>
#include <string_view>

#include "cuda/engine.h"
#include "cuda/launch.h"

namespace orvo {

// Statistics of `count` f32 values at `p` when tracing is on: waits for the stream and copies
// them to the host. Never fails the step (failures print their driver line and skip).
void cuda_trace_tensor(CudaEngine& engine, std::string_view name, CUdeviceptr p, uint64_t count);

// The eight mat-vec cases of layer 0 and the output matrix, for 1 and 4 tokens, each timed as
// ten graph replays of 100 calls. OutOfMemory, CudaError.
Status cuda_mvbench(CudaEngine& engine);

// One benchmark case: quantizes `n_tok` rows of `input` (normalized by `norm` unless 0), then
// times cuda_launch_matvec of `targets`. CudaError.
Status cuda_mvbench_case(CudaEngine& engine, std::string_view name, std::span<const MatvecTarget> targets,
                         CUdeviceptr input, uint64_t k, uint32_t op, CUdeviceptr norm, uint64_t n_tok);

// The GPU mat-vec of `matrix` against the CPU's dequantizing product, for 1 and 4 input rows;
// prints the largest errors. A tensor absent from the file is skipped. OutOfMemory,
// UnsupportedQuantType, BadTensorShape, CudaError.
Status cuda_selftest_tensor(CudaEngine& engine, const GgufFile& file, std::string_view name, const CudaMatrix& matrix);

// Standard normal f32 values from a xoshiro256++ generator started from a fixed state (the polar
// method over pairs of uniforms), so that every run of a diagnostic sees the same inputs.
class CudaNormals {
public:
    explicit CudaNormals(const uint64_t (&state)[4]) : s_{state[0], state[1], state[2], state[3]} {}
    uint64_t next();
    float normal();

private:
    uint64_t s_[4];
    float spare_ = 0;
    bool has_spare_ = false;
};

// Fixed-point text of `v` with `digits` after the point ("inf" / "-inf" / "nan" for those).
std::string cuda_fixed(double v, int digits);

}  // namespace orvo
