// The chat endpoint over the real generation routine, tokenizer and chat template, with a
// scripted forward pass: rendering, stop ids, UTF-8 hold-back across tokens, token limits
// and the prompt-length check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/test_vocab.h"
#include "server/generator_backend.h"
#include "server_fixture.h"

namespace orvo {
namespace {

using test::post_chat;
using test::request_once;

// After a forward that fills positions up to `end`, the logits favour script[end - base]
// (the stop id past the script's end).
class ScriptedEngine final : public ForwardEngine {
public:
    // Context length in ids. forward refuses any call whose end passes it, and the context test
    // lowers it to the prompt's size.
    uint64_t ctx = 4096;
    // Must match the size of logits, and every script entry and the stop id must index inside it.
    uint64_t vocab = 258;
    // Set by SetUp to the rendered prompt's length, so script[0] is favoured right after the whole
    // prompt has been fed.
    uint64_t base = 0;
    std::vector<uint32_t> script;
    uint32_t stop = 256;
    std::vector<float> logits = std::vector<float>(258, 0.0f);

    bool on_gpu() const override { return false; }
    uint64_t context_length() const override { return ctx; }
    uint64_t vocab_size() const override { return vocab; }
    uint64_t embedding_width() const override { return 4; }
    bool has_recurrent_layers() const override { return false; }
    bool accepts_image_rows() const override { return false; }
    uint64_t prefill_chunk() const override { return 32; }
    // end is the position just past the last id fed. For a 20-id prompt, the prefill ends at 20
    // and favours script[0] = 'h', and each single-id step after that moves one entry on. Past the
    // script's end, the stop id wins.
    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        uint64_t end = position + ids.size();
        if (end > ctx) return fail(EngineError::ContextFull);
        std::fill(logits.begin(), logits.end(), 0.0f);
        // With prefill_chunk at 32, a longer prompt is fed in chunks whose end falls below base;
        // these clamp to index 0 instead of wrapping the unsigned subtraction.
        uint64_t k = end >= base ? end - base : 0;
        // A logit of 10 against zeros makes the chosen id the clear maximum, so greedy sampling at
        // temperature 0 always picks it.
        logits[k < script.size() ? script[k] : stop] = 10.0f;
        return {};
    }
    Status forward_rows(std::span<const float>, uint64_t, uint64_t, OutputMode) override {
        return fail(EngineError::ImagesNotSupported);
    }
    std::span<float> last_logits() override { return logits; }
    Status forward_verify(std::span<const uint32_t>, uint64_t) override { return fail(EngineError::NotSupported); }
    std::span<float> logits_row(uint64_t) override { return {}; }
    bool can_verify() const override { return false; }
};

class GeneratorBackendTest : public ::testing::Test {
protected:
    // Builds a byte-level vocabulary with the two ChatML control tokens. It then hands the
    // generator a ScriptedEngine while keeping a raw pointer to steer it, and renders the prompt
    // to learn its length before any request runs.
    void SetUp() override {
        test::add_byte_level_base(vocab_);
        vocab_.add("<|im_end|>", token_type_control);
        vocab_.add("<|im_start|>", token_type_control);
        tokenizer_ = vocab_.build();
        auto engine = std::make_unique<ScriptedEngine>();
        // The raw pointer stays valid because gen_ owns the engine for the fixture's whole
        // lifetime.
        engine_ = engine.get();
        gen_.engine = std::move(engine);
        gen_.tokenizer = &tokenizer_;
        // "h", then "é" split over two tokens, then "!", then the stop id.
        engine_->script = {'h', 0xC3, 0xA9, '!'};
        // Id 256 is the stop id given to the backend and equals ScriptedEngine::stop, so running
        // off the script's end finishes the reply with "stop".
        stop_ids_ = {256};
        backend_ = std::make_unique<GeneratorChatBackend>(gen_, ChatTemplateFamily::chatml, stop_ids_);
        std::vector<ChatTurn> turns(1);
        turns[0].text = "hi";
        std::vector<uint32_t> prompt;
        // The usage check expects the server's prompt for a one-turn "hi" request to have exactly
        // this length.
        ASSERT_TRUE(backend_->render_prompt(turns, "You are a helpful assistant.", prompt));
        engine_->base = prompt.size();
        prompt_tokens_ = prompt.size();
    }

