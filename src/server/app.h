#pragma once

// `orvo app`: the local browser application. The HTTP server core runs on 127.0.0.1 with a
// route hook (`app_routes`) that serves the embedded page, its icon and a JSON API under
// /api/ for the page and the desktop program: the model library (GET /api/state), loading,
// unloading and deleting models, the output-history switch, image pre-encoding, and model
// downloads from the public hub. Chat goes through the built-in /v1 routes of the server,
// which work on the model the app loaded.
//
// Threads: every connection thread calls `app_routes` with the same `AppContext`. Two locks
// of the `ServerState` guard it: `generation_lock` (held by chat requests and by load,
// unload, history and encode, so a model is never swapped under a generation) and
// `state_mutex` (the published model fields, `downloads`, the children list). When both
// are held, `generation_lock` is taken first. GET /api/state takes only `state_mutex`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/error.h"
#include "common/io.h"
#include "server/chat_backend.h"
#include "server/http.h"
#include "server/server.h"

namespace orvo {

// ---------------------------------------------------------------- loaded models

// What the app asks of the model loader.
struct AppLoadRequest {
    std::string path;             // models_dir + "/" + name
    uint64_t ctx = 4096;          // requested context length
    bool gpu = true;              // try the GPU engine
    std::string image_cache_dir;  // empty: no on-disk image-embedding cache
};

// Outcome of pre-encoding one image.
struct EncodeOutcome {
    bool cached = false;  // found in the model's image list, or read from the on-disk cache
    bool in_list = false; // already in the image list: nothing was encoded
    double ms = 0;        // encoding time in milliseconds (0 when `in_list`)
};

// One loaded model as the app holds it: its session, its generator and the chat backend the
// server's chat route drives. Destroying it frees the generator, the attached output history
// and then the session. Every call is made under the server's generation lock.
class AppModel {
public:
    virtual ~AppModel() = default;

    virtual ChatBackend& chat() = 0;
    virtual uint64_t context_length() const = 0;
    virtual bool on_gpu() const = 0;
    // The image encoder, or null when the model takes no image input.
    virtual const VisionEncoder* vision() const = 0;
    virtual uint8_t template_family() const = 0;

    // Output history of this model under `home_dir` (attach when switched on, detach frees it,
    // clear empties the attached one in memory). Models without history support ignore them.
    virtual void attach_history(const std::string& home_dir) {}
    virtual void detach_history() {}
    virtual void clear_history_memory() {}

