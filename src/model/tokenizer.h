#pragma once

// The model's vocabulary and the text -> token id encoders.
//
// A Tokenizer is built once per model (build_tokenizer in tokenizer_gguf.h from the file's
// "tokenizer.ggml.*" keys, or build_tokenizer_from_vocab from plain data) and never changes
// afterwards: every function here takes it by const reference and may run on any number of
// threads at once. Token texts and scores are views into the caller's storage (the mapped
// model file): that storage must outlive the Tokenizer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/text_map.h"

namespace orvo {

// The encoding scheme, chosen from "tokenizer.ggml.model".
enum class TokenizerKind : uint8_t {
    byte_level = 0,     // "gpt2", "aria": byte-level BPE over the byte-to-unicode table
    sentencepiece = 1,  // "llama": merges by score, byte-fallback tokens, unknown id
    spaced_bpe = 2,     // "gemma4": BPE over text whose spaces became U+2581
};

// GGUF token types. A token without a type counts as normal.
enum TokenType : uint32_t {
    token_type_normal = 1,
    token_type_unknown = 2,
    token_type_control = 3,
    token_type_user_defined = 4,
    token_type_unused = 5,
    token_type_byte = 6,
};

constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// A token matched verbatim in prompt text.
struct SpecialToken {
    std::string_view text;
    uint32_t id = 0;
    bool always_split = false;  // split out even when the caller did not ask for special tokens
};

// One node of the special tokens' trie (Tokenizer::special_trie): the node of a text prefix.
struct SpecialTrieNode {
    uint32_t first_child = 0;  // children: special_trie[first_child, first_child + children), by byte
    uint16_t children = 0;
    uint8_t byte = 0;          // the last byte of the prefix
    // special_tokens whose text is this prefix, in list order: special_trie_tokens[first_token,
    // first_token + tokens).
    uint32_t first_token = 0;
    uint32_t tokens = 0;
};

struct Tokenizer {
    // f32 scores, little-endian, one per token; null unless the kind is sentencepiece.
    // Read through score(): the bytes may be unaligned inside the model file.
    const unsigned char* scores = nullptr;
    std::vector<std::string_view> token_texts;  // index = token id; bytes borrowed
    std::vector<uint32_t> token_types;          // one per token
    TextIdMap vocab;                            // token text -> id (a repeated text maps to its later id)
    TextIdMap merges;                           // "left right" -> rank (later rank wins)
    std::vector<SpecialToken> special_tokens;   // longest text first; equal lengths by ascending id
    // The special tokens' texts as a trie (node 0 is the empty prefix), so that the tokens
    // matching at a position are found in time linear in the match, whatever their number.
    std::vector<SpecialTrieNode> special_trie;
    std::vector<uint32_t> special_trie_tokens;  // indices into special_tokens
    std::array<uint32_t, 256> byte_fallback{};  // id of the <0xNN> token per byte, or kNoToken
    std::optional<uint32_t> unk_id;             // sentencepiece only
    std::array<uint32_t, 256> byte_to_unicode{};
    std::optional<uint32_t> bos_id;  // absent when the file's id lies outside the vocabulary
    std::optional<uint32_t> eos_id;  // likewise
    std::array<uint16_t, 512> unicode_to_byte{};  // code point -> byte, or 0xFFFF
    TokenizerKind kind = TokenizerKind::byte_level;
    bool add_space_prefix = true;
    std::array<bool, 256> first_byte_map{};  // some special token starts with this byte
    uint8_t digit_limit = 1;                 // longest digit run of one byte-level piece (1 or 3)
    // Byte-level, llama-3 style: a pre-split piece that is a token as a whole is that token,
    // before any merging (some tokens cannot be reached by merges).
    bool whole_piece_first = false;
    bool add_bos = false;                    // prompts begin with bos_id

    // UTF-8 encoding of byte_to_unicode[b] (1 or 2 bytes), for building byte-level pieces.
    std::array<std::array<char, 2>, 256> byte_utf8{};
    std::array<uint8_t, 256> byte_utf8_len{};

    // Sentencepiece: no token text holds a space mark (U+2581) right after a byte other than
    // 0x81, so merges never cross the start of a space-marked word and words can be merged
    // one at a time with the same result.
    bool spm_words_independent = false;

    // Distinct for every build (copies share it); keys the encoders' per-scratch caches.
    uint64_t serial = 0;

    // The most input bytes that one id can stand for: the longest token text, counted in
    // input bytes (a byte-level character is one input byte; the other kinds count the bytes
    // of the text, which are never fewer than the input bytes it covers), and at least the
    // length of every special token. 0 only when the vocabulary has no token at all.
    uint32_t max_id_bytes = 0;
    // 1 for a byte value that always ends up under some id wherever it occurs in a text; 0
    // for one that the encoder can drop without an id (a byte-level character missing from
    // the vocabulary, a byte without byte token and no unknown token).
    std::array<uint8_t, 256> byte_kept{};
    bool every_byte_kept = false;  // byte_kept holds no 0

