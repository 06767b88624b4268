#pragma once

// The HTTP/1.1 message layer of the engine's servers: a buffered connection over one socket,
// request-head parsing, request-body reading (Content-Length or chunked), and whole replies.
// Reply bytes: status line always HTTP/1.1, lower-case header names, "connection: close"
// only when the connection will not be kept alive, then content-length, then the route's
// headers. One thread owns a connection and its requests at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "server/body_budget.h"

namespace orvo {

// Size of the read buffer, which also bounds a request head, and of the write buffer.
inline constexpr size_t kHttpBufferSize = 16384;

enum class HttpMethod : uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, Query };
enum class HttpVersion : uint8_t { Http10, Http11 };

// One socket with a 16 KiB read buffer and a 16 KiB write buffer. The socket is not owned.
class HttpStream {
public:
    explicit HttpStream(int fd);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    int fd() const { return fd_; }

    // Buffered writes; flush() sends what is buffered. TimedOut or WriteFailed when the
    // peer is slow past the send time-out or gone.
    Status write(std::string_view bytes);
    Status flush();

    // Bytes received but not consumed yet.
    std::string_view buffered() const { return {rbuf_ + rstart_, rend_ - rstart_}; }
    void consume(size_t n) { rstart_ += n; }
    // Moves buffered bytes to the front and receives more into the free space. Returns the
    // number of new bytes (0 = the peer closed, or the buffer is full).
    Result<size_t> fill();
    // Reads up to `n` bytes, from the buffer first, then straight from the socket.
    Result<size_t> read_some(char* dst, size_t n);

private:
    int fd_;
    char* rbuf_;
    size_t rstart_ = 0, rend_ = 0;
    char* wbuf_;
    size_t wlen_ = 0;
};

// One request as handed to route handlers; views point into `head`, valid until the next
// request is read on the same connection.
struct HttpRequest {
    HttpStream* stream = nullptr;
    std::string head;  // the raw head bytes (request line to the empty line)
    HttpMethod method = HttpMethod::Get;
    std::string_view target;
    HttpVersion version = HttpVersion::Http11;
    std::optional<std::string_view> expect;
    std::optional<std::string_view> content_type;
    std::optional<uint64_t> content_length;
    bool chunked = false;
    std::string_view content_encoding;  // empty = none
    bool keep_alive = true;

    // Reply state.
    bool interim_sent = false;  // the Expect header has been answered
    bool replied = false;       // a whole or streamed reply has been started
    // Body state.
    uint64_t body_left = 0;     // Content-Length bytes not read yet
    bool body_done = true;      // the whole body (or the chunked end) has been read

    // The value of header `name` (ASCII case-insensitive), trimmed; none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    // The target cut at its first '?'.
    std::string_view path() const;
};

// Outcome of reading a request head.
enum class HeadStatus : uint8_t {
    Ok,
    Closed,     // the peer closed (or the read failed) before a whole head arrived
    TimedOut,   // a time limit ran out first
    TooLarge,   // longer than the read buffer
    Malformed,  // refused request line or header
};

// Time limits of reading one request head (0 = none): `idle_ms` until its first byte arrives
// (also between the requests of a kept connection), `whole_ms` from that byte to the end of the
// head, however the bytes trickle in.
struct HeadTimeouts {
    uint64_t idle_ms = 0;
    uint64_t whole_ms = 0;
};

// Reads and parses the next request head into `req` (reusing its buffers). Bytes after the
// head stay buffered for the body or the next pipelined request.
HeadStatus read_request_head(HttpStream& stream, HttpRequest& req, const HeadTimeouts& timeouts = {});

// Parses a complete head (request line through the empty line) into `req`; false when
// malformed. Exposed for tests.
bool parse_request_head(std::string_view head, HttpRequest& req);

// Reads exactly `n` body bytes (Content-Length bodies); EndOfStream when the peer closed first.
Status read_body_exact(HttpRequest& req, char* dst, size_t n);

// Reads the rest of a Content-Length body into `out` (replacing its contents), growing `out` as
// the bytes arrive: an announced length costs memory only as its bytes come (at most about
// twice what has arrived). Each growth is first charged to `reservation` when one is given.
// OutOfMemory, SystemResources when the reservation cannot grow (the server's body budget is
// spent; the rest of the body is left unread), EndOfStream when the peer closed first, or the
// read error.
Status read_body_growing(HttpRequest& req, std::string& out, BodyReservation* reservation = nullptr);

// Answers a request without its body: no "100 Continue" is sent for it (the reply that follows
// answers the expectation), none of the body is read, and the connection closes after the
// reply. For bodies refused by their announced length.
void refuse_body(HttpRequest& req);

// Answers 503 with "retry-after" (kBodyBudgetRetrySeconds) and the JSON `body`, for a request
// whose body does not fit the server's body budget: the rest of the body is not read and the
// connection closes after the reply.
Status refuse_busy(HttpRequest& req, std::string_view body);

// True when a Content-Type value names JSON: "application/json" in any case, parameters such as
// "; charset=utf-8" allowed. A page on another site cannot send it without a preflight, which
// this server never approves.
bool is_json_media_type(std::string_view value);

// True when an Origin value is a loopback origin of a server on `port`: "http://" then
// 127.0.0.1, localhost (any case) or [::1], then ":" and `port` (no port: 80).
bool is_loopback_origin(std::string_view value, uint16_t port);

// Reads and drops the rest of the body (Content-Length or chunked).
Status discard_body(HttpRequest& req);

// Answers an Expect header once: "100-continue" writes the interim reply (buffered; it goes
// out with the next flush); any other value fails with HttpExpectationFailed.
Status answer_expectation(HttpRequest& req);

// Steps shared by whole and streamed replies: answers the Expect header, discards an unread
// body when the connection is to stay open (a failure turns keep-alive off), and returns
// whether the connection stays open after the reply.
Result<bool> prepare_reply(HttpRequest& req);

struct HttpHeader {
    std::string_view name;
    std::string_view value;
};

inline constexpr HttpHeader kJsonContentType[] = {{"content-type", "application/json"}};

struct ResponseOptions {
    int status = 200;
    std::span<const HttpHeader> headers = kJsonContentType;
    bool keep_alive = true;  // false forces "connection: close"
};

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reason_phrase(int status);

// Sends one whole reply and flushes it. The body is left out for HEAD requests (the
// content-length still gives its size). Errors: HttpExpectationFailed, or a write error.
Status send_response(HttpRequest& req, std::string_view body, const ResponseOptions& options = {});

// Sends a JSON error reply {"error":{"message":TEXT}} with `status`; TEXT is escaped.
Status send_json_error(HttpRequest& req, int status, std::string_view message);

}  // namespace orvo
