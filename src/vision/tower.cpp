// The CPU vision tower: buffers, tensor checks, the per-stage steps on the worker pool.

#include "vision/tower.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/dequant.h"
#include "cpu/tensor_type.h"
#include "model/buffer.h"
#include "model/weights.h"
#include "vision/vision_gemm.h"

namespace orvo {

std::string format_vision_tensor_name(uint64_t block, std::string_view suffix) {
    std::string s = "v.blk.";
    s += std::to_string(block);
    s += '.';
    s += suffix;
    return s;
}

namespace {

constexpr uint64_t kQueryTile = 128;  // query rows of one attention task

// Runs f(begin, end) over [0, total) on the pool in chunks when the pool has more than one
// thread and total exceeds `threshold`; otherwise on the calling thread.
template <typename F>
void run_split(WorkerPool* pool, uint64_t total, uint64_t chunk, uint64_t threshold, F&& f) {
    if (total == 0) return;
    if (pool != nullptr && pool->thread_count() > 1 && total > threshold) {
        parallel_for(*pool, total, chunk, f);
    } else {
        f(uint64_t{0}, total);
    }
}

// The element count is the product of the factors, and an empty list gives one element; a product
// that overflows 64 bits fails as OutOfMemory before any allocation.
Result<F32Buffer> buffer(std::initializer_list<uint64_t> factors) {
    uint64_t n = 1;
    for (uint64_t f : factors)
        if (!mul_u64(n, f, n)) return fail(EngineError::OutOfMemory);
    return F32Buffer::make(n);
}

// F32 data in the file may sit at any byte offset, so it is read in place only when it is
// float-aligned.
bool is_aligned_f32(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(float) == 0; }

// The bytes `count` values of `type` take, or none when the type has no block geometry here
// or the count is not a whole number of blocks.
std::optional<uint64_t> data_bytes(uint32_t type, uint64_t count) {
    // Example: a type with 32-value blocks of 34 bytes and a count of 4096 gives 128 blocks, or
    // 4352 bytes; a count of 4100 is refused because it is not a whole number of blocks.
    const uint64_t bs = block_size_of(type), bb = block_bytes_of(type);
    if (bs == 0 || count % bs != 0) return std::nullopt;
    uint64_t bytes = 0;
    if (!mul_u64(count / bs, bb, bytes)) return std::nullopt;
    return bytes;
}

// Everything one encode uses.
struct Tower {
    MmprojHeader& h;
    WorkerPool* pool;
    // These sizes come from the header in the constructor: G = S / P patches per side, N = G * G
    // patches, hd = D / H, k = G / K pooled cells per side and T = k * k output rows.
    uint64_t S, P, G, N, D, F, L, H, hd, K, k, T, E;
    float eps;

    F32Buffer X, B, Qb, Kb, Vb, A, M;  // N x D (M: N x F)
    F32Buffer packed;                  // one weight in the packed panel layout
    F32Buffer expanded;                // one weight expanded to f32 (when not F32 in the file)
    F32Buffer R;                       // N x 3P^2 patch rows
    F32Buffer Kp, Vp;                  // packed keys and values of every head
    F32Buffer O;                       // T x D pooled rows
    uint64_t workers = 1;              // pool threads (the caller included)
    std::vector<F32Buffer> scores;     // per worker: one 128 x N score matrix
    std::vector<F32Buffer> scratch;    // per worker: the product's interleaved rows

    // Example: S 896 and P 14 give G 64 and N 4096; with K 4 that gives k 16 and T 256. S / P and
    // G / K truncate, and patches or pixels beyond the whole grid are never read.
    explicit Tower(MmprojHeader& header) : h(header), pool(header.pool) {
        S = h.image_size;
        P = h.patch_size;
        G = S / P;
        N = G * G;
        D = h.width;
        F = h.ffn_width;
        L = h.block_count;
        H = h.head_count;
        hd = D / H;
        K = h.pool_factor;
        k = G / K;
        T = k * k;
        E = h.projection_dim;
        eps = h.layer_norm_eps;
        // workers sets how many scratch buffers allocate makes and caps how many score buffers
        // attention makes; with no pool there is one.
        workers = pool != nullptr ? std::max<uint64_t>(1, pool->thread_count()) : 1;
    }

