// The app's model API: load, unload, delete, history switch and image pre-encoding.
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "generate/history.h"
#include "server/app.h"
#include "server/app_body.h"
#include "server/chat_request.h"

namespace orvo {

namespace {

// The limit is checked against the announced Content-Length before any byte is read, so a larger
// image is refused with 413 without touching the body budget or reading the body.
constexpr uint64_t kEncodeBodyLimit = 50'331'648;  // 48 MiB
constexpr std::string_view kBusy = "{\"error\":\"the server holds too many request bodies; retry later\"}";
constexpr std::string_view kTooSlow = "{\"error\":\"the request body arrived too slowly\"}";
constexpr std::string_view kOk = "{\"ok\":true}";

// Gives the text of the 422 reply when a load fails; any error other than the three named ones
// gets the general corrupt-or-unsupported text.
std::string_view load_error_text(EngineError e) {
    switch (e) {
        case EngineError::OutOfMemory: return "Not enough memory to load this model.";
        case EngineError::FileNotFound: return "Model file not found.";
        case EngineError::UnsupportedArchitecture: return "This model's architecture is not supported yet.";
        default: return "The model could not be loaded. It may be corrupt or use an unsupported format.";
    }
}

// Reads and parses a small body; on failure the 400 reply has been sent and `replied` holds
// its result.
struct SmallBody {
    ApiBody body;
    bool ok = false;
    Status replied;
};

// Only the members in `named` are kept by the parse. When `ok` is false, the 400 reply has already
// been written, and the caller must return `replied` as it is rather than answer again.
SmallBody read_api_body(HttpRequest& request, std::initializer_list<std::string_view> named) {
    SmallBody r;
    auto text = read_small_body(request);
    if (!text) {
        r.replied = respond_app_error(request, 400, "bad request body");
        return r;
    }
    if (!r.body.parse(*text, named)) {
        r.replied = respond_app_error(request, 400, "invalid JSON");
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace

// Every pointer into the model is cleared under state_mutex before the model itself is destroyed
// outside that mutex, so no reader of ServerState can reach a backend or vision encoder that is
// being released. The callers here hold generation_lock, so no generation is running on the model
// while it goes.
void app_unload_model(AppContext& app) {
    ServerState& state = *app.server_state;
    {
        std::lock_guard lock(state.state_mutex);
        state.backend = nullptr;
        state.vision = nullptr;
        state.model_name.clear();
        app.backend = {};
        app.loaded_ctx = 0;
        app.loaded_name.clear();
    }
    app.model.reset();  // generator, history, then the session
}

Status api_load(AppContext& app, HttpRequest& request) {
    SmallBody b = read_api_body(request, {"name", "gpu", "ctx"});
    if (!b.ok) return b.replied;
    std::optional<std::string> name;
    std::optional<bool> gpu;
    std::optional<uint64_t> ctx;
    // Only name is required. A wrongly typed member makes its getter return false and the request
    // gets a 400. A missing gpu or ctx falls back to app.gpu_default or a context of 4096.
    if (!b.body.get_string("name", name) || !name || !b.body.get_bool("gpu", gpu) || !b.body.get_uint("ctx", ctx))
        return respond_app_error(request, 400, "invalid JSON");
    if (!is_valid_model_name(*name)) return respond_app_error(request, 400, "invalid model name");

    AppLoadRequest load;
    load.path = models_path(app, *name, "");
    // This is only the request: the loaded_ctx reported afterwards is read back from the model's
    // context_length.
    load.ctx = ctx.value_or(4096);
    load.gpu = gpu.value_or(app.gpu_default);
    load.image_cache_dir = app.image_cache_path;

    ServerState& state = *app.server_state;
    // The unload, the load and the publishing all run under generation_lock, so no chat request
    // can start generating on a model that is half replaced.
    std::lock_guard generation(state.generation_lock);
    app_unload_model(app);  // a failed load leaves no model loaded
    auto model = app.loader(*app.io, load);
    // After a failed load, app.model stays empty and the ServerState pointers are already null, so
    // chat requests get the no-model reply.
    if (!model) return respond_app_error(request, 422, load_error_text(model.error()));

    app.model = std::move(*model);
    AppModel& m = *app.model;
    // History is attached before the backend is published, so when the switch is on, the first
    // request served by the new model already records into it.
    if (app.history_on.load()) m.attach_history(app.home_dir);
    {
        // All of the new model's pointers and names are published together under state_mutex. The
        // speed figures are reset so that the previous model's speeds are not reported for this
        // one.
        std::lock_guard lock(state.state_mutex);
        app.loaded_name = *name;
        app.loaded_ctx = m.context_length();
        app.backend = m.on_gpu() ? "cuda" : "cpu";
        state.backend = &m.chat();
        state.vision = m.vision();
        state.template_family = m.template_family();
        state.model_name = *name;
        state.last_decode_tps = 0;
        state.last_prefill_tps = 0;
    }
    return send_response(request, kOk);
}

Status api_unload(AppContext& app, HttpRequest& request) {
    {
        // The lock is scoped so that it is released before the reply is written.
        std::lock_guard generation(app.server_state->generation_lock);
        app_unload_model(app);
    }
    return send_response(request, kOk);
}

Status api_delete(AppContext& app, HttpRequest& request) {
    SmallBody b = read_api_body(request, {"name"});
    if (!b.ok) return b.replied;
    std::optional<std::string> name;
    if (!b.body.get_string("name", name) || !name) return respond_app_error(request, 400, "invalid JSON");
    if (!is_valid_model_name(*name)) return respond_app_error(request, 400, "invalid model name");
    {
        // loaded_name is written under state_mutex by load and unload, so it is compared under
        // that mutex. A file whose name matches the loaded model is refused with 409.
        std::lock_guard lock(app.server_state->state_mutex);
        if (*name == app.loaded_name) return respond_app_error(request, 409, "unload the model before deleting it");
    }
    std::string path = models_path(app, *name, "");
    // Any unlink failure is answered as 404, whatever its cause.
    if (::unlink(path.c_str()) != 0) return respond_app_error(request, 404, "model not found");
    return send_response(request, kOk);
}

Status api_history(AppContext& app, HttpRequest& request) {
    SmallBody b = read_api_body(request, {"on", "clear"});
    if (!b.ok) return b.replied;
    std::optional<bool> on, clear;
    if (!b.body.get_bool("on", on) || !b.body.get_bool("clear", clear))
        return respond_app_error(request, 400, "invalid JSON");

    // generation_lock keeps the switch apart from generation and from loading, so history is never
    // attached or detached while a generation is using it.
    std::lock_guard generation(app.server_state->generation_lock);
    uint64_t removed = 0;
    if (clear.value_or(false)) {
        // removed is the count that clear_history reports, or 0 when it fails. The loaded model's
        // copy in memory is emptied as well, so the memory and the store agree.
        removed = clear_history(*app.io, app.home_dir).value_or(0);
        if (app.model) app.model->clear_history_memory();
    }
    // Only a change of the switch touches the model. With no model loaded, only the flag changes,
    // and api_load applies it at the next load.
    if (on && *on != app.history_on.load()) {
        app.history_on = *on;
        if (app.model) {
            if (*on)
                app.model->attach_history(app.home_dir);
            else
                app.model->detach_history();
        }
    }
    // The longest possible body is 58 bytes ("false" plus 20 digits), so the buffer always holds
    // it.
    char body[96];
    int n = std::snprintf(body, sizeof body, "{\"ok\":true,\"history\":%s,\"removed\":%llu}",
                          app.history_on.load() ? "true" : "false", static_cast<unsigned long long>(removed));
    return send_response(request, std::string_view(body, static_cast<size_t>(n)));
}

// ms is rounded to whole milliseconds, so 12.6 is sent as "ms":13. Should the text not fit in 96
// bytes, a plain {"ok":true} is sent instead.
Status respond_encode_result(HttpRequest& request, bool cached, double ms) {
    char body[96];
    int n = std::snprintf(body, sizeof body, "{\"ok\":true,\"cached\":%s,\"ms\":%.0f}", cached ? "true" : "false",
                          std::round(ms));
    if (n < 0 || static_cast<size_t>(n) >= sizeof body) return send_response(request, kOk);
    return send_response(request, std::string_view(body, static_cast<size_t>(n)));
}

Status api_encode(AppContext& app, HttpRequest& request) {
    if (!request.content_length) return respond_app_error(request, 411, "missing length");
    if (*request.content_length > kEncodeBodyLimit) {
        refuse_body(request);  // answered without reading the body: no "100 Continue", then close
        return respond_app_error(request, 413, "image too large");
    }
    // Held against the server's body budget until the request ends, as chat bodies are.
    ServerState& state = *app.server_state;
    // The reservation exists before any return path, so whatever read_body_growing charges to the
    // budget is given back by its destructor when the request ends, whichever way it ends.
    BodyReservation held(&state.body_budget);
    // Nothing is taken here; the whole announced length must fit now, and bytes are charged as
    // they arrive. Bodies announced above 1 MiB are large, so they cannot use the reserve kept for
    // small bodies.
    if (!state.body_budget.fits(*request.content_length)) return refuse_busy(request, kBusy);
    BodyBuffer text;
    {
        // The order is needed: a client that sent Expect must get its 100 Continue, flushed,
        // before it sends the body. SystemResources means the budget ran out during the read,
        // which gets the busy reply; TimedOut means the body came too slowly.
        Status read = answer_expectation(request);
        if (read) read = request.stream->flush();
        if (read) read = read_body_growing(request, text, &held);
        if (!read && read.error() == EngineError::SystemResources) return refuse_busy(request, kBusy);
        if (!read && read.error() == EngineError::TimedOut) return refuse_slow_body(request, kTooSlow);
        if (!read) return respond_app_error(request, 400, "could not read the request");
    }
    ApiBody body;
    std::optional<std::string> url;
    if (!body.parse(text.view(), {"url"}) || !body.get_string("url", url) || !url)
        return respond_app_error(request, 400, "invalid request");
    // The raw body is released once the url has been copied out, so it does not stay in memory
    // while the request waits for the lock.
    text.reset();

    // vision, backend and template_family are changed only under generation_lock, by load and
    // unload, so holding the lock keeps them fixed until encode_image has finished.
    std::lock_guard generation(state.generation_lock);
    if (!state.vision) return respond_app_error(request, 400, "this model does not take image input");
    if (!state.backend || !app.model) return respond_app_error(request, 400, "no model loaded");
    if (state.template_family != kGemmaTurnsFamily)
        return respond_app_error(request, 400, "this model does not take image input");
    auto bytes = decode_data_uri(*url);
    if (!bytes) return respond_app_error(request, 400, "invalid image data");
    auto outcome = app.model->encode_image(*bytes);
    if (!outcome) {
        if (outcome.error() == EngineError::OutOfMemory) return respond_app_error(request, 500, "out of memory");
        return respond_app_error(request, 400, "could not decode the image (only JPEG is supported)");
    }
    // in_list means the image was already in the generator's image list, so nothing was encoded;
    // it is reported as cached, taking 0 ms.
    if (outcome->in_list) return send_response(request, "{\"ok\":true,\"cached\":true,\"ms\":0}");
    return respond_encode_result(request, outcome->cached, outcome->ms);
}

}  // namespace orvo