    // Trims the image list at 16 images, then finds the image (by key) or encodes and appends
    // it. BadImage when the bytes are no image the encoder can decode; OutOfMemory when the
    // record cannot be stored; ImagesNotSupported without an encoder.
    virtual Result<EncodeOutcome> encode_image(std::span<const uint8_t> bytes) {
        return fail(EngineError::ImagesNotSupported);
    }
};

// Loads a model. FileNotFound, OutOfMemory, UnsupportedArchitecture and the loader's other
// errors; nothing remains loaded on failure.
using AppModelLoader = Result<std::unique_ptr<AppModel>> (*)(IoContext& io, const AppLoadRequest& request);

// The engine's own loader (session loading, the generator and its chat backend).
Result<std::unique_ptr<AppModel>> load_app_model(IoContext& io, const AppLoadRequest& request);

// ---------------------------------------------------------------- downloads

// One running download.
struct DownloadEntry {
    std::string name;   // a valid model name
    uint64_t total = 0; // size announced by the client, 0 = unknown
    int pid = -1;       // the download child; -1 once reaped
    bool exited = false;      // the child has ended (reaped)
    bool succeeded = false;   // ... with exit status 0
};

// A running download as the state reply shows it.
struct DownloadProgress {
    std::string name;
    uint64_t bytes = 0;
    uint64_t total = 0;
};

// The hub whose model files the app downloads and the page searches.
inline constexpr std::string_view kHubHost = "huggingface.co";
inline constexpr std::string_view kHubFilePrefix = "https://huggingface.co/";

// The shell script of a download child: $1 is the target path, $2 the URL, $3 and $4 what
// identifies the remote file whose bytes NAME.part holds (its validator and its size in
// decimal, from `read_download_record`; either may be empty). None of them is ever part of
// the script text. The client is limited to https, also across redirects, and does not
// interpret [] or {} in the URL.
// - With a validator and a non-empty NAME.part the client continues the partial file with an
//   If-Range request: the hub answers 206 with the rest only while the file is unchanged. The
//   continuation counts only when it was a 206 and, with a known size, the file now has that
//   size; anything else (a 200 for a changed file, which the client refuses to append, 416,
//   an error) falls through to a download from zero.
// - From zero: NAME.part and its record NAME.part.headers are removed, and the client writes
//   the response headers (every hop's, flushed line by line, before any byte of the body) to
//   NAME.part.headers and the body to NAME.part. An interrupted transfer leaves both behind,
//   and the next pull continues it only if the record identifies the file.
// Both ways end with the rename of NAME.part to NAME, then the record is removed. Files are
// created private (umask 077). The shell writes no file of its own; the client writes the
// partial file (checked by the engine at the pull) and, from zero, the record and the partial
// file under names removed just before, so a link planted there is not followed. The exit
// status tells the engine whether the download succeeded.
inline constexpr std::string_view kDownloadScript =
    "umask 077; p=\"$1.part\" h=\"$1.part.headers\"\n"
    "if [ -n \"$3\" ] && [ -s \"$p\" ]; then\n"
    "  c=$(curl -L --fail --silent --show-error --globoff --proto =https --proto-redir =https"
    " -C - -H \"If-Range: $3\" -w '%{http_code}' -o \"$p\" \"$2\") &&\n"
    "  [ \"$c\" = 206 ] && { [ -z \"$4\" ] || [ \"$(wc -c < \"$p\")\" -eq \"$4\" ]; } &&\n"
    "  mv -- \"$p\" \"$1\" && exec rm -f -- \"$h\"\n"
    "fi\n"
    "rm -f -- \"$p\" \"$h\" &&\n"
    "  curl -L --fail --silent --show-error --globoff --proto =https --proto-redir =https"
    " -D \"$h\" -o \"$p\" \"$2\" &&\n"
    "  mv -- \"$p\" \"$1\" && exec rm -f -- \"$h\"\n";

struct AppContext;

// What identifies the remote file that a partial download holds the beginning of.
struct RemoteFileId {
    std::string validator;        // a strong ETag as sent ("..."), else the Last-Modified date
    std::optional<uint64_t> size; // the whole file's size (Content-Length of the 200)
};

// Reads the response headers that the download child recorded for the transfer that began
// NAME.part (all hops of the redirect chain, as the client dumped them). The last response
// must be complete (its blank line recorded) and a 200. Its validator is a strong ETag, else
// its Last-Modified date together with its Content-Length; a weak ETag (W/"...") cannot
// serve for a range. Values must be printable ASCII of at most 256 bytes, each header given
// once, Content-Length decimal. None when any of this fails: the download then starts afresh.
std::optional<RemoteFileId> parse_download_record(std::string_view headers);

// The record of NAME's partial download (NAME.part.headers, a regular file of at most 64 KiB,
// never followed through a link), parsed; none when it is absent or unusable.
std::optional<RemoteFileId> read_download_record(const AppContext& app, std::string_view name);

// ---------------------------------------------------------------- the app

struct AppOptions {
    uint16_t port = 11500;
    std::string models_dir;  // resolved: the option or home + "/.orvo/models"
    bool gpu_default = true;
    bool open_browser = true;
    bool history_on = false;
};

// `orvo app [--port N] [--models-dir DIR] [--cpu] [--no-open] [--history [on|off]]`: serves
// the page and its API until the process ends. A malformed --port names its value and ends
// the process with status 2; otherwise returns only the bind error or a failed banner write.
Status app_command(CommandContext& ctx, Args args);

// Parses the arguments after the word `app`. Unknown arguments are ignored, and so is an
// option whose value is missing at the end. InvalidCharacter or Overflow for a bad --port.
Result<AppOptions> parse_app_options(std::span<const std::string_view> args, std::string_view home_dir);

// One per `app` command, shared by every connection thread (see the thread rules above).
struct AppContext {
    IoContext* io = nullptr;
    ServerState* server_state = nullptr;
    std::string models_dir;
    std::string image_cache_path;  // empty: image cache off
    std::string home_dir;
    AppModelLoader loader = load_app_model;

