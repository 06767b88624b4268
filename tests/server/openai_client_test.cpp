// The official OpenAI client library (Node.js) against the server: whole and streamed chats
// and the model list. The library is installed by scripts/install-deps; without it (or
// without node) the test skips, except in CI where it must run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "openai_client.h"
#include "server_fixture.h"

namespace orvo {
namespace {

TEST(OpenAiClient, WholeAndStreamedChatsAgainstScriptedBackend) {
    if (auto why = test::openai_client_missing()) {
        if (std::getenv("CI")) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    test::FakeBackend backend;
    backend.reply_pieces = {"Hel", "lo ", "\"wor", "ld\"", " \xC3\xA9", "\n"};
    test::TestServer server(&backend, {}, "tiny \"model\".gguf");
    auto r = test::run_openai_client(server.port(), "Say hello", 4);
    ASSERT_TRUE(r.ok) << r.error;
    const nlohmann::json& j = r.result;
    EXPECT_EQ(j["whole"], "Hello \"world\"");
    EXPECT_EQ(j["whole_finish"], "length");
    EXPECT_EQ(j["streamed"], j["whole"]);
    EXPECT_EQ(j["stream_finish"], "length");
    EXPECT_EQ(j["model"], "tiny \"model\".gguf");
    EXPECT_EQ(j["whole_usage"]["completion_tokens"], 4);
    EXPECT_EQ(j["stream_usage"], j["whole_usage"]);
    EXPECT_EQ(j["models"], nlohmann::json::array({"tiny \"model\".gguf"}));
    EXPECT_EQ(backend.last_sampling.temperature, 0.0f);
    EXPECT_EQ(backend.last_sampling.seed, 1u);
}

}  // namespace
}  // namespace orvo
