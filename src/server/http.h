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

// How fast a request body must keep arriving once its reading starts (`read_body_growing`).
// Nothing is asked during the first `grace_ms`. After it, every `window_ms` must bring at least
// `floor_bytes_per_s` x `window_ms` bytes (or the rest of the body), and the whole body must be in
// by `grace_ms` + its announced length at `floor_bytes_per_s`. A body that falls behind is
// dropped. A zero floor turns the rule off; a zero window leaves only the whole-body deadline.
struct BodyPace {
    uint64_t grace_ms = 10'000;
    uint64_t window_ms = 10'000;
    uint64_t floor_bytes_per_s = 64u << 10;  // 640 KiB per default window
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
    BodyPace body_pace{};       // set by the server for its connections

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

// The bytes of one request body. Room for a large body's whole announced length is set aside
// at once as address space only: memory is taken by the pages its bytes reach, so a body costs
// what has arrived, is never copied as it grows, and goes back to the system when freed. Small
// bodies (kSmallBodyBytes at most) live on the heap. Owned by one thread.
class BodyBuffer {
public:
    BodyBuffer() = default;
    ~BodyBuffer() { reset(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // Frees what it held and makes room for `capacity` bytes (size 0); false when out of memory.
    bool allocate(uint64_t capacity);
    // Frees the bytes.
    void reset();
    char* data() { return data_; }
    size_t size() const { return size_; }
    void set_size(size_t n) { size_ = n; }  // at most the capacity
    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

// Bytes a body is charged ahead of what has arrived (the most it reads at once).
inline constexpr uint64_t kBodyChargeStep = 256u << 10;

// Reads the rest of a Content-Length body into `out` (replacing its contents). The body is
// charged to `reservation` (when one is given) as its bytes arrive, never more than
// kBodyChargeStep ahead of them, and must keep the request's `body_pace`. Errors: OutOfMemory;
// SystemResources when the reservation cannot grow (the server's body budget is spent);
// TimedOut when the body falls behind its pace (or a read times out); EndOfStream when the
// peer closed first; or the read error. On any error the rest of the body is left unread, the
// connection is marked to close, and `out` and the reservation are given back at once.
Status read_body_growing(HttpRequest& req, BodyBuffer& out, BodyReservation* reservation = nullptr);

// The same for a body bounded by its route's small limit, into a string.
Status read_body_growing(HttpRequest& req, std::string& out);

// Answers a request without its body: no "100 Continue" is sent for it (the reply that follows
// answers the expectation), none of the body is read, and the connection closes after the
// reply. For bodies refused by their announced length.
void refuse_body(HttpRequest& req);

// Answers 503 with "retry-after" (kBodyBudgetRetrySeconds) and the JSON `body`, for a request
// whose body does not fit the server's body budget: the rest of the body is not read and the
// connection closes after the reply.
Status refuse_busy(HttpRequest& req, std::string_view body);

// Answers 408 with the JSON `body`, for a request whose body fell behind its pace (TimedOut
// from `read_body_growing`): the rest of the body is not read and the connection closes.
Status refuse_slow_body(HttpRequest& req, std::string_view body);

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
