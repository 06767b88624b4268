/*
 * Implements a buffered HTTP/1.1 connection over one socket, the reading and parsing of request
 * heads, body reading under a pace rule and a memory charge, and whole replies. read_request_head
 * fills the stream's receive buffer until find_head_end sees the blank line. It then copies the
 * head into the request and consumes it, and parse_request_head points the request's views into
 * that copy. Body readers drain whatever is still buffered before reading the socket directly, so
 * bytes that arrived with the head are not lost. Every reply goes through prepare_reply, which
 * answers Expect and may discard an unread body before send_response buffers the whole reply and
 * flushes it once.
 */
#include "server/http.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "common/net.h"
#include "server/json_text.h"

namespace orvo {

// ---------------------------------------------------------------- stream

HttpStream::HttpStream(int fd) : fd_(fd), rbuf_(new char[kHttpBufferSize]), wbuf_(new char[kHttpBufferSize]) {}

HttpStream::~HttpStream() {
    delete[] rbuf_;
    delete[] wbuf_;
}

// Bytes that do not fit the free space force a flush first, which keeps the output in order; bytes
// larger than the whole buffer then bypass it. Example: with wlen_ 16000, 1000 bytes flush the
// 16000 and are then copied in; 20000 bytes are sent straight to the socket after the flush.
Status HttpStream::write(std::string_view bytes) {
    if (bytes.size() > kHttpBufferSize - wlen_) {
        if (auto s = flush(); !s) return s;
        if (bytes.size() > kHttpBufferSize) return send_all(fd_, bytes.data(), bytes.size());
    }
    std::memcpy(wbuf_ + wlen_, bytes.data(), bytes.size());
    wlen_ += bytes.size();
    return {};
}

// wlen_ is cleared before the send, so after a failed send a later flush does not resend those
// bytes.
Status HttpStream::flush() {
    if (wlen_ == 0) return {};
    size_t n = wlen_;
    wlen_ = 0;
    return send_all(fd_, wbuf_, n);
}

// Compaction keeps buffered() views valid by index but moves their bytes. Example: rstart_ 100 and
// rend_ 300 move 200 bytes to the front, and rend_ becomes 200.
Result<size_t> HttpStream::fill() {
    if (rstart_ > 0) {
        std::memmove(rbuf_, rbuf_ + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
    }
    // A full buffer returns 0, the same as a closed peer, so callers check the buffered size
    // before calling.
    if (rend_ == kHttpBufferSize) return 0;
    auto n = receive_some(fd_, rbuf_ + rend_, kHttpBufferSize - rend_);
    if (!n) return n;
    rend_ += *n;
    return *n;
}

// One call serves either buffered bytes or the socket, never both, so it may return fewer than `n`
// bytes even when more are waiting.
Result<size_t> HttpStream::read_some(char* dst, size_t n) {
    if (n == 0) return 0;
    size_t have = rend_ - rstart_;
    if (have > 0) {
        size_t k = std::min(have, n);
        std::memcpy(dst, rbuf_ + rstart_, k);
        rstart_ += k;
        return k;
    }
    return receive_some(fd_, dst, n);
}

// ---------------------------------------------------------------- request head

namespace {

// ASCII only; bytes outside 'A'..'Z' pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Method names match exactly and case-sensitively, so "get" is refused.
bool parse_method(std::string_view s, HttpMethod& m) {
    static constexpr std::pair<std::string_view, HttpMethod> table[] = {
        {"GET", HttpMethod::Get},         {"HEAD", HttpMethod::Head},       {"POST", HttpMethod::Post},
        {"PUT", HttpMethod::Put},         {"DELETE", HttpMethod::Delete},   {"CONNECT", HttpMethod::Connect},
        {"OPTIONS", HttpMethod::Options}, {"TRACE", HttpMethod::Trace},     {"PATCH", HttpMethod::Patch},
        {"QUERY", HttpMethod::Query},
    };
    for (const auto& [name, value] : table)
        if (s == name) {
            m = value;
            return true;
        }
    return false;
}

bool parse_decimal(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Refuses before multiplying if v * 10 + d would pass UINT64_MAX. Example: v
        // 1844674407370955161 accepts d 5 (the result is UINT64_MAX) but refuses d 6.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Splits off the next line (without its LF or CR LF).
std::string_view next_line(std::string_view& rest) {
    // Without an LF the whole remainder is the line and `rest` becomes empty.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Position just past the empty line that ends a head in `buf`, searching from `from`;
// 0 when there is none yet. Lines end with LF or CR LF.
size_t find_head_end(std::string_view buf, size_t from) {
    // Each LF is tested for a following LF or CR LF. Example: "GET / HTTP/1.1\r\n\r\n" has its
    // first LF at 15, followed by CR LF at 16 and 17, so it returns 18.
    for (size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
        if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
        if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

}  // namespace

// The head is rescanned on every call, and the first header with a matching name wins. A line
// without a colon yields an empty value.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    std::string_view rest = head;
    next_line(rest);  // request line
    while (!rest.empty()) {
        std::string_view line = next_line(rest);
        if (line.empty()) break;
        size_t colon = line.find(':');
        std::string_view n = line.substr(0, colon);
        if (iequals(n, name)) return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::string_view HttpRequest::path() const { return target.substr(0, target.find('?')); }

bool parse_request_head(std::string_view head, HttpRequest& req) {
    // The request is reused across requests on a kept connection, so every parsed field is reset
    // before any early return.
    req.target = {};
    req.expect.reset();
    req.content_type.reset();
    req.content_length.reset();
    req.chunked = false;
    req.content_encoding = {};
    req.interim_sent = false;
    req.replied = false;

    std::string_view rest = head;
    std::string_view line = next_line(rest);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    // The request line must hold exactly two spaces: method, target and version.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    if (!parse_method(line.substr(0, sp1), req.method)) return false;
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (req.target.empty()) return false;
    std::string_view version = line.substr(sp2 + 1);
    if (version == "HTTP/1.1") {
        req.version = HttpVersion::Http11;
    } else if (version == "HTTP/1.0") {
        req.version = HttpVersion::Http10;
    } else {
        return false;
    }
    // HTTP/1.1 stays open by default and HTTP/1.0 closes. A later Connection header with any value
    // other than "close" turns keep-alive on for either version, and the last such header wins.
    req.keep_alive = req.version == HttpVersion::Http11;

    while (!rest.empty()) {
        line = next_line(rest);
        if (line.empty()) break;
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);  // a line without a colon is all name
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
        if (name.empty()) return false;
        if (iequals(name, "connection")) {
            req.keep_alive = !iequals(value, "close");
        } else if (iequals(name, "expect")) {
            req.expect = value;
        } else if (iequals(name, "content-type")) {
            req.content_type = value;
        } else if (iequals(name, "content-length")) {
            uint64_t n = 0;
            if (!parse_decimal(value, n)) return false;
            // Repeated Content-Length headers are accepted only when they agree.
            if (req.content_length && *req.content_length != n) return false;
            req.content_length = n;
        } else if (iequals(name, "transfer-encoding")) {
            // Only one transfer-encoding header, with the value "chunked", is accepted.
            if (!iequals(value, "chunked") || req.chunked) return false;
            req.chunked = true;
        } else if (iequals(name, "content-encoding")) {
            // Only "identity" is accepted, so bodies are never decoded.
            if (!iequals(value, "identity")) return false;
            req.content_encoding = value;
        }
    }
    // Both framings at once is how requests are smuggled past proxies: refuse it.
    if (req.chunked && req.content_length) return false;
    // body_done starts true only when there is no body to read, which lets prepare_reply skip
    // discarding.
    req.body_left = req.content_length.value_or(0);
    req.body_done = !req.chunked && req.body_left == 0;
    return true;
}

HeadStatus read_request_head(HttpStream& stream, HttpRequest& req, const HeadTimeouts& timeouts) {
    using Clock = std::chrono::steady_clock;
    size_t scanned = 0;
    // The idle limit runs until the first byte of the head; then the whole-head limit.
    bool started = !stream.buffered().empty();
    uint64_t limit_ms = started ? timeouts.whole_ms : timeouts.idle_ms;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        std::string_view buf = stream.buffered();
        // Empty lines before a request line are ignored (some clients send CR LF after a body).
        while (!buf.empty() && (buf.front() == '\r' || buf.front() == '\n')) {
            if (buf.front() == '\r' && buf.size() < 2) break;
            if (buf.front() == '\r' && buf[1] != '\n') break;
            size_t k = buf.front() == '\r' ? 2 : 1;
            stream.consume(k);
            buf.remove_prefix(k);
            scanned = 0;
        }
        // Searching resumes two or three bytes before the previous end, so a terminator split
        // across receives is still found without rescanning the whole head. Example: an old size
        // of 10 sets scanned to 8, and the search starts at 7.
        size_t end = find_head_end(buf, scanned > 0 ? scanned - 1 : 0);
        if (end > 0) {
            // The head is copied out because later fills compact and overwrite the buffer, while
            // the request's views must outlive that.
            req.head.assign(buf.data(), end);
            stream.consume(end);
            req.stream = &stream;
            return parse_request_head(req.head, req) ? HeadStatus::Ok : HeadStatus::Malformed;
        }
        scanned = buf.size() >= 2 ? buf.size() - 2 : 0;
        // Checking for a full buffer here also keeps fill from reaching its full-buffer return of
        // 0, which would otherwise read as Closed.
        if (buf.size() >= kHttpBufferSize) return HeadStatus::TooLarge;
        // With no limit, the wait is skipped and fill blocks on the socket as its own options
        // allow.
        if (limit_ms != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !wait_readable(stream.fd(), static_cast<uint64_t>(left))) return HeadStatus::TimedOut;
        }
        auto n = stream.fill();
        if (!n || *n == 0) return HeadStatus::Closed;
        // The whole-head deadline starts when the first bytes arrive, even when they are only
        // skipped line ends.
        if (!started) {
            started = true;
            limit_ms = timeouts.whole_ms;
            deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        }
    }
}

// ---------------------------------------------------------------- bodies

Status read_body_exact(HttpRequest& req, char* dst, size_t n) {
    // Reads go through read_some, so bytes buffered behind the head come first. A chunked body
    // never gets body_done here.
    if (n > req.body_left) return fail(EngineError::Unexpected);
    while (n > 0) {
        auto got = req.stream->read_some(dst, n);
        if (!got) return fail(got.error());
        if (*got == 0) return fail(EngineError::EndOfStream);
        dst += *got;
        n -= *got;
        req.body_left -= *got;
    }
    if (req.body_left == 0 && !req.chunked) req.body_done = true;
    return {};
}

bool BodyBuffer::allocate(uint64_t capacity) {
    reset();
    if (capacity == 0) return true;
    // The bound refuses sizes whose conversion to size_t or whose mapping could not be
    // represented.
    if (capacity > SIZE_MAX / 2) return false;
    const size_t n = static_cast<size_t>(capacity);
    if (capacity <= kSmallBodyBytes) {
        data_ = new (std::nothrow) char[n];
        if (data_ == nullptr) return false;
    } else {
        // Untouched pages of a private anonymous mapping take no memory.
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<char*>(p);
        mapped_ = true;
    }
    capacity_ = n;
    return true;
}

// munmap gets the same length that was mapped, because capacity_ holds it.
void BodyBuffer::reset() {
    if (mapped_)
        (void)::munmap(data_, capacity_);
    else
        delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

namespace {

using Clock = std::chrono::steady_clock;

// The pace rule (BodyPace) over one body being read.
class BodyPacer {
public:
    // A zero floor leaves every time point unset, and on() lets callers skip the pacer entirely.
    BodyPacer(const BodyPace& pace, uint64_t length) : pace_(pace), on_(pace.floor_bytes_per_s != 0) {
        if (!on_) return;
        const Clock::time_point start = Clock::now();
        grace_end_ = start + std::chrono::milliseconds(pace.grace_ms);
        // The announced length at the floor rate, in whole milliseconds (a day at most).
        constexpr uint64_t kLongest = 86'400'000;
        const uint64_t floor = pace.floor_bytes_per_s;
        const uint64_t whole_s = length / floor;
        // The remainder is rounded up to whole milliseconds. Example: length 1,000,000 at floor
        // 65,536 gives 15 s plus 259 ms, so the body gets 15,259 ms after the grace.
        const uint64_t rest_ms = ((length % floor) * 1000 + floor - 1) / floor;
        // Capping whole_s before multiplying by 1000 keeps a huge length from overflowing.
        const uint64_t body_ms = whole_s >= kLongest / 1000 ? kLongest : std::min(kLongest, whole_s * 1000 + rest_ms);
        deadline_ = grace_end_ + std::chrono::milliseconds(body_ms);
        // The floor is split into thousands and remainder so floor * window is never formed.
        // Example: 65,536 B/s over 10,000 ms gives 650,000 + 5,360 = 655,360 bytes.
        per_window_ = floor / 1000 * pace.window_ms + floor % 1000 * pace.window_ms / 1000;
    }

    bool on() const { return on_; }

    // Whether the body, `arrived` bytes of it in so far, still keeps its pace now.
    bool keeps_pace(uint64_t arrived) {
        const Clock::time_point now = Clock::now();
        // The whole-body deadline is checked first and holds even during the grace.
        if (now >= deadline_) return false;
        if (now < grace_end_ || pace_.window_ms == 0) return true;
        const auto window = std::chrono::milliseconds(pace_.window_ms);
        // Windows run from the moment of each check, not on a fixed grid, so a late check
        // lengthens its window.
        if (!windows_started_) {  // the first window starts at the end of the grace
            windows_started_ = true;
            window_start_bytes_ = arrived;
            window_end_ = now + window;
        } else if (now >= window_end_) {
            // Only the bytes that arrived since the window opened count; a shortfall fails the
            // body.
            if (arrived - window_start_bytes_ < per_window_) return false;
            window_start_bytes_ = arrived;
            window_end_ = now + window;
        }
        return true;
    }

    // Milliseconds (at least 1) until the pace must be looked at again.
    uint64_t ms_to_next_check() const {
        Clock::time_point next = deadline_;
        if (Clock::now() < grace_end_) next = std::min(next, grace_end_);
        else if (windows_started_) next = std::min(next, window_end_);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return left < 1 ? 1 : static_cast<uint64_t>(left);
    }

private:
    BodyPace pace_;
    bool on_;
    Clock::time_point grace_end_{};
    Clock::time_point deadline_{};
    // Bytes each window must bring.
    uint64_t per_window_ = 0;
    bool windows_started_ = false;
    // Bytes that had arrived when the current window opened.
    uint64_t window_start_bytes_ = 0;
    Clock::time_point window_end_{};
};

// The socket's receive time-out in milliseconds (0 = none).
uint64_t receive_timeout_ms(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Waits until the stream has bytes to read, as long as the body keeps its pace and within the
// socket's receive time-out (which bounds each read); TimedOut when either runs out first.
Status wait_for_body_bytes(HttpStream& stream, BodyPacer& pacer, uint64_t arrived, uint64_t read_timeout_ms) {
    // Buffered bytes let read_some return at once without blocking.
    if (!pacer.on() || !stream.buffered().empty()) return {};
    const Clock::time_point read_end = Clock::now() + std::chrono::milliseconds(read_timeout_ms);
    for (;;) {
        // Pace is rechecked on every wakeup that brings no data, so a stalled peer fails at its
        // next check time.
        if (!pacer.keeps_pace(arrived)) return fail(EngineError::TimedOut);
        uint64_t wait_ms = pacer.ms_to_next_check();
        if (read_timeout_ms != 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_end - Clock::now()).count();
            if (left <= 0) return fail(EngineError::TimedOut);
            wait_ms = std::min(wait_ms, static_cast<uint64_t>(left));
        }
        if (wait_readable(stream.fd(), wait_ms)) return {};
    }
}

}  // namespace

Status read_body_growing(HttpRequest& req, BodyBuffer& out, BodyReservation* reservation) {
    // total is what is left of the Content-Length. For a chunked request body_left is 0, so
    // nothing is read and body_done stays false.
    const uint64_t total = req.body_left;
    // A body that cannot be read whole is of no use: its bytes go back at once, and the
    // connection closes after the reply (the rest of the body is never read).
    auto drop = [&](EngineError e) {
        out.reset();
        if (reservation != nullptr) reservation->release();
        req.keep_alive = false;
        return fail(e);
    };
    if (!out.allocate(total)) return drop(EngineError::OutOfMemory);
    BodyPacer pacer(req.body_pace, total);
    // The socket's receive time-out is read only when pacing is on, because only the pacer's waits
    // use it.
    const uint64_t read_timeout_ms = pacer.on() ? receive_timeout_ms(req.stream->fd()) : 0;
    uint64_t filled = 0;
    uint64_t charged = 0;
    while (filled < total) {
        // The reservation grows only once the bytes charged so far have all arrived. Example:
        // total 600 KiB with a 256 KiB step charges 256, then 512, then 600 KiB.
        if (filled == charged) {
            const uint64_t next = std::min(total, filled + kBodyChargeStep);
            if (reservation != nullptr && !reservation->grow_to(next, total)) return drop(EngineError::SystemResources);
            charged = next;
        }
        if (auto st = wait_for_body_bytes(*req.stream, pacer, filled, read_timeout_ms); !st) return drop(st.error());
        // Reads are capped at charged - filled, so the bytes held never exceed the charge.
        auto got = req.stream->read_some(out.data() + filled, static_cast<size_t>(charged - filled));
        if (!got) return drop(got.error());
        if (*got == 0) return drop(EngineError::EndOfStream);
        filled += *got;
        req.body_left -= *got;
        out.set_size(static_cast<size_t>(filled));
    }
    if (!req.chunked) req.body_done = true;
    return {};
}

// No reservation is charged, and the BodyBuffer's bytes are freed when it goes out of scope after
// the copy.
Status read_body_growing(HttpRequest& req, std::string& out) {
    out.clear();
    BodyBuffer body;
    if (auto st = read_body_growing(req, body); !st) return st;
    try {
        out.assign(body.view());
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return {};
}

bool is_json_media_type(std::string_view value) {
    constexpr std::string_view kJson = "application/json";
    // Example: "Application/JSON ; charset=utf-8" matches, because the trimmed rest starts with
    // ';', while "application/jsonx" fails on 'x'.
    if (value.size() < kJson.size() || !iequals(value.substr(0, kJson.size()), kJson)) return false;
    std::string_view rest = trim(value.substr(kJson.size()));
    return rest.empty() || rest.front() == ';';
}

bool is_loopback_origin(std::string_view value, uint16_t port) {
    constexpr std::string_view kScheme = "http://";
    if (!value.starts_with(kScheme)) return false;
    value.remove_prefix(kScheme.size());
    std::string_view host = value;
    std::string_view port_text;
    size_t colon = value.rfind(':');
    if (colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos) {
        host = value.substr(0, colon);
        port_text = value.substr(colon + 1);
    }
    if (host != "127.0.0.1" && !iequals(host, "localhost") && host != "[::1]") return false;
    // A trailing colon with no digits is refused instead of defaulting to 80.
    if (colon != std::string_view::npos && port_text.empty()) return false;
    uint64_t n = 80;
    // More than five digits is refused, and any value above 65535 can never equal a uint16_t port.
    if (!port_text.empty() && (port_text.size() > 5 || !parse_decimal(port_text, n))) return false;
    return n == port;
}

// Setting interim_sent stops answer_expectation from writing 100 Continue. Turning keep-alive off
// makes prepare_reply leave the body unread.
void refuse_body(HttpRequest& req) {
    req.keep_alive = false;
    req.interim_sent = true;  // the final reply answers the expectation
}

Status refuse_busy(HttpRequest& req, std::string_view body) {
    refuse_body(req);
    // The retry-after text is built once and shared by every later call.
    static const std::string retry_after = std::to_string(kBodyBudgetRetrySeconds);
    const HttpHeader headers[] = {{"content-type", "application/json"}, {"retry-after", retry_after}};
    return send_response(req, body, {.status = 503, .headers = headers});
}

Status refuse_slow_body(HttpRequest& req, std::string_view body) {
    refuse_body(req);
    return send_response(req, body, {.status = 408});
}

namespace {

// Returns the next line of a chunked body (without CR LF), consuming it from the stream.
Result<std::string> read_body_line(HttpStream& s) {
    for (;;) {
        std::string_view buf = s.buffered();
        size_t nl = buf.find('\n');
        if (nl != std::string_view::npos) {
            std::string line(buf.substr(0, nl));
            s.consume(nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // A line of 4096 buffered bytes without an LF is refused; this stays below the buffer
        // size, so fill never hits a full buffer here.
        if (buf.size() >= 4096) return fail(EngineError::ParseFailed);
        auto n = s.fill();
        if (!n) return fail(n.error());
        if (*n == 0) return fail(EngineError::EndOfStream);
    }
}

Status skip_bytes(HttpStream& s, uint64_t n) {
    // Bytes pass through an 8 KiB stack buffer; read_some drains what is buffered first.
    char scratch[8192];
    while (n > 0) {
        auto got = s.read_some(scratch, static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch)));
        if (!got) return fail(got.error());
        if (*got == 0) return fail(EngineError::EndOfStream);
        n -= *got;
    }
    return {};
}

}  // namespace

Status discard_body(HttpRequest& req) {
    if (req.body_done) return {};
    HttpStream& s = *req.stream;
    if (!req.chunked) {
        if (auto st = skip_bytes(s, req.body_left); !st) return st;
        req.body_left = 0;
        req.body_done = true;
        return {};
    }
    for (;;) {
        auto line = read_body_line(s);
        if (!line) return fail(line.error());
        std::string_view size_text = *line;
        // Chunk extensions after ';' are ignored.
        size_text = trim(size_text.substr(0, size_text.find(';')));
        // At most 15 hex digits keeps size within 60 bits, so size * 16 cannot overflow.
        if (size_text.empty() || size_text.size() > 15) return fail(EngineError::ParseFailed);
        uint64_t size = 0;
        for (char c : size_text) {
            int d = (c >= '0' && c <= '9') ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1;
            if (d < 0) return fail(EngineError::ParseFailed);
            size = size * 16 + static_cast<uint64_t>(d);
        }
        if (size == 0) break;
        if (auto st = skip_bytes(s, size); !st) return st;
        auto crlf = read_body_line(s);
        if (!crlf) return fail(crlf.error());
        // Each chunk's data must be followed by an empty line.
        if (!crlf->empty()) return fail(EngineError::ParseFailed);
    }
    for (;;) {  // trailer fields up to the empty line
        auto line = read_body_line(s);
        if (!line) return fail(line.error());
        if (line->empty()) break;
    }
    req.body_done = true;
    return {};
}

// ---------------------------------------------------------------- replies

Status answer_expectation(HttpRequest& req) {
    // Answered at most once per request, and the comparison is exact and case-sensitive.
    if (!req.expect || req.interim_sent) return {};
    if (*req.expect != "100-continue") return fail(EngineError::HttpExpectationFailed);
    req.interim_sent = true;
    return req.stream->write("HTTP/1.1 100 Continue\r\n\r\n");
}

Result<bool> prepare_reply(HttpRequest& req) {
    if (auto s = answer_expectation(req); !s) return fail(s.error());
    // When the connection is closing, the unread body is left in the socket instead of being read.
    if (req.keep_alive && !req.body_done) {
        // The interim reply must reach the client before it sends the body we wait for.
        if (auto s = req.stream->flush(); !s) return fail(s.error());
        // A failed discard does not fail the reply; it only makes the connection close after it.
        if (!discard_body(req)) req.keep_alive = false;
    }
    return req.keep_alive;
}

// Codes not listed get "Unknown".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

Status send_response(HttpRequest& req, std::string_view body, const ResponseOptions& options) {
    auto keep = prepare_reply(req);
    if (!keep) return fail(keep.error());
    // The option can only turn keep-alive off, never back on.
    if (!options.keep_alive) req.keep_alive = false;
    req.replied = true;
    HttpStream& s = *req.stream;
    char status_line[64];
    std::string_view phrase = reason_phrase(options.status);
    // The longest phrase listed has 22 characters, so even a ten-digit status fits in 64 bytes.
    int n = std::snprintf(status_line, sizeof status_line, "HTTP/1.1 %d %.*s\r\n", options.status,
                          static_cast<int>(phrase.size()), phrase.data());
    if (auto st = s.write({status_line, static_cast<size_t>(n)}); !st) return st;
    if (!req.keep_alive)
        if (auto st = s.write("connection: close\r\n"); !st) return st;
    char length_line[48];
    n = std::snprintf(length_line, sizeof length_line, "content-length: %zu\r\n", body.size());
    if (auto st = s.write({length_line, static_cast<size_t>(n)}); !st) return st;
    for (const HttpHeader& h : options.headers) {
        if (auto st = s.write(h.name); !st) return st;
        if (auto st = s.write(": "); !st) return st;
        if (auto st = s.write(h.value); !st) return st;
        if (auto st = s.write("\r\n"); !st) return st;
    }
    if (auto st = s.write("\r\n"); !st) return st;
    // A HEAD reply still carries the content-length of the body it leaves out.
    if (req.method != HttpMethod::Head)
        if (auto st = s.write(body); !st) return st;
    // All the pieces go out with this single flush unless a large body was sent past the buffer.
    return s.flush();
}

Status send_json_error(HttpRequest& req, int status, std::string_view message) {
    std::string body = "{\"error\":{\"message\":";
    append_json_string(body, message);
    body += "}}";
    return send_response(req, body, {.status = status});
}

}  // namespace orvo
