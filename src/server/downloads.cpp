// Model downloads: POST /api/pull starts one background child per file (a shell running the
// HTTP client, then a rename); GET /api/state learns their outcome from the children's exits.
// No marker file is written: a download is over when its child has been reaped, and it
// failed unless the child exited with status 0 and left the finished file. A partial file
// left by an interrupted download is continued only as the same remote file: the response
// headers recorded beside it name the file's validator, which the continuation sends in an
// If-Range request (see kDownloadScript).
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/numbers.h"
#include "server/app.h"
#include "server/app_body.h"

namespace orvo {

namespace {

constexpr size_t kMaxUrl = 400;
constexpr uint64_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxValidator = 256;
constexpr std::string_view kRecordExtension = ".part.headers";

bool is_hub_file_url(std::string_view url) {
    if (url.size() > kMaxUrl || !url.starts_with(kHubFilePrefix)) return false;
    if (url.find("/resolve/") == std::string_view::npos) return false;
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20) return false;
        switch (c) {
            case '"': case '$': case '&': case '\'': case ';': case '\\': case '`': case '|': return false;
            default: break;
        }
    }
    return true;
}

std::string refusal_text() { return "only " + std::string(kHubHost) + " model files can be downloaded"; }

// Prepares NAME.part for the client: creates it (0600) when absent, and refuses a partial
// file that is anything but a regular file (a symbolic link would send the bytes elsewhere).
bool prepare_partial_file(const std::string& part_path) {
    int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

bool ascii_equal_lower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// A header value that may go back to the hub in a request header.
bool is_plain_value(std::string_view v) {
    if (v.empty() || v.size() > kMaxValidator) return false;
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

std::optional<RemoteFileId> parse_download_record(std::string_view headers) {
    // Lines end in CR LF; the last response begins at the last status line.
    std::vector<std::string_view> lines;
    while (!headers.empty()) {
        const size_t nl = headers.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // a line cut short
        std::string_view line = headers.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        headers.remove_prefix(nl + 1);
    }
    size_t status = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("HTTP/")) status = i;
    if (status == lines.size()) return std::nullopt;
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    const std::string_view line = lines[status];
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.substr(sp + 1, 3) != "200" ||
        (line.size() > sp + 4 && line[sp + 4] != ' '))
        return std::nullopt;
    std::optional<std::string_view> etag, modified, length;
    bool complete = false;
    for (size_t i = status + 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            complete = true;
            break;
        }
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view key = lines[i].substr(0, colon), value = trim_blanks(lines[i].substr(colon + 1));
        std::optional<std::string_view>* slot = ascii_equal_lower(key, "etag")            ? &etag
                                                 : ascii_equal_lower(key, "last-modified")  ? &modified
                                                 : ascii_equal_lower(key, "content-length") ? &length
                                                                                            : nullptr;
        if (slot == nullptr) continue;
        if (slot->has_value() || !is_plain_value(value)) return std::nullopt;
        *slot = value;
    }
    if (!complete) return std::nullopt;
    RemoteFileId id;
    if (length) {
        if (length->find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        auto n = parse_uint(*length);
        if (!n) return std::nullopt;
        id.size = *n;
    }
    // A strong entity tag is a quoted string; W/"..." is weak and never matches for a range.
    if (etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"') {
        id.validator = std::string(*etag);
    } else if (modified && id.size) {
        id.validator = std::string(*modified);
    } else {
        return std::nullopt;
    }
    return id;
}

std::optional<RemoteFileId> read_download_record(const AppContext& app, std::string_view name) {
    const std::string path = models_path(app, name, kRecordExtension);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = app.io->read_regular_file(path, kMaxRecordBytes);
    if (!bytes) return std::nullopt;
    return parse_download_record(as_text(*bytes));
}

Status api_pull(AppContext& app, HttpRequest& request) {
    auto text = read_small_body(request);
    if (!text) return respond_app_error(request, 400, "bad request body");
    ApiBody body;
    std::optional<std::string> url, name;
    std::optional<uint64_t> total;
    if (!body.parse(*text, {"url", "name", "total"}) || !body.get_string("url", url) || !url ||
        !body.get_string("name", name) || !name || !body.get_uint("total", total))
        return respond_app_error(request, 400, "invalid JSON");
    if (!is_valid_model_name(*name)) return respond_app_error(request, 400, "invalid file name");
    if (!is_hub_file_url(*url)) return respond_app_error(request, 400, refusal_text());
    if (models_file_size(app, *name, "")) return respond_app_error(request, 409, "already downloaded");

    std::lock_guard lock(app.server_state->state_mutex);
    for (const DownloadEntry& d : app.downloads)
        if (d.name == *name) return respond_app_error(request, 409, "already downloading");
    (void)app.io->make_dirs(app.models_dir, 0700);
    std::string path = models_path(app, *name, "");
    // A failure marker left by an earlier version means nothing now (unlink never follows a link).
    (void)::unlink((path + ".failed").c_str());
    if (!prepare_partial_file(path + ".part")) return respond_app_error(request, 500, "could not start the download");
    // What the partial file left by an earlier, interrupted download was part of: the child
    // continues it only while the hub still serves that same file.
    const std::optional<RemoteFileId> earlier = read_download_record(app, *name);
    std::string validator, size;
    if (earlier) {
        validator = earlier->validator;
        if (earlier->size) size = std::to_string(*earlier->size);
    }
    auto child = app.io->spawn_detached({"sh", "-c", std::string(kDownloadScript), "sh", path, *url, validator, size},
                                        true);
    if (!child) return respond_app_error(request, 500, "could not start the download");
    app.downloads.push_back(DownloadEntry{*name, total.value_or(0), child->pid});
    return send_response(request, "{\"ok\":true}");
}

void reconcile_downloads(AppContext& app, std::vector<DownloadProgress>& running, std::vector<std::string>& failed) {
    // Other children (the browser opener) only need reaping.
    for (size_t i = 0; i < app.helper_children.size();) {
        auto r = app.io->try_wait(ChildProcess{app.helper_children[i]});
        if (r && !r->has_value()) {
            ++i;
            continue;
        }
        app.helper_children[i] = app.helper_children.back();
        app.helper_children.pop_back();
    }

    for (size_t i = 0; i < app.downloads.size();) {
        DownloadEntry& d = app.downloads[i];
        // A download stays listed until its child is reaped: the files say nothing before then
        // (the rename may have happened while the shell still runs), and an entry dropped
        // earlier would leave its child a zombie.
        if (d.pid > 0) {
            auto r = app.io->try_wait(ChildProcess{d.pid});
            if (!r || r->has_value()) {
                d.exited = true;
                d.succeeded = r && (*r)->exited && (*r)->status == 0;
                d.pid = -1;
            }
        }
        if (!d.exited) {
            running.push_back({d.name, models_file_size(app, d.name, ".part").value_or(0), d.total});
            ++i;
            continue;
        }
        if (!d.succeeded || !models_file_size(app, d.name, "")) {
            (void)::unlink(models_path(app, d.name, ".part").c_str());
            (void)::unlink(models_path(app, d.name, kRecordExtension).c_str());
            failed.push_back(std::move(d.name));
        }
        app.downloads[i] = std::move(app.downloads.back());
        app.downloads.pop_back();
    }
}

}  // namespace orvo
