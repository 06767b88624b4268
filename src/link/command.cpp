/*
 * Dispatches the `orvo link` subcommands: `pair` prints a fresh pairing code, `worker` opens a
 * model and serves connections on a listening address, and `status` connects to a worker, sends
 * one status query and prints the reply. Each subcommand parses its own words, then resolves the
 * pairing key from --key, --key-file or the environment through resolve_link_key. It wipes its
 * copy of the key once the worker or connection has taken it. Errors the user must act on go
 * through `refuse`, which writes the message, flushes both writers and ends the process, so those
 * paths never return to the caller.
 */
#include "link/command.h"

#include <optional>
#include <string>

#include "common/numbers.h"
#include "link/channel.h"
#include "link/pairing.h"
#include "link/worker.h"

namespace orvo {

// Printed for a bare `orvo link`, and through refuse with status 2 after an unknown subcommand.
const std::string_view kLinkHelpText =
    "orvo link: run one model across machines you own (end-to-end encrypted, no third party)\n"
    "\n"
    "  On the helper machine (it needs the same GGUF file):\n"
    "    orvo link worker MODEL.gguf [--listen ADDR:PORT] [--key-file FILE] [-t THREADS]\n"
    "      prints a one-time pairing code unless a key is given; nothing listens until you run this\n"
    "  On the main machine:\n"
    "    orvo run MODEL.gguf --link ADDR:PORT[,ADDR:PORT] --link-key-file FILE -p \"...\"\n"
    "    orvo serve MODEL.gguf --link ADDR:PORT --link-key-file FILE\n"
    "      --link-layers K[,K2]   layers kept on this machine (and boundaries between helpers); default: even split\n"
    "      --link-fp16            send activations in half precision (half the traffic; not bit-identical)\n"
    "      the key may also come from ORVO_LINK_KEY; keep it out of command lines (--key CODE,\n"
    "      --link-key CODE), which other users of a machine can read\n"
    "  Other:\n"
    "    orvo link pair           make a pairing code\n"
    "    orvo link status ADDR:PORT --key-file FILE      ask a worker what it is serving\n"
    "  For use over the internet, tunnel the port yourself (ssh -L, Tailscale, WireGuard); the channel is encrypted\n"
    "  either way, and a peer without the pairing code is rejected.\n";

namespace {

// Loopback by default, so a worker started without --listen is reachable only from this machine;
// the banner's network note tests for the same 127. prefix.
constexpr std::string_view kDefaultListen = "127.0.0.1:11900";
// A status query waits this long for its answer (a worker serving a coordinator answers only
// when that session has ended).
constexpr uint64_t kStatusReplyMs = 30000;

// Prints a refusal and ends the process with `status`.
[[noreturn]] void refuse(Writer& to, Writer& other, std::string_view text, int status) {
    (void)to.write(text);
    (void)other.flush();
    (void)to.flush();
    // `other` is flushed as well, so output written earlier on the other writer is pushed out
    // before the process ends.
    exit_process(status);
}

// Trailing slashes are dropped (a lone "/" is kept) before taking the text after the last slash;
// e.g. "models/a.gguf/" gives "a.gguf", and a path with no slash comes back whole.
std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Makes a new code on every call; the printed instructions point to a key file or ORVO_LINK_KEY
// rather than a command-line flag.
Status pair_command(Writer& out) {
    const std::string code = make_pairing_code();
    return out.write(
        "Pairing code: " + code +
        "\n\nKeep it secret: it admits a machine to your workers. Save it on both machines in a file only you can\n"
        "read (for example pairing.key, mode 600) or put it in ORVO_LINK_KEY; never on a command line.\n"
        "On the helper machine:\n"
        "  orvo link worker MODEL.gguf --listen 0.0.0.0:11900 --key-file pairing.key\n"
        "On this machine:\n"
        "  orvo run MODEL.gguf --link HELPER_IP:11900 --link-key-file pairing.key -p \"...\"\n");
}

// Options may come in any order. A value option given last with no value falls through to the
// unknown-option refusal, and any bare word becomes the model path, so the last bare word wins.
Status worker_command(IoContext& io, const EnvMap& env, std::span<const std::string_view> words, Writer& out,
                      Writer& err) {
    std::string_view listen = kDefaultListen;
    std::optional<std::string_view> key_text, key_file, model;
    uint64_t threads = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        const bool has_value = i + 1 < words.size();
        if (w == "--listen" && has_value) {
            listen = words[++i];
        } else if (w == "--key" && has_value) {
            key_text = words[++i];
        } else if (w == "--key-file" && has_value) {
            key_file = words[++i];
        } else if ((w == "-t" || w == "--threads") && has_value) {
            // A non-numeric or overflowing count is returned as an error instead of being refused,
            // so the caller decides how to report it.
            auto n = parse_uint(words[++i]);
            if (!n) return fail(n.error());
            threads = *n;
        } else if (w == "--no-pack") {
        } else if (!w.empty() && w.front() == '-') {
            refuse(err, out, "unknown option: " + std::string(w) + "\n", 2);
        } else {
            model = w;
        }
    }
    if (!model) refuse(err, out, "usage: orvo link worker MODEL.gguf [--listen ADDR:PORT] [--key-file FILE]\n", 2);

