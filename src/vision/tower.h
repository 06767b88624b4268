#pragma once

// The CPU vision tower of a Gemma 3 projector: patch embedding, learned position embeddings,
// pre-norm transformer blocks (LayerNorm, multi-head self-attention with biased projections,
// LayerNorm, GELU feed-forward), a final LayerNorm, 4 x 4 average pooling over the patch
// grid, an RMS normalisation with a learned scale and the projection into the language
// model's width. All arithmetic is f32; every sum runs in increasing index order in one
// accumulator, and every step is split over the worker pool by whole output rows (or heads),
// so the output is the same bits whatever the number of threads.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "vision/mmproj.h"

namespace orvo {

// Encodes one planar image (S x S x 3 floats from vision_preprocess) into
// image_token_count(h) rows of h.projection_dim floats at `out` (token t is pooled cell
// (t / k, t % k) of the patch grid, k tokens per side). Fills h.stage_ns. Runs on h.pool (the
// calling thread alone when null); the pool must not run another job meanwhile.
// Errors: MissingTensor (with its message; tensors are looked up when first needed, so a late
// one fails after the earlier stages have run); BadTensorShape (a tensor whose dimensions do
// not match the header, or whose data is shorter than its size); UnsupportedQuantType (a
// weight of a type the dequantizer cannot expand, or a vector that must be F32 and is not);
// OutOfMemory.
Status vision_encode_cpu(MmprojHeader& h, const float* planar, float* out);

// "v.blk.<block>.<suffix>".
std::string format_vision_tensor_name(uint64_t block, std::string_view suffix);

}  // namespace orvo
