#pragma once

// The output history: token ids the model generated in earlier runs, indexed by n-grams of
// orders 8, 5, 3 and 2 so that prompt-lookup drafting can propose continuations the model
// produced before. One file per vocabulary, HOME/.orvo/history/<16 hex digits>.bin:
//
//   offset 0  "ORH1"
//   offset 4  model key (u64, little-endian; hash_vocabulary)
//   offset 12 ids (u32, little-endian), every sequence followed by the separator 0xFFFFFFFF
//
// so a file of n ids is exactly 12 + 4n bytes. Files are written whole (mode 0600, under a
// fresh temporary name, then renamed over the old file) into a directory made with mode 0700.
// A file that is damaged, foreign (another vocabulary), oversized or holds ids outside the
// vocabulary is ignored: nothing in a file is trusted for sizes.
//
// Ownership: an OutputHistory owns its ids, maps and path; the Generator only points at it.
// Threads: used by the generating thread only (the app's under its generation lock); no
// locking of its own, none on the file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/writer.h"

namespace orvo {

struct Tokenizer;
struct Generator;

inline constexpr uint32_t kHistorySeparator = 0xFFFFFFFFu;
inline constexpr std::array<uint64_t, 4> kNgramOrders = {8, 5, 3, 2};
inline constexpr uint64_t kNgramSeed = 20306;
inline constexpr uint64_t kHistoryMaxIds = 400000;

// The up to 8 newest occurrences of one n-gram: positions (index in `ids` of the n-gram's
// last id), newest first.
struct NgramEntry {
    std::array<uint32_t, 8> positions{};
    uint8_t count = 0;  // 1 to 8 in a stored entry
};

// Open-addressing map from a 64-bit n-gram key to its entry (linear probing, load <= 80%).
class NgramMap {
public:
    const NgramEntry* find(uint64_t key) const;
    // Records `position` as the newest occurrence of `key`. OutOfMemory when the map cannot grow.
    Status add(uint64_t key, uint32_t position);
    // Forgets every entry, keeping the storage.
    void clear();
    size_t size() const { return used_; }
    void release();

private:
    struct Slot {
        uint64_t key = 0;
        NgramEntry entry;  // count 0: the slot is free
    };
    Status grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct OutputHistory {
    std::vector<uint32_t> ids;             // oldest first; every sequence ends with the separator
    std::array<NgramMap, 4> ngram_maps;    // orders 8, 5, 3, 2
    uint64_t max_ids = kHistoryMaxIds;
    uint64_t sequences = 0;
    std::string path;                      // the history file; empty = memory only
    uint64_t key = 0;                      // hash_vocabulary of the model
    uint64_t vocab_size = 0;               // ids at or above this are refused on load (0: unchecked)
};

// Key of the n-gram ids[0 .. n): Wyhash, seed 20306, of its 4n little-endian bytes.
uint64_t ngram_key(const uint32_t* ids, uint64_t n);

// HOME + "/.orvo/history/" + key as 16 lower-case hex digits + ".bin".
std::string build_history_path(std::string_view home, uint64_t key);
// HOME + "/.orvo/history".
std::string build_history_dir(std::string_view home);

// Wyhash, seed 0, over the vocabulary size (u64 little-endian), then every token text in id
// order, each followed by one 0 byte. Models with the same vocabulary share a history file.
uint64_t hash_vocabulary(const Tokenizer& tokenizer);

// Indexes ids[start, end) whose separator is at `end`. OutOfMemory when a map cannot grow.
Status index_history_sequence(OutputHistory& h, uint64_t start, uint64_t end);
// Empties the maps (keeping their storage) and indexes every stored sequence.
Status rebuild_history_index(OutputHistory& h);
// Above three quarters of max_ids, drops whole sequences from the front until at most that
// many ids remain, then rebuilds the index. Callers trim only when ids exceed max_ids.
Status trim_history(OutputHistory& h);

// Replaces the history with the file at `path` when the file is valid; otherwise leaves it
// as it was. Never fails visibly.
void load_history(OutputHistory& h, const std::string& path);

// After a generation on the speculative path (`prompt_count` prompt ids): appends the
// generated ids the cache holds (when there are at least 3) as one sequence, then rewrites
// the file when `path` is set. Failures end the save silently; the old file stays whole.
void save_history(const Generator& gen, OutputHistory& h, uint64_t prompt_count);

// Frees the ids, the maps' storage and the path.
void deinit_history(OutputHistory& h);

// The command line's set-up: key and vocabulary bound from `tokenizer`, path under `home`,
// the directory made (0700, failure ignored), the file loaded, and the history attached to
// `gen` (which keeps a pointer; `h` must outlive its use).
void attach_history(OutputHistory& h, Generator& gen, const Tokenizer& tokenizer, const IoContext& io,
                    std::string_view home);

// Deletes the regular files ending ".bin" or ".tmp" (and left-over temporaries of a history
// file, "<name>.bin.tmp<hex>") in HOME/.orvo/history; returns how many were found. A folder
// that cannot be opened counts as 0; an error while listing an opened folder is returned.
Result<uint64_t> clear_history(const IoContext& io, std::string_view home);

// The texts of `orvo history`; writer errors are returned.
Status print_history_usage(Writer& w, std::string_view home);
Status print_history_removed(Writer& w, uint64_t count, std::string_view home);

}  // namespace orvo
