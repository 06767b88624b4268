#pragma once

// Token ids back to text. token_to_piece gives the bytes of one token; emit_token adds them to
// a pending buffer and releases only whole UTF-8 characters to a ReplySink, holding back a
// character whose bytes are split across tokens until a later token completes it.
//
// Every function here is called from the one thread that runs a generation; the Tokenizer is
// shared read-only, the pending buffer and the sink belong to the caller.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/writer.h"
#include "model/tokenizer.h"

namespace orvo {

// Where released reply text goes: appended to `text` (owned by the caller) and, when
// `writer` is set, written to it and flushed at once so a terminal shows each token as it
// arrives.
struct ReplySink {
    Writer* writer = nullptr;  // not owned; null when the reply is only collected
    std::string text;          // the reply so far
};

// Appends the bytes of token `id` to `out`. Ids outside the vocabulary and control tokens give
// nothing. Sentencepiece and spaced-BPE tokens give their byte (<0xNN>) or their text with
// U+2581 turned into spaces; byte-level tokens are decoded through the byte table.
void token_to_piece(const Tokenizer& tok, uint32_t id, std::string& out);

// Length of the prefix of `pending` that may be released: everything except a trailing UTF-8
// character whose lead byte announces more bytes than follow it.
size_t utf8_releasable_length(std::string_view pending);

// Decodes `id` into `pending`, then hands the releasable bytes to append_output_text and keeps
// the held-back tail at the front of `pending`. Returns OutOfMemory or the writer's error
// (WriteFailed, BrokenPipe). When the generation ends the caller hands what is still pending
// to append_output_text, so an unfinished character is written as it is.
Status emit_token(const Tokenizer& tok, uint32_t id, std::string& pending, ReplySink& sink);

// Appends `bytes` to the sink's text and, with a writer, writes and flushes them.
Status append_output_text(ReplySink& sink, std::string_view bytes);

}  // namespace orvo
