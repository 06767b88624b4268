#pragma once

// Runs tests/server/openai-client/chat.mjs (the official OpenAI Node.js client) against a
// server on 127.0.0.1.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/run_process.h"

namespace orvo::test {

inline std::string openai_client_dir() { return std::string(ORVO_SOURCE_DIR) + "/tests/server/openai-client"; }

// Why the client cannot run here, or none when it can.
inline std::optional<std::string> openai_client_missing() {
    if (!std::filesystem::exists(openai_client_dir() + "/node_modules/openai/package.json"))
        return "the openai npm package is not installed (run scripts/install-deps)";
    auto probe = run_process({.argv = {"/usr/bin/env", "node", "--version"}});
    if (!probe.exited || probe.status != 0) return "node is not installed";
    return std::nullopt;
}

struct OpenAiRun {
    bool ok = false;
    std::string error;       // the client's output when it failed
    nlohmann::json result;   // what chat.mjs printed
};

inline OpenAiRun run_openai_client(uint16_t port, const std::string& prompt, int max_tokens) {
    OpenAiRun run;
    auto out = run_process({.argv = {"/usr/bin/env", "node", openai_client_dir() + "/chat.mjs",
                                     "http://127.0.0.1:" + std::to_string(port) + "/v1", prompt, std::to_string(max_tokens)}});
    if (!out.exited || out.status != 0) {
        run.error = out.out + out.err;
        return run;
    }
    run.result = nlohmann::json::parse(out.out, nullptr, false);
    run.ok = !run.result.is_discarded();
    if (!run.ok) run.error = out.out;
    return run;
}

}  // namespace orvo::test