    test::TestVocab vocab_;
    Tokenizer tokenizer_;
    ScriptedEngine* engine_ = nullptr;
    Generator gen_;
    std::vector<uint32_t> stop_ids_;
    std::unique_ptr<GeneratorChatBackend> backend_;
    uint64_t prompt_tokens_ = 0;
};

TEST_F(GeneratorBackendTest, WholeReplyStopsAtTheStopId) {
    test::TestServer server(backend_.get());
    // Temperature 0 makes the sampler take the top logit, so the reply follows the script byte for
    // byte.
    auto r = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0})"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["choices"][0]["message"]["content"], "h\xC3\xA9!");
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    // The four script ids count as completion tokens; the stop id that ends the reply does not.
    EXPECT_EQ(j["usage"]["completion_tokens"], 4);
    EXPECT_EQ(j["usage"]["prompt_tokens"], prompt_tokens_);
    // The same conversation again reuses the cached prompt.
    ASSERT_TRUE(request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0})")));
    // state_mutex is taken because the server's threads write this shared state.
    std::lock_guard lock(server.state().state_mutex);
    EXPECT_EQ(server.state().last_completion_tokens, 4u);
}

TEST_F(GeneratorBackendTest, StreamSendsWholeCharactersAndMatchesTheWholeReply) {
    test::TestServer server(backend_.get());
    auto r = request_once(server.port(),
                          post_chat(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0,"stream":true})"));
    ASSERT_TRUE(r);
    std::vector<std::string> contents;
    std::string finish;
    // Each server-sent event is "data: " (6 characters), the payload, then a blank line; the loop
    // slices out each payload and stops at [DONE].
    for (size_t pos = 0; pos < r->body.size();) {
        size_t end = r->body.find("\n\n", pos);
        std::string ev = r->body.substr(pos + 6, end - pos - 6);
        pos = end + 2;
        if (ev == "[DONE]") break;
        auto j = nlohmann::json::parse(ev);
        auto& delta = j["choices"][0]["delta"];
        // The opening delta carries the role, so deltas with a role are skipped and only content
        // pieces are collected.
        if (delta.contains("content") && delta["content"].is_string() && !delta.contains("role"))
            contents.push_back(delta["content"]);
        if (j["choices"][0]["finish_reason"].is_string()) finish = j["choices"][0]["finish_reason"];
    }
    // The two bytes of é come from separate tokens, yet they must arrive in one event: the lead
    // byte is held back until the next token completes the character.
    EXPECT_EQ(contents, (std::vector<std::string>{"h", "\xC3\xA9", "!"})) << "é arrives in one event";
    EXPECT_EQ(finish, "stop");
}

TEST_F(GeneratorBackendTest, TokenLimitFlushesAnUnfinishedCharacter) {
    test::TestServer server(backend_.get());
    // max_tokens 2 stops after 'h' and 0xC3, leaving a lone lead byte at the end of the reply.
    auto r = request_once(server.port(),
                          post_chat(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0,"max_tokens":2})"));
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["choices"][0]["message"]["content"], "h\xEF\xBF\xBD") << "the raw tail 0xC3 becomes U+FFFD";
    EXPECT_EQ(j["choices"][0]["finish_reason"], "length");
}

TEST_F(GeneratorBackendTest, PromptThatFillsTheContextIsRefused) {
    // With the context equal to the prompt length there is no room for a single generated id, so
    // the request is refused with 400 and this message.
    engine_->ctx = prompt_tokens_;
    test::TestServer server(backend_.get());
    auto r = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":{\"message\":\"the prompt is too long for the model's context\"}}");
    engine_->ctx = prompt_tokens_ + 1;  // one id shorter: exactly one token fits
    auto ok = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0})"));
    ASSERT_TRUE(ok);
    auto j = nlohmann::json::parse(ok->body);
    // With room for one id, only 'h' is produced, and the full context ends the reply with
    // "length".
    EXPECT_EQ(j["choices"][0]["message"]["content"], "h");
    EXPECT_EQ(j["choices"][0]["finish_reason"], "length");
}

}  // namespace
}  // namespace orvo