    // Runs f(worker, begin, end) over [0, total) in chunks. Each worker index (at most one per
    // pool thread at a time) claims chunks until none is left, so per-worker scratch needs no
    // lock; every chunk writes only its own outputs.
    template <typename Fn>
    void for_chunks(uint64_t total, uint64_t chunk, Fn&& f) {
        if (total == 0) return;
        const uint64_t chunks = (total + chunk - 1) / chunk;
        // Never starts more workers than there are chunks; with a single worker, the body runs on
        // the caller with worker index 0.
        const uint64_t nw = std::min(workers, chunks);
        if (nw <= 1) {
            f(uint64_t{0}, uint64_t{0}, total);
            return;
        }
        // Chunks come from a shared counter rather than a fixed split, so chunks of uneven cost
        // still balance across workers.
        std::atomic<uint64_t> next{0};
        auto body = [&](uint64_t wb, uint64_t we) {
            for (uint64_t w = wb; w < we; ++w)
                for (uint64_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                     c = next.fetch_add(1, std::memory_order_relaxed))
                    f(w, c * chunk, std::min(total, (c + 1) * chunk));
        };
        // Each parallel_for item is one worker index, and that item keeps claiming chunks until
        // the counter passes `chunks`.
        parallel_for(*pool, nw, 1, body);
    }

    // rows x n product of `in` (rows of k) with the packed weight into `out` (rows of n).
    void gemm(const float* in, uint64_t rows, uint64_t k, uint64_t n, float* out) {
        // Rows are split into kGemmRowBlock chunks, and each chunk uses its worker's scratch.
        // packed must hold the weight that the caller loaded last.
        for_chunks(rows, kGemmRowBlock, [&](uint64_t w, uint64_t b, uint64_t e) {
            gemm_packed_rows(in, k, packed.data(), n, k, out, n, b, e, scratch[w].data());
        });
    }

    // ------------------------------------------------------------------ tensors

    Result<const GgufTensor*> tensor(std::string_view name, uint64_t d0, uint64_t d1, bool f32_only,
                                     bool count_only = false) {
        auto t = mmproj_tensor(h, name);
        if (!t) return fail(t.error());
        const GgufTensor& g = **t;
        uint64_t want = 0;
        // A shape error is raised when the expected count overflows, when the element count
        // differs, or, unless count_only is set, when the first dimension is not d0 or the second
        // is not d1. A d1 of 1 marks a vector, whose second dimension is not checked.
        if (!mul_u64(d0, d1, want)) return refuse(name, g.type, EngineError::BadTensorShape);
        const auto count = g.element_count();
        if (!count || *count != want) return refuse(name, g.type, EngineError::BadTensorShape);
        if (!count_only && (g.dims[0] != d0 || (d1 != 1 && g.dims[1] != d1)))
            return refuse(name, g.type, EngineError::BadTensorShape);
        // When f32_only is set (biases, norm vectors, the position table), only F32 is accepted;
        // otherwise any weight-matrix type is accepted.
        if (f32_only ? g.type != static_cast<uint32_t>(GgufTensorType::F32) : !is_weight_matrix_type(g.type))
            return refuse(name, g.type, EngineError::UnsupportedQuantType);
        const auto bytes = data_bytes(g.type, want);
        if (!bytes) return refuse(name, g.type, EngineError::BadTensorShape);
        // The byte size is checked here, so every later read of the tensor's data stays within it.
        if (g.data.size() < *bytes) return refuse(name, g.type, EngineError::Truncated);
        return &g;
    }

    // Every refusal is logged with the tensor's name and type before the error is returned.
    std::unexpected<EngineError> refuse(std::string_view name, uint32_t type, EngineError e) {
        log_tensor_type_unsupported(name, type, e);
        return fail(e);
    }

