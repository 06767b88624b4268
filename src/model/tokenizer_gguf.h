#pragma once

// Building the tokenizer and choosing the prompt format from a model file's metadata.
// Both only read the file; the Tokenizer borrows token texts and scores from its mapping, so
// the GgufFile must outlive the Tokenizer (free the tokenizer first).

#include <string_view>

#include "common/error.h"
#include "model/chat_template.h"
#include "model/gguf.h"
#include "model/tokenizer.h"

namespace orvo {

// Reads the "tokenizer.ggml.*" keys into a VocabSource. "tokenizer.ggml.tokens" and
// "tokenizer.ggml.merges" count only when they are arrays of strings (anything else is
// treated as absent and the build fails with MissingVocab); token types only as an int32
// array; scores only as a float32 array.
VocabSource vocab_source_from_gguf(const GgufFile& file);

// build_tokenizer_from_vocab(vocab_source_from_gguf(file)): MissingVocab,
// UnsupportedTokenizer or OutOfMemory.
Result<Tokenizer> build_tokenizer(const GgufFile& file);

// choose_template_family with the file's "tokenizer.chat_template" (when it is a string).
ChatTemplateFamily choose_template_family(bool raw_option, const GgufFile& file, const Tokenizer& tok);

}  // namespace orvo
