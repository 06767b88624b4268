/*
 * Resamples packed 8-bit RGB in two separable passes with a triangle filter. resize_weights
 * builds, for one axis, each output position's first input index, its tap count and its normalised
 * weights scaled by 2^22. resize_rgb applies them first along rows, giving out_width x in_height,
 * and then along columns. Every sum starts at half a unit and is shifted right by 22 and clamped
 * to 0..255, so each pass rounds to the nearest byte. Byte counts are checked for overflow before
 * any allocation, and allocation or length failures come back as OutOfMemory.
 */
#include "vision/resize.h"

#include <cmath>
#include <new>
#include <stdexcept>

namespace orvo {

namespace {

inline uint8_t clip8(int32_t v) {
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<uint8_t>(v);
}

bool pixel_bytes(uint64_t w, uint64_t h, uint64_t& out) {
    return !__builtin_mul_overflow(w, h, &out) && !__builtin_mul_overflow(out, uint64_t{3}, &out);
}

constexpr int32_t kHalf = 1 << 21;  // rounding term of the 22-bit fixed point

}  // namespace

Result<ResizeWeights> resize_weights(uint64_t in_size, uint64_t out_size) {
    ResizeWeights r;
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // When downscaling, the triangle widens to span `scale` input samples on each side; when
    // upscaling it stays one sample wide, so filterscale is never below 1.
    const double filterscale = scale > 1.0 ? scale : 1.0;
    const double support = filterscale;
    // Example: 1200 to 896 gives scale about 1.339, so ksize is 2 * 2 + 1 = 5 taps per output.
    r.ksize = 2 * static_cast<uint64_t>(std::ceil(support)) + 1;
    // With no outputs, ksize is still set but bounds and weights stay empty.
    if (out_size == 0) return r;
    uint64_t total = 0;
    if (__builtin_mul_overflow(out_size, r.ksize, &total)) return fail(EngineError::OutOfMemory);
    try {
        r.bounds.resize(out_size);
        r.weights.assign(total, 0);
        std::vector<double> k(r.ksize);
        const double ss = 1.0 / filterscale;
        for (uint64_t o = 0; o < out_size; ++o) {
            const double center = (static_cast<double>(o) + 0.5) * scale;
            // center is the output's midpoint in input coordinates; adding 0.5 before truncation
            // rounds each window edge to the nearest index, and the edges are then clipped to [0,
            // in_size].
            int64_t first = static_cast<int64_t>(center - support + 0.5);
            if (first < 0) first = 0;
            int64_t last = static_cast<int64_t>(center + support + 0.5);
            if (last > static_cast<int64_t>(in_size)) last = static_cast<int64_t>(in_size);
            int64_t count = last - first;
            if (count < 0) count = 0;
            // The tap count is clamped to ksize so a window never writes past its row of weights.
            if (count > static_cast<int64_t>(r.ksize)) count = static_cast<int64_t>(r.ksize);
            double sum = 0.0;
            for (int64_t x = 0; x < count; ++x) {
                // The distance is measured from the input sample's centre (index + 0.5) and
                // divided by filterscale, so the weight falls to 0 at one filter radius.
                const double d = (static_cast<double>(first + x) - center + 0.5) * ss;
                const double a = std::fabs(d);
                const double w = a < 1.0 ? 1.0 - a : 0.0;
                k[x] = w;
                sum += w;
            }
            // Weights are normalised to sum to 1 so flat areas keep their value; a window whose
            // weights are all zero is left at zero.
            if (sum != 0.0)
                for (int64_t x = 0; x < count; ++x) k[x] /= sum;
            int32_t* row = r.weights.data() + o * r.ksize;
            for (int64_t x = 0; x < count; ++x) {
                const double w = k[x];
                // 4194304 is 2^22, and the rounding is half away from zero; for example, a weight
                // of 0.25 becomes 1048576.
                row[x] = static_cast<int32_t>(w >= 0 ? w * 4194304.0 + 0.5 : w * 4194304.0 - 0.5);
            }
            r.bounds[o] = {static_cast<int32_t>(first), static_cast<int32_t>(count)};
        }
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return r;
}

Result<std::vector<uint8_t>> resize_rgb(std::span<const uint8_t> pixels, uint64_t in_width, uint64_t in_height,
                                        uint64_t out_width, uint64_t out_height) {
    uint64_t in_bytes = 0, mid_bytes = 0, out_bytes = 0;
    // mid_bytes is the size of the intermediate out_width x in_height image left by the horizontal
    // pass.
    if (!pixel_bytes(in_width, in_height, in_bytes) || !pixel_bytes(out_width, in_height, mid_bytes) ||
        !pixel_bytes(out_width, out_height, out_bytes) || pixels.size() < in_bytes)
        return fail(EngineError::OutOfMemory);
    try {
        // The input is copied even when both sizes match, so the result never aliases the caller's
        // pixels.
        std::vector<uint8_t> cur(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(in_bytes));
        if (in_width != out_width) {
            auto c = resize_weights(in_width, out_width);
            if (!c) return fail(c.error());
            std::vector<uint8_t> next(mid_bytes);
            for (uint64_t y = 0; y < in_height; ++y) {
                const uint8_t* src = cur.data() + y * in_width * 3;
                uint8_t* dst = next.data() + y * out_width * 3;
                for (uint64_t o = 0; o < out_width; ++o) {
                    const auto [first, count] = c->bounds[o];
                    const int32_t* w = c->weights.data() + o * c->ksize;
                    for (int ch = 0; ch < 3; ++ch) {
                        int32_t acc = kHalf;
                        // Weights sum to about 2^22 and bytes are at most 255, so the sum stays
                        // near 2^30 and fits in int32.
                        for (int32_t k = 0; k < count; ++k) acc += w[k] * src[(first + k) * 3 + ch];
                        dst[o * 3 + ch] = clip8(acc >> 22);
                    }
                }
            }
            cur = std::move(next);
        }
        if (in_height != out_height) {
            auto c = resize_weights(in_height, out_height);
            if (!c) return fail(c.error());
            const uint64_t row_bytes = out_width * 3;
            std::vector<uint8_t> next(out_bytes);
            // The vertical pass accumulates whole output rows: each tap adds one weighted input
            // row to acc, which walks memory contiguously.
            std::vector<int32_t> acc(row_bytes);
            for (uint64_t o = 0; o < out_height; ++o) {
                const auto [first, count] = c->bounds[o];
                const int32_t* w = c->weights.data() + o * c->ksize;
                for (auto& a : acc) a = kHalf;
                for (int32_t k = 0; k < count; ++k) {
                    const uint8_t* src = cur.data() + static_cast<uint64_t>(first + k) * row_bytes;
                    const int32_t wk = w[k];
                    for (uint64_t i = 0; i < row_bytes; ++i) acc[i] += wk * src[i];
                }
                uint8_t* dst = next.data() + o * row_bytes;
                for (uint64_t i = 0; i < row_bytes; ++i) dst[i] = clip8(acc[i] >> 22);
            }
            cur = std::move(next);
        }
        return cur;
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(EngineError::OutOfMemory);
    }
}

}  // namespace orvo