    // A vector of `len` values as f32 (expanded from another type unless `f32_only`).
    Result<std::vector<float>> vector(std::string_view name, uint64_t len, bool f32_only) {
        auto t = tensor(name, len, 1, f32_only);
        if (!t) return fail(t.error());
        // The vector is a fresh copy each call; non-F32 types are expanded by dequantize_row.
        std::vector<float> v(len);
        if ((*t)->type == static_cast<uint32_t>(GgufTensorType::F32)) std::memcpy(v.data(), (*t)->data.data(), len * 4);
        else dequantize_row((*t)->type, (*t)->data.data(), 0, v.data(), len);
        return v;
    }

    // f32 values of an F32 tensor checked by `tensor`: in place when aligned, else copied.
    const float* f32_data(const GgufTensor& t, uint64_t count, std::vector<float>& copy) {
        // The result points either into the file or into `copy`, so `copy` must outlive every use
        // of it.
        if (is_aligned_f32(t.data.data())) return reinterpret_cast<const float*>(t.data.data());
        copy.resize(count);
        std::memcpy(copy.data(), t.data.data(), count * 4);
        return copy.data();
    }

    // The weight `t` (n_out rows of n_in values, or with `transposed` n_in rows of n_out
    // values) as f32 rows: in place when it is aligned F32, else expanded into `expanded`.
    const float* weight_values(const GgufTensor& t, uint64_t n_in, uint64_t n_out, bool transposed) {
        // allocate sized `expanded` for the largest weight shape used here, so count always fits.
        const uint64_t count = n_in * n_out;
        if (t.type == static_cast<uint32_t>(GgufTensorType::F32)) {
            if (is_aligned_f32(t.data.data())) return reinterpret_cast<const float*>(t.data.data());
            std::memcpy(expanded.data(), t.data.data(), count * 4);
            return expanded.data();
        }
        // Stored rows are n_out rows of n_in values, or n_in rows of n_out values when transposed.
        // When a row is a whole number of blocks, rows are expanded in parallel; otherwise the
        // tensor is expanded as one run on the calling thread.
        const uint64_t row = transposed ? n_out : n_in, rows = transposed ? n_in : n_out;
        const uint64_t bs = block_size_of(t.type);
        if (row % bs == 0) {
            const uint64_t row_bytes = row / bs * block_bytes_of(t.type);
            run_split(pool, rows, 16, 16, [&](uint64_t b, uint64_t e) {
                for (uint64_t r = b; r < e; ++r)
                    dequantize_row(t.type, t.data.data() + r * row_bytes, 0, expanded.data() + r * row, row);
            });
        } else {
            dequantize_row(t.type, t.data.data(), 0, expanded.data(), count);
        }
        return expanded.data();
    }

    // Looks the weight up, checks it and packs it for gemm_packed_rows.
    Status load_weight(std::string_view name, uint64_t n_in, uint64_t n_out, bool transposed = false,
                       bool count_only = false) {
        auto t = transposed ? tensor(name, n_out, n_in, false) : tensor(name, n_in, n_out, false, count_only);
        if (!t) return fail(t.error());
        const float* w = weight_values(**t, n_in, n_out, transposed);
        // Outputs are packed four to a panel, and panel b starts at b * 4 * n_in floats, so each
        // chunk writes a slice of its own. Example: n_out 1152 gives 288 panels.
        const uint64_t panels = (n_out + 3) / 4;
        run_split(pool, panels, 8, 8, [&](uint64_t b, uint64_t e) {
            const uint64_t o0 = 4 * b, o1 = std::min(n_out, 4 * e);
            float* dst = packed.data() + b * n_in * 4;
            // A transposed weight stores its outputs as columns, so each panel is gathered column
            // by column.
            if (transposed) pack_columns(w + o0, n_out, o1 - o0, n_in, dst);
            else pack_rows(w + o0 * n_in, n_in, o1 - o0, n_in, dst);
        });
        return {};
    }

