// HTTP requests as a client sends them: the input is what arrives on the connection (one or
// more pipelined requests); heads are read and parsed, bodies read whole or discarded
// (Content-Length or chunked), as the server's routes do.

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/http.h"
#include "targets.h"

namespace orvo::fuzz {

int http_request(const uint8_t* data, size_t size) {
    // A socket pair holds the whole input (the default buffer is over 200 KiB; longer inputs
    // are cut, they tell nothing more).
    if (size > 131072) size = 131072;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fds[1], data + done, size - done);
        if (n <= 0) __builtin_trap();
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        HttpStream stream(fds[0]);
        HttpRequest req;
        for (int i = 0; i < 64; ++i) {
            if (read_request_head(stream, req) != HeadStatus::Ok) break;
            (void)req.path();
            for (std::string_view name : {"host", "content-type", "authorization", "origin", "x-absent"})
                (void)req.header(name);
            Status body;
            if (req.content_length && *req.content_length <= 1048576) {
                std::string text;
                body = read_body_growing(req, text);
            } else {
                body = discard_body(req);
            }
            if (!body || !req.keep_alive) break;
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}

}  // namespace orvo::fuzz
