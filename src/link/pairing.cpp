/*
 * Converts 16-byte pairing keys to and from their base32 code, picks a coordinator's key from its
 * three sources in a fixed order, reads the emulated link delay from the environment, and formats
 * the key messages.
 */
#include "link/pairing.h"

#include <cmath>
#include <string>

#include "common/numbers.h"
#include "link/crypto.h"

namespace orvo {

namespace {
// A symbol's position in this string is its 5-bit value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Only the first 128 bytes of a key file count; a file above 64 KiB is no key file at all and is
// refused unread.
constexpr size_t kKeyBytesRead = 128;
constexpr uint64_t kKeyFileLimit = 64 * 1024;
}

std::string encode_pairing_code(const PairingKey& key) {
    std::string code;
    code.reserve(30);
    uint32_t acc = 0;
    unsigned bits = 0, symbols = 0;
    auto emit = [&](uint32_t v) {
        // Dashes go before symbols 6, 11, 16 and 21, giving groups of 6-5-5-5-5; 26 symbols and
        // four dashes make 30 characters.
        if (symbols == 6 || (symbols > 6 && (symbols - 6) % 5 == 0)) code.push_back('-');
        code.push_back(kAlphabet[v & 31u]);
        ++symbols;
    };
    for (uint8_t b : key) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            emit(acc >> (bits - 5));
            bits -= 5;
        }
        acc &= (1u << bits) - 1;
    }
    emit(acc << (5 - bits));  // the last 3 bits and two zero bits
    return code;
}

std::string make_pairing_code() {
    PairingKey key{};
    random_bytes(key);
    std::string code = encode_pairing_code(key);
    // The random bytes are wiped; the returned code alone holds the key.
    wipe_secret(key);
    return code;
}

Result<PairingKey> parse_pairing_key(std::string_view text) {
    uint8_t symbols[64];
    size_t count = 0;
    for (char raw : text) {
        char ch = raw;
        if (ch == ' ' || ch == '-') continue;
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        const size_t v = kAlphabet.find(ch);
        // The count check comes before the write, so more than 64 symbols fail instead of
        // overrunning `symbols`; '0', '1', '8', '9' and '=' are outside the alphabet and fail too.
        if (v == std::string_view::npos || count == 64) return fail(EngineError::BadCode);
        symbols[count++] = static_cast<uint8_t>(v);
    }
    if (count != 26) return fail(EngineError::BadCode);
    PairingKey key{};
    uint32_t acc = 0;
    unsigned bits = 0;
    size_t out = 0;
    // Each step adds 5 bits to at most 7 left over, so at most one byte is due per step; the 16
    // bytes take 128 of the 130 bits, and the last two stay in acc unused.
    for (size_t i = 0; i < count; ++i) {
        acc = (acc << 5) | symbols[i];
        bits += 5;
        if (bits >= 8 && out < key.size()) {
            key[out++] = static_cast<uint8_t>(acc >> (bits - 8));
            bits -= 8;
        }
        acc &= (1u << bits) - 1;
    }
    return key;
}

Result<std::optional<PairingKey>> resolve_link_key(const IoContext& io, const EnvMap& env,
                                                   std::optional<std::string_view> key_text,
                                                   std::optional<std::string_view> key_file) {
    // Sources are tried as text, file, environment; an invalid code in the first one present is an
    // error, with no fall-through to the next.
    if (key_text) {
        auto k = parse_pairing_key(*key_text);
        if (!k) return fail(k.error());
        return std::optional<PairingKey>(*k);
    }
    if (key_file) {
        // Read as the engine's other small files are: regular files only, opened without
        // waiting, so a FIFO or a device is refused at once (NotAFile) instead of blocking.
        auto bytes = io.read_regular_file(std::string(*key_file), kKeyFileLimit);
        if (!bytes) return fail(bytes.error());
        const std::string_view held = as_text(*bytes);
        std::string_view t = held.substr(0, kKeyBytesRead);
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!t.empty() && blank(t.front())) t.remove_prefix(1);
        while (!t.empty() && blank(t.back())) t.remove_suffix(1);
        auto k = parse_pairing_key(t);
        // Wiped before either return, so the code's text leaves the buffer on failure too.
        wipe_secret(*bytes);  // the code's text is the key
        if (!k) return fail(k.error());
        return std::optional<PairingKey>(*k);
    }
    if (const std::string* v = env.get("ORVO_LINK_KEY")) {
        auto k = parse_pairing_key(*v);
        if (!k) return fail(k.error());
        return std::optional<PairingKey>(*k);
    }
    return std::optional<PairingKey>();
}

uint64_t link_delay_from_env(const EnvMap& env) {
    const std::string* v = env.get("ORVO_LINK_DELAY_MS");
    if (v == nullptr) return 0;
    auto ms = parse_float(*v);
    // !(ms > 0) turns away zero, negatives and NaN; isfinite turns away the infinities.
    if (!ms || !(*ms > 0) || !std::isfinite(*ms)) return 0;
    const double ns = *ms * 1e6;
    // Capped before the cast, since converting a double at or above 2^64 to uint64_t is undefined;
    // "2.5" gives 2500000 ns.
    if (ns >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(ns);
}

Status print_link_key_missing(Writer& w) {
    return w.write("error: --link needs the pairing key: --link-key CODE, --link-key-file FILE or ORVO_LINK_KEY\n");
}

std::string link_key_file_message(std::string_view path, EngineError e) {
    return "cannot read the key file " + std::string(path) + ": " + std::string(error_name(e));
}

Status print_link_key_invalid(Writer& w) {
    return w.write("error: the pairing key is not valid (26 letters and digits from `orvo link pair`)\n");
}

}  // namespace orvo