    // out = rows x (packed weight) + bias, with GELU when `gelu`.
    Status matmul(float* out, const float* in, uint64_t rows, uint64_t n_in, uint64_t n_out, std::string_view weight,
                  std::string_view bias, bool gelu) {
        // packed holds one weight at a time, so each load is used by gemm before the next load
        // overwrites it.
        if (auto s = load_weight(weight, n_in, n_out); !s) return s;
        gemm(in, rows, n_in, n_out, out);
        auto bv = vector(bias, n_out, true);
        if (!bv) return fail(bv.error());
        bias_gelu(out, bv->data(), rows, n_out, gelu);
        return {};
    }

    // ------------------------------------------------------------------ element steps

    void bias_gelu(float* x, const float* bias, uint64_t rows, uint64_t width, bool gelu) {
        run_split(pool, rows, 32, 32, [&](uint64_t b, uint64_t e) {
            for (uint64_t r = b; r < e; ++r) {
                float* row = x + r * width;
                for (uint64_t o = 0; o < width; ++o) {
                    const float v = bias[o] + row[o];
                    if (!gelu) {
                        row[o] = v;
                    } else {
                        // The tanh form of GELU: v / 2 * (1 + tanh(0.7978846 * (v + 0.044715 *
                        // v^3))); for example, v = 0 gives 0.
                        const float a = ((v * 0.044715f) * v + 1.0f) * (v * 0.7978846f);
                        row[o] = (v * 0.5f) * (std::tanh(a) + 1.0f);
                    }
                }
            }
        });
    }

    void add_residual(float* dst, const float* src, uint64_t count) {
        // Each element is a single add, so chunks are large and the pool is used only above 65536
        // values.
        run_split(pool, count, 65536, 65536, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) dst[i] = src[i] + dst[i];
        });
    }

    // Normalises each row of D values with the population variance (the sum divided by D), then
    // applies the per-element weight and bias.
    void layer_norm(float* out, const float* in, uint64_t rows, const float* w, const float* bias) {
        const float fd = static_cast<float>(D);
        run_split(pool, rows, 16, 16, [&](uint64_t b, uint64_t e) {
            for (uint64_t r = b; r < e; ++r) {
                const float* x = in + r * D;
                float* y = out + r * D;
                float sum = 0.0f;
                for (uint64_t i = 0; i < D; ++i) sum += x[i];
                const float mu = sum / fd;
                float var = 0.0f;
                for (uint64_t i = 0; i < D; ++i) {
                    const float c = x[i] - mu;
                    var += c * c;
                }
                var = var / fd;
                // eps keeps a row of equal values from dividing by zero.
                const float inv = 1.0f / std::sqrt(var + eps);
                for (uint64_t i = 0; i < D; ++i) y[i] = (x[i] - mu) * inv * w[i] + bias[i];
            }
        });
    }

    // norm always covers all N rows; the bias must be F32, and the weight must be F32 only when
    // f32_weight is set.
    Status norm(float* out, const float* in, std::string_view weight, std::string_view bias, bool f32_weight) {
        auto w = vector(weight, D, f32_weight);
        if (!w) return fail(w.error());
        auto b = vector(bias, D, true);
        if (!b) return fail(b.error());
        layer_norm(out, in, N, w->data(), b->data());
        return {};
    }

    // ------------------------------------------------------------------ stages