    // An empty optional here means no key was supplied, and a one-time code is made for this run
    // below.
    auto resolved = resolve_link_key(io, env, key_text, key_file);
    // File problems other than a badly formed code get a message naming the file; a bad code from
    // any source gets the generic message on the next line.
    if (!resolved && resolved.error() != EngineError::BadCode && key_file)
        refuse(err, out, link_key_file_message(*key_file, resolved.error()) + "\n", 1);
    if (!resolved) refuse(err, out, "the pairing key is not valid (it is 26 letters and digits, from `orvo link pair`)\n", 1);
    std::string one_time_code;
    PairingKey key{};
    if (resolved->has_value()) {
        key = **resolved;
    } else {
        one_time_code = make_pairing_code();
        // The code was just made by make_pairing_code, and its parse result is used directly.
        key = *parse_pairing_key(one_time_code);
    }
    const uint64_t delay = link_delay_from_env(env);
    const std::string path(*model);
    auto worker = link_worker_open(io, path, key, delay, threads, &out);
    // The key is wiped right after the open call, whether or not opening succeeded, so this copy
    // does not outlive its use.
    wipe_secret(key);
    if (!worker) refuse(err, out, "cannot open " + path + ": " + std::string(error_name(worker.error())) + "\n", 1);

    std::string banner = "orvo link worker for " + last_component(path) + "\nlistening on " + std::string(listen) + "\n";
    if (!one_time_code.empty())
        banner += "pairing code (one time, for this run): " + one_time_code +
                  "\non the main machine: put the code in ORVO_LINK_KEY (or a file for --link-key-file), then:\n"
                  "  orvo run MODEL --link " + std::string(listen) + " -p \"...\"\n";
    if (!listen.starts_with("127.") && !listen.starts_with("[::1]"))
        banner += "note: this port is reachable from your network; only a peer holding the pairing code is accepted\n";
    // The banner is flushed before listening so the one-time code is visible while the accept loop
    // blocks.
    if (auto s = out.write(banner); !s) return s;
    if (auto s = out.flush(); !s) return s;

