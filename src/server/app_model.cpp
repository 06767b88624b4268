// The app's model loader: a session, its generator and the chat backend over them.
#include <array>

#include "cuda/session_engine.h"
#include "generate/forward_engine.h"
#include "generate/generator.h"
#include "generate/history.h"
#include "model/session.h"
#include "model/tokenizer.h"
#include "server/app.h"
#include "server/generator_backend.h"
#include "vision/encoder.h"

namespace orvo {

namespace {

// Members are declared in the reverse of their release order: the chat backend and the
// generator refer to the session.
class SessionAppModel final : public AppModel {
public:
    // The generator is wired to the session's engine, tokenizer and drafter, with lookup switched
    // on only for the GPU engine. history_draft_max is 7 without history and 15 with it, matching
    // attach_history and detach_history. find_end_of_turn_token fills stop_ids_ and returns how
    // many ids it wrote, and the backend is given only those n ids.
    explicit SessionAppModel(std::unique_ptr<ModelSession> session) : session_(std::move(session)) {
        ModelSession& s = *session_;
        generator_.engine = make_forward_engine(s);
        generator_.tokenizer = &s.tokenizer;
        generator_.assistant = s.drafter.get();
        generator_.lookup_on = s.engine_kind == EngineKind::gpu;
        generator_.history_draft_max = 7;
        size_t n = find_end_of_turn_token(s.tokenizer, stop_ids_);
        backend_ = std::make_unique<GeneratorChatBackend>(generator_, s.template_family,
                                                          std::span<const uint32_t>(stop_ids_.data(), n),
                                                          s.vision.get());
    }
    ~SessionAppModel() override {
        // The release order is explicit: the backend goes first because it refers to the
        // generator, history is detached while the generator still exists, and the session is
        // freed last, after the engine built from it.
        backend_.reset();
        detach_history();
        free_generator(generator_);
        generator_.engine.reset();
        free_session(std::move(session_));
    }

    ChatBackend& chat() override { return *backend_; }
    uint64_t context_length() const override {
        // A GPU session reports its engine's context length. Otherwise the CPU model's n_ctx is
        // used, or 0 when neither exists.
        if (session_->engine_kind == EngineKind::gpu && session_->gpu_engine) return session_->gpu_engine->context_length();
        return session_->cpu_model ? session_->cpu_model->n_ctx : 0;
    }
    bool on_gpu() const override { return session_->engine_kind == EngineKind::gpu; }
    const VisionEncoder* vision() const override { return session_->vision.get(); }
    uint8_t template_family() const override { return static_cast<uint8_t>(session_->template_family); }

    Result<EncodeOutcome> encode_image(std::span<const uint8_t> bytes) override {
        // The list is trimmed before it is counted, so the size comparison measures only what
        // add_image appends. A size that stays the same means the image was already listed, so the
        // result is in_list with 0 ms. The time is converted from nanoseconds: 2,500,000 ns
        // becomes 2.5 ms.
        trim_image_list(generator_);
        const size_t before = generator_.images.size();
        auto image = backend_->add_image(bytes);
        if (!image) return fail(image.error());
        if (generator_.images.size() == before) return EncodeOutcome{.cached = true, .in_list = true, .ms = 0};
        return EncodeOutcome{.cached = backend_->last_from_cache(), .in_list = false,
                             .ms = static_cast<double>(backend_->last_encode_ns()) / 1e6};
    }

    void attach_history(const std::string& home_dir) override {
        // Attaching twice does nothing, and detaching without history does nothing, so the history
        // switch can be flipped repeatedly without extra work.
        if (history_) return;
        history_ = std::make_unique<OutputHistory>();
        ::orvo::attach_history(*history_, generator_, session_->tokenizer, IoContext{}, home_dir);
        generator_.history_draft_max = 15;
    }
    void detach_history() override {
        if (!history_) return;
        generator_.history = nullptr;
        generator_.history_draft_max = 7;
        deinit_history(*history_);
        history_.reset();
    }
    void clear_history_memory() override {
        if (!history_) return;
        history_->ids.clear();
        history_->sequences = 0;
        (void)rebuild_history_index(*history_);  // empties the n-gram maps
    }

private:
    std::unique_ptr<ModelSession> session_;
    // Holds at most four end-of-turn ids; only the first n, as counted in the constructor, are
    // passed on.
    std::array<uint32_t, 4> stop_ids_{};
    Generator generator_;
    std::unique_ptr<OutputHistory> history_;  // attached while the app's history switch is on
    std::unique_ptr<GeneratorChatBackend> backend_;
};

}  // namespace

// The session options are fixed here apart from path, ctx, gpu and the image cache directory,
// which is set only when one is given. A bad_alloc while building the model is reported as
// OutOfMemory, the same as a failed session load.
Result<std::unique_ptr<AppModel>> load_app_model(IoContext& io, const AppLoadRequest& request) {
    SessionOptions so;
    so.model_path = request.path;
    so.ctx = request.ctx;
    so.threads = 0;
    if (!request.image_cache_dir.empty()) so.image_cache_dir = request.image_cache_dir;
    so.gpu = request.gpu;
    so.plugins.gpu_engine_init = cuda_session_engine_init;
    so.plugins.vision_encoder_init = vision_encoder_init;
    so.gpu_fp16 = 0;
    so.compact = 0;
    so.compact_mask = 3;
    so.load_drafter = true;
    so.load_vision = true;
    auto session = load_session(io, so);
    if (!session) return fail(session.error());
    try {
        return std::unique_ptr<AppModel>(std::make_unique<SessionAppModel>(std::move(*session)));
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
}

}  // namespace orvo