    Status allocate() {
        struct Want {
            F32Buffer* buf;
            std::initializer_list<uint64_t> factors;
        };
        // The largest weight, in panels padded to four outputs, and expanded.
        uint64_t wsize = 0;
        // The pairs are (outputs, inputs) of the patch, attention, ffn-up, ffn-down and projection
        // weights. Outputs are rounded up to a multiple of four to match the packed panels, so
        // `packed` and `expanded` fit every weight.
        for (auto [n_out, n_in] : {std::pair{D, 3 * P * P}, std::pair{D, D}, std::pair{F, D}, std::pair{D, F}, std::pair{E, D}}) {
            uint64_t padded = 0;
            if (!mul_u64((n_out + 3) / 4 * 4, n_in, padded)) return fail(EngineError::OutOfMemory);
            wsize = std::max(wsize, padded);
        }
        // Keys are packed over N rows padded to four, and values over hd columns padded to four,
        // matching pack_heads.
        const uint64_t hd4 = (hd + 3) / 4 * 4, N4 = (N + 3) / 4 * 4;
        const Want wants[] = {
            {&X, {N, D}},     {&B, {N, D}},  {&Qb, {N, D}},       {&Kb, {N, D}},        {&Vb, {N, D}},
            {&A, {N, D}},     {&M, {N, F}},  {&packed, {wsize}},  {&expanded, {wsize}}, {&R, {N, 3, P, P}},
            {&Kp, {H, N4, hd}}, {&Vp, {H, hd4, N}},
        };
        for (const Want& w : wants) {
            auto b = buffer(w.factors);
            if (!b) return fail(b.error());
            *w.buf = std::move(*b);
        }
        // Scratch is sized for the deepest inner dimension any product uses: the patch row, D, F,
        // or N for the score-by-value product.
        const uint64_t depth = std::max({3 * P * P, D, F, N});
        for (uint64_t i = 0; i < workers; ++i) {
            auto b = buffer({gemm_scratch_size(depth)});
            if (!b) return fail(b.error());
            scratch.push_back(std::move(*b));
        }
        return {};
    }

    void patch_rows(const float* planar) {
        const uint64_t row = 3 * P * P;
        run_split(pool, N, 64, 64, [&](uint64_t b, uint64_t e) {
            for (uint64_t p = b; p < e; ++p) {
                // Patch p sits at grid row p / G and column p % G; its row in R is ordered by
                // channel, then pixel row, then column, copying P contiguous floats at a time.
                // Example: G 64 and p 130 give grid row 2, column 2.
                const uint64_t py = p / G, px = p % G;
                float* dst = R.data() + p * row;
                for (uint64_t c = 0; c < 3; ++c)
                    for (uint64_t r = 0; r < P; ++r)
                        std::memcpy(dst + (c * P + r) * P, planar + c * S * S + (py * P + r) * S + px * P, P * 4);
            }
        });
    }

    Status patch_embedding(const float* planar) {
        patch_rows(planar);
        const uint64_t row = 3 * P * P;
        if (auto s = load_weight("v.patch_embd.weight", row, D, false, true); !s) return s;
        gemm(R.data(), N, row, D, X.data());
        auto bias = vector("v.patch_embd.bias", D, true);
        if (!bias) return fail(bias.error());
        bias_gelu(X.data(), bias->data(), N, D, false);
        auto pos = tensor("v.position_embd.weight", D, N, true);
        if (!pos) return fail(pos.error());
        std::vector<float> copy;
        add_residual(X.data(), f32_data(**pos, N * D, copy), N * D);
        // R is released once the patch product is done, since no later stage reads it.
        R = F32Buffer();
        return {};
    }

    // Packs the keys (panels over key rows) and values (panels over head columns) of each head.
    void pack_heads() {
        const uint64_t N4 = (N + 3) / 4 * 4, hd4 = (hd + 3) / 4 * 4;
        // One task per head: keys are packed over the head's N key rows and values over its hd
        // columns, so both products of that head read packed operands.
        run_split(pool, H, 1, 1, [&](uint64_t b, uint64_t e) {
            for (uint64_t g = b; g < e; ++g) {
                pack_rows(Kb.data() + g * hd, D, N, hd, Kp.data() + g * N4 * hd);
                pack_columns(Vb.data() + g * hd, D, hd, N, Vp.data() + g * hd4 * N);
            }
        });
    }

