// Model downloads: POST /api/pull starts one background child per file (a shell running the
// HTTP client, then a rename); GET /api/state learns their outcome from the children's exits.
// No marker file is written: a download is over when its child has been reaped, and it
// failed unless the child exited with status 0 and left the finished file.
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "server/app.h"
#include "server/app_body.h"

namespace orvo {

namespace {

constexpr size_t kMaxUrl = 400;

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

}  // namespace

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
    auto child = app.io->spawn_detached({"sh", "-c", std::string(kDownloadScript), "sh", path, *url}, true);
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
            failed.push_back(std::move(d.name));
        }
        app.downloads[i] = std::move(app.downloads.back());
        app.downloads.pop_back();
    }
}

}  // namespace orvo