    size_t size() const { return token_texts.size(); }
    float score(uint32_t id) const;
};

// The vocabulary as plain data: what build_tokenizer reads from the model file's metadata.
// Every view must outlive the Tokenizer built from it.
struct VocabSource {
    std::optional<std::string_view> model;                // "tokenizer.ggml.model"
    std::optional<std::string_view> pre;                  // "tokenizer.ggml.pre"
    std::optional<std::vector<std::string_view>> tokens;  // none: absent or not an array of strings
    std::optional<std::vector<std::string_view>> merges;  // likewise
    std::vector<uint32_t> token_types;                    // empty when absent or not int32
    const void* scores = nullptr;                         // f32 little-endian array, or null
    uint64_t score_count = 0;                             // 0 when absent or not f32
    std::optional<bool> add_space_prefix;                 // absent or not convertible: none
    std::optional<bool> add_bos_token;  // absent: none; present but not convertible: false
    std::optional<uint64_t> bos_token_id;
    std::optional<uint64_t> eos_token_id;
};

// Builds a Tokenizer from plain data. Returns MissingVocab (no or unusable model string,
// tokens or merges, or a sentencepiece score count that differs from the token count),
// UnsupportedTokenizer (unknown model string) or OutOfMemory. `source.tokens` and
// `source.merges` are moved from.
Result<Tokenizer> build_tokenizer_from_vocab(VocabSource&& source);

// Id of the token whose text is exactly `text`; none when there is no such token.
std::optional<uint32_t> token_to_id(const Tokenizer& tok, std::string_view text);

// Writes the model's stop ids into `out`: "<|im_end|>", "<|eot_id|>", "<|endoftext|>" when in
// the vocabulary, then eos_id when present (not deduplicated). Returns how many (0 to 4).
size_t find_end_of_turn_token(const Tokenizer& tok, std::array<uint32_t, 4>& out);

// Reusable buffers of the encoders. One per thread; reusing it across calls avoids
// allocating per call. Contents are meaningless between calls.
struct TokenizeScratch {
    std::string text;             // normalized text / byte-mapped piece
    std::vector<uint32_t> sym_a;  // symbol starts
    std::vector<uint32_t> sym_b;  // symbol ends
    std::vector<int32_t> prev;
    std::vector<int32_t> next;
    struct Candidate {
        uint64_t key;   // ordering key (see the encoders)
        int32_t left;
        int32_t right;
        uint32_t size;  // joined length in bytes
    };
    std::vector<Candidate> heap;

    // Byte-level pieces already encoded in this scratch (direct-mapped, fixed size; only for
    // long texts, where words repeat). Valid for the tokenizer whose serial it records.
    struct PieceSlot {
        uint8_t key_len = 0;  // 0: empty
        uint8_t n_ids = 0;
        char key[22];
        uint32_t ids[8];
    };
    static constexpr size_t kPieceSlots = 4096;
    std::vector<PieceSlot> pieces;
    uint64_t pieces_serial = 0;

    // Pieces (and SentencePiece words) of more bytes than this are merged by the compact
    // merger, whose memory is about four bytes per byte of text, instead of the pair heap
    // above, which needs ten times that; both give the same symbols. Tests move the limit
    // to compare them.
    size_t long_piece_bytes = 2048;
    std::vector<uint64_t> starts;  // compact merger: symbol starts, one bit per byte
    std::vector<uint32_t> tree;    // compact merger: pair priorities (see PairTree)
};

// The input bytes of `text` that always end up under some id: all of them unless the
// vocabulary can drop a byte value without an id (then the text is read once).
uint64_t kept_bytes(const Tokenizer& tok, std::string_view text);

// The fewest ids that a text holding `kept` such bytes can tokenize to, with or without
// special tokens: ceil(kept / max_id_bytes), since every kept byte lies under an id and no id
// stands for more than max_id_bytes of them. So a text whose bound reaches a context's length
// cannot fit it, and can be refused without being tokenized.
uint64_t fewest_ids(const Tokenizer& tok, uint64_t kept);

// Largest text one tokenize call accepts (the encoders index text with 32-bit offsets).
constexpr size_t kMaxTokenizeBytes = size_t(1) << 30;

// Appends the ids of `text` to `out` (never clears it, never adds bos_id). With
// `parse_special` every special token is matched verbatim; without it only the
// sentencepiece user-defined tokens are (always_split). Returns OutOfMemory, or
// InputTooLarge (nothing appended) for a text over kMaxTokenizeBytes; the ids appended
// before a failure stay in `out`.
Status tokenize(const Tokenizer& tok, std::string_view text, bool parse_special, std::vector<uint32_t>& out);
Status tokenize(const Tokenizer& tok, std::string_view text, bool parse_special, std::vector<uint32_t>& out,
                TokenizeScratch& scratch);

// Like tokenize with parse_special, but a special token is matched only where every one of
// its bytes has a non-zero `special_ok` entry (same length as `text`); elsewhere only the
// always_split tokens are. Used to keep message texts from turning into control tokens.
Status tokenize_masked(const Tokenizer& tok, std::string_view text, std::span<const uint8_t> special_ok,
                       std::vector<uint32_t>& out, TokenizeScratch& scratch);

// Length of the byte-level pre-split piece that starts at `pos` (pos < text.size()). The
// split works on UTF-8 characters and their Unicode classes (letters, numbers, white space,
// line breaks, everything else); a byte that is not part of valid UTF-8 is a character of its
// own of the last class. Linear in the piece's length; allocates nothing.
size_t byte_level_piece_length(std::string_view text, size_t pos, uint8_t digit_limit);

}  // namespace orvo