    // Listening starts only after the model opened and the banner was printed, so a model that
    // cannot be opened never leaves a port open.
    auto listener = link_worker_listen(std::string(listen));
    if (!listener) refuse(err, out, "worker stopped: " + std::string(error_name(listener.error())) + "\n", 1);
    // The released worker is never freed; it stays alive for the accept loop until the process
    // ends.
    LinkWorker* w = worker->release();  // lives until the process ends
    link_worker_accept_loop(*w, *listener);
    return {};
}

// Any word that is not --key or --key-file with a value is taken as the address, so the last such
// word wins. Unlike worker, an unknown option is not refused here.
Status status_command(IoContext& io, const EnvMap& env, std::span<const std::string_view> words, Writer& out,
                      Writer& err) {
    std::optional<std::string_view> key_text, key_file, address;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--key" && i + 1 < words.size()) key_text = words[++i];
        else if (words[i] == "--key-file" && i + 1 < words.size()) key_file = words[++i];
        else address = words[i];
    }
    if (!address) refuse(err, out, "usage: orvo link status ADDR:PORT --key-file FILE\n", 2);
    auto resolved = resolve_link_key(io, env, key_text, key_file);
    if (!resolved && resolved.error() != EngineError::BadCode && key_file)
        refuse(err, out, link_key_file_message(*key_file, resolved.error()) + "\n", 1);
    if (!resolved) refuse(err, out, "the pairing key is not valid\n", 1);
    // Unlike worker, status cannot make a code of its own: it must present the one the worker
    // already holds.
    if (!resolved->has_value()) refuse(err, out, "needs --key-file FILE or ORVO_LINK_KEY (or --key CODE)\n", 1);
    PairingKey key = **resolved;
    auto conn = link_connect(*address, key, 0);
    wipe_secret(key);
    const std::string addr(*address);
    if (!conn) refuse(err, out, "cannot reach " + addr + ": " + std::string(error_name(conn.error())) + "\n", 1);
    LinkConnection& c = **conn;
    // Both limits are raised to 30 s because a worker serving a coordinator answers the query only
    // after that session ends.
    c.idle_timeout_ms = kStatusReplyMs;
    c.transfer_timeout_ms = kStatusReplyMs;
    // Starts as BadFrame, so a reply of any other type, or a status_reply shorter than 8 bytes, is
    // reported as BadFrame.
    EngineError e = EngineError::BadFrame;
    std::string text;
    if (auto s = c.send(LinkMessageType::status_query); !s) {
        e = s.error();
    } else if (auto m = c.recv(); !m) {
        // Any receive failure other than a timeout is reported as PeerRejected, matching the
        // wrong-pairing-code hint printed below.
        e = m.error() == EngineError::TimedOut ? EngineError::TimedOut : EngineError::PeerRejected;
    } else if (m->type == LinkMessageType::refusal) {
        e = EngineError::PeerError;
    } else if (m->type == LinkMessageType::status_reply && m->payload.size() >= 8) {
        // The text starts after the first 8 bytes and is capped at kLinkStatusTextMax; e.g. a
        // 40-byte payload gives 32 bytes of text when the cap is larger.
        const auto t = m->payload.subspan(8, std::min<size_t>(m->payload.size() - 8, kLinkStatusTextMax));
        text.assign(reinterpret_cast<const char*>(t.data()), t.size());
        (void)c.send(LinkMessageType::end);
        conn->reset();
        return out.write(addr + ": worker is up\n  " + text + "\n");
    }
    conn->reset();
    refuse(err, out, addr + " did not answer: " + std::string(error_name(e)) + " (wrong pairing code?)\n", 1);
}

}  // namespace

// The first word picks the subcommand and the rest are passed on. No words prints the help and
// returns normally; an unknown word prints an error line plus the help and exits with status 2.
Status link_command(IoContext& io, const EnvMap& env, std::span<const std::string_view> words, Writer& out,
                    Writer& err) {
    if (words.empty()) return out.write(kLinkHelpText);
    const std::string_view word = words[0];
    const auto rest = words.subspan(1);
    if (word == "pair") return pair_command(out);
    if (word == "worker") return worker_command(io, env, rest, out, err);
    if (word == "status") return status_command(io, env, rest, out, err);
    (void)err.write("unknown link command: " + std::string(word) + "\n");
    refuse(err, out, kLinkHelpText, 2);
}

}  // namespace orvo
