#pragma once

// The per-model generation state and the forward pass as the generation routine drives it.
//
// Ownership: a Generator owns its cached ids, its image list and the ForwardEngine adapter
// (a thin view of the session's engine); the engine itself, the tokenizer, the assistant
// drafter and the output history belong to others and outlive it.
// Threads: one generation at a time per Generator (the servers hold their generation lock).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "vision/image_key.h"

namespace orvo {

struct Tokenizer;
struct DraftModel;
struct OutputHistory;

// What a forward pass leaves behind: 0 hidden rows only, 1 the last row's logits, 2 logits
// for every row (verification).
enum class OutputMode : uint8_t { hidden = 0, last = 1, all = 2 };

// The forward pass of one engine (CPU model or GPU engine), as the generation routine, the
// benchmark and the diagnostic commands use it. One call at a time; the engine's own worker
// pool or GPU stream does the work.
class ForwardEngine {
public:
    virtual ~ForwardEngine() = default;

    virtual bool on_gpu() const = 0;
    // Cache positions of the session (the context length).
    virtual uint64_t context_length() const = 0;
    // Values in a logits row (the output vocabulary size).
    virtual uint64_t vocab_size() const = 0;
    // Width of an embedding row (image rows must have this many values each).
    virtual uint64_t embedding_width() const = 0;
    // True for models with recurrent layers (their state cannot be rewound to a position).
    virtual bool has_recurrent_layers() const = 0;
    // True when image rows may replace token embeddings (gemma3 on the CPU).
    virtual bool accepts_image_rows() const = 0;
    // Ids fed per prefill forward (32 on the CPU, 256 on the GPU).
    virtual uint64_t prefill_chunk() const = 0;
    // Most rows of one image forward_rows takes (an image goes through one pass).
    virtual uint64_t max_image_rows() const { return 32; }

    // Runs ids at positions [position, position + n); writes the cache there. Errors:
    // ContextFull, CudaError, link errors, OutOfMemory.
    virtual Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) = 0;
    // Runs `n` rows of embedding_width() values in place of token embeddings (image rows,
    // n <= max_image_rows()). ImagesNotSupported where accepts_image_rows() is false.
    virtual Status forward_rows(std::span<const float> rows, uint64_t n, uint64_t position, OutputMode mode) = 0;
    // The logits row left by the last forward in mode `last` (vocab_size() values). The
    // sampler's repetition penalty rewrites it in place.
    virtual std::span<float> last_logits() = 0;

    // Batched verification: logits for every row of `ids` (at most 8). NotSupported (nothing
    // run) where the engine cannot verify batches.
    virtual Status forward_verify(std::span<const uint32_t> ids, uint64_t position) = 0;
    // Logits of row `row` of the last forward_verify (computed on demand on the CPU).
    virtual std::span<float> logits_row(uint64_t row) = 0;
    // True when forward_verify can run (the GPU on a model without recurrent layers; the CPU
    // when the model's draft capture is on).
    virtual bool can_verify() const = 0;
};

// One image whose embedding rows image token ids refer to.
struct ImageRecord {
    ImageKey key;               // digest of the image file bytes (vision/image_key.h)
    std::vector<float> rows;    // tokens x embedding width values
    uint64_t tokens = 0;        // rows (token count)
};

// Image token ids: 0x80000000 | index << 8 | row.
constexpr bool is_image_id(uint32_t id) { return (id & 0x80000000u) != 0; }
constexpr uint32_t image_id_index(uint32_t id) { return (id & 0x7FFFFFFFu) >> 8; }
constexpr uint32_t image_id_row(uint32_t id) { return id & 0xFFu; }
constexpr uint32_t make_image_id(uint32_t index, uint32_t row) { return 0x80000000u | (index << 8) | row; }

struct Generator {
    std::unique_ptr<ForwardEngine> engine;  // the session's active engine
    const Tokenizer* tokenizer = nullptr;   // the session's
    // Ids whose keys and values are in the engine's cache, in position order; its length is
    // the next position. Position i of the cache holds the keys and values of entry i.
    std::vector<uint32_t> cached_ids;
    // Bytes of generated tokens not yet released to the sink; reused by every generation so
    // that a request allocates nothing for it once the buffer has grown.
    std::string pending;

    uint64_t draft_max = 4;  // cap of a context-lookup or assistant draft

    // Speculation counters (only grow).
    uint64_t verify_rounds = 0;
    uint64_t drafted = 0;
    uint64_t accepted = 0;
    uint64_t drafting_ns = 0;
    uint64_t lookup_rounds = 0;
    uint64_t tie_rechecks = 0;
    uint64_t history_rounds = 0;
    uint64_t history_drafted = 0;
    uint64_t history_accepted = 0;
    uint64_t history_splits = 0;
    uint64_t history_split_wins = 0;
    std::array<uint64_t, 4> order_drafted{};   // n-gram orders 8, 5, 3, 2
    std::array<uint64_t, 4> order_accepted{};

    DraftModel* assistant = nullptr;        // the session's drafter, or null
    std::vector<ImageRecord> images;        // images that image ids refer to
    OutputHistory* history = nullptr;       // null: output history off
    uint64_t history_draft_max = 7;
    float tie_margin = 0.002f;
    bool lookup_on = false;                 // prompt-lookup drafting
    bool adaptive = true;                   // draft lengths adapt to acceptance
};

// Appends an image record and returns its index in the image list. OutOfMemory (the rows are
// dropped) when the list cannot grow.
Result<uint32_t> append_image(Generator& gen, const ImageKey& key, std::vector<float> rows, uint64_t tokens);

// The index of the first image in the list with this key, or none.
std::optional<uint32_t> find_image(const Generator& gen, const ImageKey& key);

// Images a server's list keeps: a request finding this many empties the list first.
inline constexpr size_t kImageListLimit = 16;

// With 16 or more images: frees them all, empties the list and the cached ids (the next
// generation recomputes the whole prompt). Fewer: nothing.
void trim_image_list(Generator& gen);

// Empties the image list and the cached ids. Frees neither history, assistant nor engine.
void free_generator(Generator& gen);

}  // namespace orvo
