#pragma once

// Token sinks of the terminal commands: generated ids become text through the tokenizer's
// detokenizer, which releases whole UTF-8 characters only.

#include <string>

#include "generate/generate.h"
#include "model/detokenize.h"
#include "model/tokenizer.h"

namespace orvo {

// run and chat: each released piece goes to the reply sink (its text and, when attached, its
// writer, flushed per token); the unfinished tail is appended raw at the end.
class ReplyTokenSink final : public TokenSink {
public:
    ReplyTokenSink(const Tokenizer& tok, ReplySink& sink) : tok_(tok), sink_(sink) {}
    Status token(uint32_t id, std::string& pending) override { return emit_token(tok_, id, pending, sink_); }
    Status finish(std::string_view tail) override { return append_output_text(sink_, tail); }

private:
    const Tokenizer& tok_;
    ReplySink& sink_;
};

// bench: the text is decoded as it would be for a reader, then thrown away.
class DecodeDiscardSink final : public TokenSink {
public:
    explicit DecodeDiscardSink(const Tokenizer& tok) : tok_(tok) {}
    Status token(uint32_t id, std::string& pending) override {
        token_to_piece(tok_, id, pending);
        pending.erase(0, complete_utf8_prefix(pending));
        return {};
    }
    Status finish(std::string_view) override { return {}; }

private:
    const Tokenizer& tok_;
};

}  // namespace orvo