    Status attention() {
        pack_heads();
        const uint64_t tiles = (N + kQueryTile - 1) / kQueryTile;
        const uint64_t tasks = H * tiles;
        const uint64_t nw = std::min(workers, tasks);
        // Score buffers persist across blocks and only grow to the worker count of this call; each
        // holds one 128 x N tile.
        while (scores.size() < nw) {
            auto b = buffer({kQueryTile, N});
            if (!b) return fail(b.error());
            scores.push_back(std::move(*b));
        }
        // Scores are scaled inside softmax_row; for example, hd 72 gives a sigma of about 0.118.
        const float sigma = 1.0f / std::sqrt(static_cast<float>(hd));
        const uint64_t N4 = (N + 3) / 4 * 4, hd4 = (hd + 3) / 4 * 4;
        // One task per (head, tile of query rows): scores, softmax, then the weighted values
        // into the task's rows and head columns of A.
        for_chunks(tasks, 1, [&](uint64_t w, uint64_t b, uint64_t e) {
            float* sc = scores[w].data();
            for (uint64_t n = b; n < e; ++n) {
                // Task n covers head n / tiles and query rows from (n % tiles) * 128, and the last
                // tile may be shorter. Example: N 4096 gives 32 tiles, so task 33 is head 1, rows
                // 128 to 255.
                const uint64_t g = n / tiles, q0 = (n % tiles) * kQueryTile;
                const uint64_t nq = std::min(kQueryTile, N - q0);
                gemm_packed_rows(Qb.data() + q0 * D + g * hd, D, Kp.data() + g * N4 * hd, N, hd, sc, N, 0, nq,
                                 scratch[w].data());
                for (uint64_t q = 0; q < nq; ++q) softmax_row(sc + q * N, sigma);
                // The weighted values go into hd columns of A at the head's offset, with a row
                // stride of D, so different heads fill separate column strips.
                gemm_packed_rows(sc, N, Vp.data() + g * hd4 * N, hd, N, A.data() + q0 * D + g * hd, D, 0, nq,
                                 scratch[w].data());
            }
        });
        return {};
    }

    void softmax_row(float* s, float sigma) {
        // Subtracting the row maximum before exp keeps exp from overflowing, and the largest term
        // becomes 1, so z is at least 1.
        float m = -INFINITY;
        for (uint64_t j = 0; j < N; ++j) {
            s[j] = s[j] * sigma;
            if (s[j] > m) m = s[j];
        }
        float z = 0.0f;
        for (uint64_t j = 0; j < N; ++j) {
            s[j] = std::exp(s[j] - m);
            z += s[j];
        }
        const float inv = 1.0f / z;
        for (uint64_t j = 0; j < N; ++j) s[j] = s[j] * inv;
    }

    // mark is the time the previous stage ended; each stage adds its elapsed time to stage_ns and
    // moves mark forward. The qkv time includes ln1, and the ffn time includes the first residual
    // add and ln2.
    Status block(uint64_t i, uint64_t& mark) {
        auto name = [&](std::string_view suffix) { return format_vision_tensor_name(i, suffix); };
        // Pre-norm: B holds the normed X that Q, K and V all read, while X is kept unchanged as
        // the residual.
        if (auto s = norm(B.data(), X.data(), name("ln1.weight"), name("ln1.bias"), false); !s) return s;
        if (auto s = matmul(Qb.data(), B.data(), N, D, D, name("attn_q.weight"), name("attn_q.bias"), false); !s) return s;
        if (auto s = matmul(Kb.data(), B.data(), N, D, D, name("attn_k.weight"), name("attn_k.bias"), false); !s) return s;
        if (auto s = matmul(Vb.data(), B.data(), N, D, D, name("attn_v.weight"), name("attn_v.bias"), false); !s) return s;
        uint64_t t = IoContext::monotonic_ns();
        h.stage_ns[1] += t - mark;
        mark = t;
        if (auto s = attention(); !s) return s;
        t = IoContext::monotonic_ns();
        h.stage_ns[2] += t - mark;
        mark = t;
        // B is reused for the output projection, because the normed input is no longer needed once
        // Q, K and V exist.
        if (auto s = matmul(B.data(), A.data(), N, D, D, name("attn_out.weight"), name("attn_out.bias"), false); !s)
            return s;
        t = IoContext::monotonic_ns();
        h.stage_ns[5] += t - mark;
        mark = t;
        add_residual(X.data(), B.data(), N * D);
        if (auto s = norm(B.data(), X.data(), name("ln2.weight"), name("ln2.bias"), false); !s) return s;
        // M (N x F) holds the up projection after GELU, and the down projection writes back into B
        // for the second residual add.
        if (auto s = matmul(M.data(), B.data(), N, D, F, name("ffn_up.weight"), name("ffn_up.bias"), true); !s) return s;
        if (auto s = matmul(B.data(), M.data(), N, F, D, name("ffn_down.weight"), name("ffn_down.bias"), false); !s)
            return s;
        add_residual(X.data(), B.data(), N * D);
        t = IoContext::monotonic_ns();
        h.stage_ns[6] += t - mark;
        mark = t;
        return {};
    }

