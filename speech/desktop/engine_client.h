#pragma once

// The HTTP client of the engine's local app server: one libcurl transfer per request, on the
// loopback address only. Called on the job thread; curl_global_init must have run first.

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo::desktop {

using json = nlohmann::json;

// What a request needs besides its path and body; the fields are fixed before the first job,
// `closing` is the window's atomic flag (a transfer in progress aborts once it is set).
struct EngineEndpoint {
    std::string base_url;  // "http://127.0.0.1:PORT"
    const std::atomic<bool>* closing = nullptr;
};

// GET `path` when `body` is null, else POST of `body` as compact JSON; every request carries
// "Content-Type: application/json" and "X-Orvo-App: 1", never goes through a proxy, and has a
// 2 s connect and 600 s total time-out. Returns the parsed reply. Throws std::runtime_error:
// "Cannot initialize local connection", libcurl's text of a transfer error, the JSON
// library's parse error text for a body that is not JSON, or `engine_error_text` for a status
// outside 200..299.
json engine_request(const EngineEndpoint& endpoint, const std::string& path, const json& body);

// The message of an error reply: "error" as a string, or the string "message" of an "error"
// object (the chat route's form); "Engine request failed" for anything else.
std::string engine_error_text(const json& reply);

// libcurl callbacks: the progress callback aborts once the flag its data points to is set;
// the write callback appends to the std::string its data points to.
int transfer_progress(void* closing, long long, long long, long long, long long);
size_t append_response_body(char* data, size_t size, size_t count, void* text);

}  // namespace orvo::desktop
