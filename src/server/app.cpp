// `orvo app`: options, start-up, the route hook and its checks, and GET /api/state.
#include "server/app.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/numbers.h"
#include "common/process.h"
#include "common/version.h"
#include "server/json_text.h"
#include "vision/image_cache.h"

namespace orvo {

namespace {

// The cap on the Content-Length that read_small_body accepts (64 KiB); a larger body is refused
// before any of it is read.
constexpr size_t kSmallBodyLimit = 65536;

inline constexpr HttpHeader kPageHeaders[] = {{"content-type", "text/html; charset=utf-8"},
                                              {"cache-control", "no-store"}};
inline constexpr HttpHeader kIconHeaders[] = {{"content-type", "image/svg+xml"}};

// Folds only 'A'..'Z', whatever the locale, so bytes at or above 0x80 pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Steps one encoded character at a time; a length of 0 from utf8_char_length marks an invalid
// sequence. Empty text counts as valid.
bool is_valid_utf8(std::string_view s) {
    size_t bad = 0;
    while (!s.empty()) {
        size_t n = utf8_char_length(s, &bad);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// A JSON string, or the array of byte values when the text is not valid UTF-8.
void append_json_text_or_bytes(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) {
        append_json_string(out, text);
        return;
    }
    // Each byte is cast to unsigned char so that high bytes print as 128..255: "a\xff" becomes
    // [97,255]. A client tells the two forms apart by string versus array.
    out += '[';
    for (size_t i = 0; i < text.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(text[i]));
    }
    out += ']';
}

// Starts the program that opens the page in the user's browser. On Linux `xdg-open` is the
// opener (Debian's `open` is another program altogether); elsewhere, or without it, `open`.
void open_browser(AppContext& app, const std::string& url) {
    // The first opener that spawns ends the loop, and its pid is kept under state_mutex for later
    // reaping. If neither spawns, nothing is reported and the server still runs.
    for (const char* opener : {"xdg-open", "open"}) {
        auto child = app.io->spawn_detached({opener, url}, true);
        if (child) {
            std::lock_guard lock(app.server_state->state_mutex);
            app.helper_children.push_back(child->pid);
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- options

Result<AppOptions> parse_app_options(std::span<const std::string_view> args, std::string_view home_dir) {
    // One pass, so a repeated option keeps its last value ("--port 1 --port 2" gives 2).
    // "--history" consumes the next word only when it is "on" or "off", so "--history --cpu" turns
    // history on and still reads --cpu.
    AppOptions o;
    std::optional<std::string> dir;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        bool has_next = i + 1 < args.size();
        if (a == "--port") {
            if (!has_next) continue;
            // A bad value stops parsing with parse_uint's error; app_command then scans the
            // arguments again to name it.
            auto port = parse_uint(args[++i], 65535);
            if (!port) return fail(port.error());
            o.port = static_cast<uint16_t>(*port);
        } else if (a == "--models-dir") {
            if (!has_next) continue;
            dir = std::string(args[++i]);
        } else if (a == "--cpu") {
            o.gpu_default = false;
        } else if (a == "--no-open") {
            o.open_browser = false;
        } else if (a == "--history") {
            o.history_on = true;
            if (has_next && (args[i + 1] == "on" || args[i + 1] == "off")) o.history_on = args[++i] == "on";
        }
    }
    // HOME is used as given: "/u" gives "/u/.orvo/models".
    o.models_dir = dir ? *dir : std::string(home_dir) + "/.orvo/models";
    return o;
}

// ---------------------------------------------------------------- checks and helpers

bool is_loopback_host_value(std::string_view v) {
    // The prefixes are tried in order, and only "localhost" ignores case. The && chain stops at
    // the first match, so `rest` holds what follows that name. The remainder must be empty or ':'
    // plus 1 to 5 digits: "localhost:8080" passes, while "localhost:" and "127.0.0.1.x" fail.
    std::string_view rest;
    auto starts = [&](std::string_view name, bool fold) {
        if (v.size() < name.size()) return false;
        std::string_view head = v.substr(0, name.size());
        if (fold ? !iequals(head, name) : head != name) return false;
        rest = v.substr(name.size());
        return true;
    };
    if (!starts("127.0.0.1", false) && !starts("localhost", true) && !starts("[::1]", false)) return false;
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_loopback_host(const HttpRequest& request) {
    auto host = request.header("host");
    return host && is_loopback_host_value(*host);
}

bool has_app_header(const HttpRequest& request) { return request.header("x-orvo-app").has_value(); }

// Six bytes is the shortest name with one character before ".gguf". The character set excludes
// '/', so a valid name is always a single path component inside models_dir.
bool is_valid_model_name(std::string_view name) {
    if (name.size() < 6 || name.size() > 200) return false;
    if (!name.ends_with(".gguf") || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

// Text above 388 bytes is replaced by a fixed reply. The 12 reserved bytes are the {"error":""}
// that surrounds the text.
Status respond_app_error(HttpRequest& request, int status, std::string_view text) {
    std::string body;
    if (text.size() > 388) {
        body = "{\"error\":\"failed\"}";
    } else {
        body.reserve(12 + text.size());
        body += "{\"error\":\"";
        body += text;
        body += "\"}";
    }
    return send_response(request, body, {.status = status});
}

// A body without Content-Length is refused with NoLength. Below the cap, the stream is flushed
// after answer_expectation so anything it wrote reaches the client before the read waits for the
// body.
Result<std::string> read_small_body(HttpRequest& request) {
    if (!request.content_length) return fail(EngineError::NoLength);
    uint64_t n = *request.content_length;
    if (n > kSmallBodyLimit) {
        refuse_body(request);  // answered without reading it: no "100 Continue", the connection closes
        return fail(EngineError::TooLarge);
    }
    if (auto st = answer_expectation(request); !st) return fail(st.error());
    if (auto st = request.stream->flush(); !st) return fail(st.error());
    std::string body;
    if (auto st = read_body_growing(request, body); !st) return fail(st.error());
    return body;
}

// The parts are joined as given, with no normalisation, so callers pass a name that already
// satisfies is_valid_model_name.
std::string models_path(const AppContext& app, std::string_view name, std::string_view extension) {
    std::string p;
    p.reserve(app.models_dir.size() + 1 + name.size() + extension.size());
    p += app.models_dir;
    p += '/';
    p += name;
    p += extension;
    return p;
}

// O_NONBLOCK keeps open from waiting on a FIFO left in the folder. open follows links, so fstat
// reports the target's size. The descriptor is closed before the result is checked.
std::optional<uint64_t> models_file_size(const AppContext& app, std::string_view name, std::string_view extension) {
    std::string path = models_path(app, name, extension);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// A missing or unreadable folder gives an empty list. A read error and the end of the directory
// both end the loop.
std::vector<ModelFileEntry> list_model_files(const AppContext& app) {
    std::vector<ModelFileEntry> list;
    DIR* dir = ::opendir(app.models_dir.c_str());
    if (!dir) return list;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view name = e->d_name;
        unsigned char type = e->d_type;
        // When the file system gives no type, lstat decides without following links. Anything else
        // counts as a directory and is skipped, and so is the entry whose lstat fails.
        if (type == DT_UNKNOWN) {
            struct stat st;
            std::string p = models_path(app, name, "");
            if (::lstat(p.c_str(), &st) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_DIR;
        }
        if (type != DT_REG && type != DT_LNK) continue;
        if (!is_valid_model_name(name)) continue;
        ModelFileEntry entry;
        entry.name = std::string(name);
        // A file that cannot be opened, such as a dangling link, is listed with size 0.
        entry.size = models_file_size(app, name, "").value_or(0);
        std::string lower(name);
        for (char& c : lower) c = ascii_lower(c);
        // The match ignores case: "Model-MMPROJ-f16.gguf" is a projector.
        entry.projector = lower.find("mmproj") != std::string::npos;
        list.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::stable_sort(list.begin(), list.end(), [](const ModelFileEntry& a, const ModelFileEntry& b) {
        return std::string_view(a.name) < std::string_view(b.name);  // unsigned byte order
    });
    return list;
}

// ---------------------------------------------------------------- GET /api/state

Status api_state(AppContext& app, HttpRequest& request) {
    ServerState& state = *app.server_state;
    // The document is built under state_mutex; it is sent after releasing it, so a client
    // that reads slowly delays nobody else.
    std::unique_lock lock(state.state_mutex);
    // reconcile_downloads must run under state_mutex, which is held here. The GPU probe is also
    // called under it; tests can replace it through gpu_probe.
    std::vector<ModelFileEntry> models = list_model_files(app);
    std::vector<DownloadProgress> running;
    std::vector<std::string> failed;
    reconcile_downloads(app, running, failed);
    bool gpu = app.gpu_probe ? app.gpu_probe() : probe_gpu();

    std::string body;
    body.reserve(512 + models.size() * 96);
    body += "{\"version\":";
    append_json_string(body, kVersion);
    body += ",\"dir\":";
    // The folder comes from an option or HOME and may not be UTF-8. Model names pass the ASCII
    // name rule, so they are written as plain strings.
    append_json_text_or_bytes(body, app.models_dir);
    body += ",\"gpu_available\":";
    body += gpu ? "true" : "false";
    body += ",\"loaded\":";
    append_json_string(body, app.loaded_name);
    body += ",\"backend\":";
    append_json_string(body, app.backend);
    body += ",\"ctx\":";
    body += std::to_string(app.loaded_ctx);
    body += ",\"vision\":";
    body += state.vision ? "true" : "false";
    body += ",\"history\":";
    // An atomic load, because history_on is written under generation_lock, which is not held here.
    body += app.history_on.load() ? "true" : "false";
    body += ",\"models\":[";
    for (size_t i = 0; i < models.size(); ++i) {
        if (i) body += ',';
        body += "{\"name\":";
        append_json_string(body, models[i].name);
        body += ",\"size\":";
        body += std::to_string(models[i].size);
        body += ",\"projector\":";
        body += models[i].projector ? "true" : "false";
        body += '}';
    }
    body += "],\"downloads\":[";
    for (size_t i = 0; i < running.size(); ++i) {
        if (i) body += ',';
        body += "{\"name\":";
        append_json_string(body, running[i].name);
        body += ",\"bytes\":";
        body += std::to_string(running[i].bytes);
        body += ",\"total\":";
        body += std::to_string(running[i].total);
        body += '}';
    }
    body += "],\"failed\":[";
    for (size_t i = 0; i < failed.size(); ++i) {
        if (i) body += ',';
        append_json_string(body, failed[i]);
    }
    body += "],\"last\":{\"decode_tps\":";
    body += format_shortest(state.last_decode_tps);
    body += ",\"prefill_tps\":";
    body += format_shortest(state.last_prefill_tps);
    body += ",\"prompt_tokens\":";
    body += std::to_string(state.last_prompt_tokens);
    body += ",\"completion_tokens\":";
    body += std::to_string(state.last_completion_tokens);
    body += "}}";
    // Everything is read from shared state before this point, so sending needs no lock.
    lock.unlock();
    return send_response(request, body);
}

// ---------------------------------------------------------------- dispatch

RouteResult app_routes(void* context, HttpRequest& request, std::string_view path) {
    // `result` marks a request as handled and carries any send error. An empty RouteResult leaves
    // the request to the server's built-in routes.
    AppContext& app = *static_cast<AppContext*>(context);
    auto result = [](const Status& st) {
        RouteResult r;
        r.handled = true;
        if (!st) r.error = st.error();
        return r;
    };
    // Every route of the app, the built-in /v1 routes included, answers only requests that
    // name the loopback interface: a page on another site that resolves its own name to
    // 127.0.0.1 must not reach the API.
    if (!is_loopback_host(request)) {
        request.keep_alive = false;  // its body is not read, and the connection ends
        return result(respond_app_error(request, 403, "forbidden host"));
    }

    // Only GET serves the page and the icon; other methods on those paths fall through.
    bool get = request.method == HttpMethod::Get;
    if (get && (path == "/" || path == "/index.html"))
        return result(send_response(request, app_page(), {.headers = kPageHeaders}));
    if (get && path == "/mark.svg") return result(send_response(request, app_icon(), {.headers = kIconHeaders}));
    // A GET under /api/ other than /api/state is left unhandled, as is any method other than GET
    // or POST.
    if (path.size() >= 5 && path.starts_with("/api/")) {
        if (get) {
            if (path == "/api/state") return result(api_state(app, request));
            return {};
        }
        if (request.method != HttpMethod::Post) return {};
        // Every POST needs a custom header that the page sets and a cross-site form cannot add. An
        // unknown POST path falls through unhandled.
        if (!has_app_header(request)) return result(respond_app_error(request, 403, "missing app header"));
        if (path == "/api/load") return result(api_load(app, request));
        if (path == "/api/unload") return result(api_unload(app, request));
        if (path == "/api/history") return result(api_history(app, request));
        if (path == "/api/pull") return result(api_pull(app, request));
        if (path == "/api/delete") return result(api_delete(app, request));
        if (path == "/api/encode") return result(api_encode(app, request));
    }
    return {};
}

// ---------------------------------------------------------------- the command

Status app_command(CommandContext& ctx, Args args) {
    // Without HOME, the default models folder is "./.orvo/models".
    const std::string* home_env = ctx.env.get("HOME");
    std::string home = home_env ? *home_env : std::string(".");
    auto options = parse_app_options(args, home);
    // Parsing fails only on --port, so the first --port with a bad value is named. Write errors
    // are ignored because the process ends with status 2 anyway.
    if (!options) {
        // The one option with a value that can be malformed: name it, status 2.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--port" && !parse_uint(args[i + 1], 65535)) {
                (void)ctx.err.write(bad_value_line("--port", args[i + 1]));
                break;
            }
        }
        (void)ctx.err.flush();
        exit_process(2);
    }

    // The models folder holds the user's model files: private to the user.
    (void)ctx.io.make_dirs(options->models_dir, 0700);

    ServerState state;
    AppContext app;
    app.io = &ctx.io;
    app.server_state = &state;
    app.models_dir = options->models_dir;
    app.home_dir = home;
    app.gpu_default = options->gpu_default;
    app.history_on = options->history_on;
    // The variable's presence alone, with any value, turns the image cache off.
    if (!ctx.env.get("ORVO_NO_IMAGE_CACHE")) app.image_cache_path = image_cache_dir(home);

    // The banner names the port actually bound (also for --port 0) and comes only once it is
    // ours; the page is opened then too, so a busy port opens nobody else's server.
    HttpServer server(state, RouteHook{&app, app_routes, true}, "You are a helpful assistant.");
    Status st = server.bind("127.0.0.1", options->port);
    if (st) {
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
        st = ctx.out.write("Orvo app: " + url + "\nModels folder: " + app.models_dir + "\n");
        if (st) st = ctx.out.flush();
        if (st) {
            if (options->open_browser) open_browser(app, url);
            server.serve();  // returns only when stopped
        }
    }
    // Runs once the server has stopped or never started, so no generation can hold the model.
    app_unload_model(app);
    return st;
}

}  // namespace orvo