    Status head(float* out) {
        // Unlike the block norms, post_ln needs its weight to be F32.
        if (auto s = norm(B.data(), X.data(), "v.post_ln.weight", "v.post_ln.bias", true); !s) return s;
        auto o = buffer({T, D});
        if (!o) return fail(o.error());
        O = std::move(*o);
        auto scale = vector("mm.soft_emb_norm.weight", D, true);
        if (!scale) return fail(scale.error());
        const float inv_area = 1.0f / static_cast<float>(K * K);
        const float fd = static_cast<float>(D);
        // Each output row averages a K x K window of the G x G patch grid, then RMS-normalises the
        // mean and scales it by soft_emb_norm. Example: K 4, k 16 and t 17 average grid rows 4 to
        // 7, columns 4 to 7.
        for (uint64_t t = 0; t < T; ++t) {
            const uint64_t ty = t / k, tx = t % k;
            float* row = O.data() + t * D;
            for (uint64_t dy = 0; dy < K; ++dy)
                for (uint64_t dx = 0; dx < K; ++dx) {
                    const float* src = B.data() + ((ty * K + dy) * G + tx * K + dx) * D;
                    for (uint64_t i = 0; i < D; ++i) row[i] += src[i];
                }
            float ss = 0.0f;
            for (uint64_t i = 0; i < D; ++i) {
                row[i] = row[i] * inv_area;
                ss += row[i] * row[i];
            }
            // RMS norm: no mean is subtracted; the row is divided by the square root of its mean
            // square plus eps.
            const float r = 1.0f / std::sqrt(ss / fd + eps);
            for (uint64_t i = 0; i < D; ++i) row[i] = row[i] * r * (*scale)[i];
        }
        // The projection is stored transposed (D rows of E values) and packed column by column;
        // out receives T rows of E floats.
        if (auto s = load_weight("mm.input_projection.weight", D, E, true); !s) return s;
        for_chunks(T, 16, [&](uint64_t w, uint64_t b, uint64_t e) {
            gemm_packed_rows(O.data(), D, packed.data(), E, D, out, E, b, e, scratch[w].data());
        });
        return {};
    }
};

}  // namespace

Status vision_encode_cpu(MmprojHeader& h, const float* planar, float* out) {
    // stage_ns is reset so that it reports only this encode; an error leaves it partly filled.
    h.stage_ns = {};
    uint64_t mark = IoContext::monotonic_ns();
    // Tower borrows h and owns every buffer, so all of them are freed when it goes out of scope,
    // on error as well.
    Tower t(h);
    try {
        if (auto s = t.allocate(); !s) return s;
        if (auto s = t.patch_embedding(planar); !s) return s;
        uint64_t now = IoContext::monotonic_ns();
        h.stage_ns[0] += now - mark;
        mark = now;
        // L is the header's block_count, which is already capped by vision_layer_limit.
        for (uint64_t i = 0; i < t.L; ++i)
            if (auto s = t.block(i, mark); !s) return s;
        if (auto s = t.head(out); !s) return s;
        h.stage_ns[7] += IoContext::monotonic_ns() - mark;
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return {};
}

}  // namespace orvo