    // The loaded model; changed only under generation_lock, published under state_mutex.
    std::unique_ptr<AppModel> model;
    std::string loaded_name;      // state_mutex
    uint64_t loaded_ctx = 0;      // state_mutex
    std::string_view backend;     // "cuda", "cpu" or "" (state_mutex)

    std::vector<DownloadEntry> downloads;  // state_mutex
    std::vector<int> helper_children;      // other children to reap (the browser opener)
    bool gpu_default = true;
    std::atomic<bool> history_on{false};   // written under generation_lock

    // Tests may replace the GPU probe.
    bool (*gpu_probe)() = nullptr;
};

// The route hook handler (context: the `AppContext`).
RouteResult app_routes(void* context, HttpRequest& request, std::string_view path);

// True when the first Host header names the loopback interface exactly: 127.0.0.1,
// localhost or [::1], each optionally followed by ":" and a decimal port.
bool is_loopback_host(const HttpRequest& request);
bool is_loopback_host_value(std::string_view value);

// True when some header is named X-Orvo-App (any case).
bool has_app_header(const HttpRequest& request);

// The model-name rule: 6..200 bytes, ends with ".gguf", does not start with ".", only ASCII
// letters, digits, '.', '-' and '_', no "..".
bool is_valid_model_name(std::string_view name);

// Sends {"error":"TEXT"} with `status` (TEXT is inserted as given; callers pass fixed texts).
Status respond_app_error(HttpRequest& request, int status, std::string_view text);

// Reads a request body announced by Content-Length of at most 64 KiB. NoLength, TooLarge,
// or the read error.
Result<std::string> read_small_body(HttpRequest& request);

// models_dir + "/" + name + extension.
std::string models_path(const AppContext& app, std::string_view name, std::string_view extension);
// Size of that file (following links), or none when it cannot be opened and read.
std::optional<uint64_t> models_file_size(const AppContext& app, std::string_view name, std::string_view extension);

// The model files of the models folder (regular files and links with a valid name), sorted
// by name bytes.
struct ModelFileEntry {
    std::string name;
    uint64_t size = 0;
    bool projector = false;
};
std::vector<ModelFileEntry> list_model_files(const AppContext& app);

// Whether a CUDA device can be used (the driver library loads, initialises and reports at
// least one device). Probed on the first call; later calls return that answer.
bool probe_gpu();

// API handlers: each writes one reply and returns success, or the error that kept it from
// writing one (the connection then closes).
Status api_state(AppContext& app, HttpRequest& request);
Status api_load(AppContext& app, HttpRequest& request);
Status api_unload(AppContext& app, HttpRequest& request);
Status api_delete(AppContext& app, HttpRequest& request);
Status api_history(AppContext& app, HttpRequest& request);
Status api_encode(AppContext& app, HttpRequest& request);
Status api_pull(AppContext& app, HttpRequest& request);

// Releases the loaded model (caller holds generation_lock, or the server has stopped).
void app_unload_model(AppContext& app);

// Runs under state_mutex: reaps finished children, drops finished downloads, and returns the
// running downloads and the names of failed ones (each failure is returned once).
void reconcile_downloads(AppContext& app, std::vector<DownloadProgress>& running, std::vector<std::string>& failed);

// The embedded page and icon.
std::string_view app_page();
std::string_view app_icon();

}  // namespace orvo
