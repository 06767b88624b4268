#pragma once

// Test scaffolding for the app: an in-process app server (the real route hook over the real
// HTTP server core, on an ephemeral loopback port) whose model loader hands out scripted
// models, and small request helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/app.h"
#include "server/server_fixture.h"

namespace orvo::test {

// The scripted backend; a prompt that mentions "slow" gets a long, slow reply.
class ScriptedChat : public FakeBackend {
public:
    Result<ChatGenerationStats> generate(std::span<const uint32_t> prompt, uint64_t max_tokens,
                                         const SamplerConfig& sampling, ChatTextSink& sink) override {
        std::string text(prompt.begin(), prompt.end());
        if (text.find("slow") == std::string::npos) return FakeBackend::generate(prompt, max_tokens, sampling, sink);
        auto keep_limit = pieces_limit;
        auto keep_delay = piece_delay;
        pieces_limit = 200;
        piece_delay = std::chrono::milliseconds(50);
        auto r = FakeBackend::generate(prompt, max_tokens, sampling, sink);
        pieces_limit = keep_limit;
        piece_delay = keep_delay;
        return r;
    }
};

// A loaded model with a scripted chat backend; vision when `vision_on`.
class FakeAppModel : public AppModel {
public:
    ScriptedChat backend;
    bool vision_on = false;
    uint64_t ctx = 4096;
    bool gpu = false;
    std::vector<uint64_t> image_keys;  // "encoded" images (hash of the bytes)
    std::atomic<int>* history_attached = nullptr;

    ChatBackend& chat() override { return backend; }
    uint64_t context_length() const override { return ctx; }
    bool on_gpu() const override { return gpu; }
    const VisionEncoder* vision() const override {
        return vision_on ? reinterpret_cast<const VisionEncoder*>(this) : nullptr;
    }
    uint8_t template_family() const override { return vision_on ? kGemmaTurnsFamily : 0; }
    void attach_history(const std::string&) override {
        if (history_attached) *history_attached = 1;
    }
    void detach_history() override {
        if (history_attached) *history_attached = 0;
    }
    Result<EncodeOutcome> encode_image(std::span<const uint8_t> bytes) override {
        if (bytes.size() < 4 || bytes[0] != 0x89) return fail(EngineError::BadImage);  // "PNG" only
        if (image_keys.size() >= 16) image_keys.clear();
        uint64_t key = std::hash<std::string_view>{}({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        for (uint64_t k : image_keys)
            if (k == key) return EncodeOutcome{.cached = true, .in_list = true, .ms = 0};
        image_keys.push_back(key);
        return EncodeOutcome{.cached = false, .in_list = false, .ms = 12.4};
    }
};

// What the scripted loader does; one per test (the loader is a plain function pointer).
struct LoaderScript {
    std::mutex mutex;
    std::vector<AppLoadRequest> requests;
    std::optional<EngineError> error;        // fail every load with this
    bool vision = false;
    std::vector<std::string> reply_pieces{"Hello", ",", " world"};
    std::chrono::milliseconds piece_delay{0};
    uint64_t pieces_limit = 0;
    std::atomic<int> history_attached{0};
    FakeAppModel* last = nullptr;
};
inline LoaderScript* g_loader_script = nullptr;

inline Result<std::unique_ptr<AppModel>> scripted_loader(IoContext&, const AppLoadRequest& request) {
    LoaderScript& s = *g_loader_script;
    std::lock_guard lock(s.mutex);
    s.requests.push_back(request);
    if (s.error) return fail(*s.error);
    if (!std::filesystem::exists(request.path)) return fail(EngineError::FileNotFound);
    auto m = std::make_unique<FakeAppModel>();
    m->vision_on = s.vision;
    m->gpu = false;  // no GPU here: the engine falls back to the CPU
    m->ctx = request.ctx;
    m->backend.reply_pieces = s.reply_pieces;
    m->backend.piece_delay = s.piece_delay;
    m->backend.pieces_limit = s.pieces_limit;
    m->history_attached = &s.history_attached;
    s.last = m.get();
    return std::unique_ptr<AppModel>(std::move(m));
}

// The app's route hook over an in-process server.
class AppServer {
public:
    AppServer(std::string models_dir, std::string home_dir, LoaderScript& script, ServerOptions options = {})
        : server_(state_, RouteHook{&app_, app_routes, true}, "You are a helpful assistant.", options) {
        g_loader_script = &script;
        app_.io = &io_;
        app_.server_state = &state_;
        app_.models_dir = std::move(models_dir);
        app_.home_dir = std::move(home_dir);
        app_.loader = scripted_loader;
        app_.gpu_probe = [] { return false; };
        auto s = server_.bind("127.0.0.1", 0);
        EXPECT_TRUE(s.has_value());
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~AppServer() {
        server_.stop();
        thread_.join();
        app_unload_model(app_);
        g_loader_script = nullptr;
    }
    uint16_t port() const { return server_.port(); }
    AppContext& app() { return app_; }
    ServerState& state() { return state_; }

private:
    IoContext io_;
    ServerState state_;
    AppContext app_;
    HttpServer server_;
    std::thread thread_;
};

inline std::string http_get(std::string_view path, std::string_view host = "127.0.0.1:11500") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

inline std::string http_post(std::string_view path, std::string_view body, std::string_view extra = "X-Orvo-App: 1\r\n",
                             std::string_view host = "127.0.0.1:11500") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// Status and body of one request on a fresh connection (status 0 when no reply came).
struct Answer {
    int status = 0;
    std::string body;
    HttpReply reply;
};
inline Answer ask(uint16_t port, const std::string& request) {
    auto r = request_once(port, request);
    if (!r) return {};
    return {r->status, r->body, *r};
}

}  // namespace orvo::test
