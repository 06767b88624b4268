/*
 * Locates model packs, opens them for a command and checks their files against the manifest's
 * digests. open_pack resolves the directory, parses pack.json through read_file_limited and checks
 * schema and type. It then maps each role to a file that must be a regular file under the pack.
 * verify_pack instead walks the checksums, hashing each file with sha256_file through OpenSSL's
 * EVP interface and comparing hex strings. Both reject absolute paths and paths with a ..
 * component before joining them to the directory.
 */
#include "packs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "output.h"

namespace orvo::speech {

namespace {

// True when anything exists at the path, a dangling symbolic link included, since the link itself
// is examined and not its target.
bool has_entry(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

struct DigestContext {
    // EVP_MD_CTX_new can return null; sha256_file checks ctx before use.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

fs::path default_models_dir() {
    const char* home = std::getenv("HOME");
    if (!home) throw std::runtime_error("HOME is not set");
    return fs::path(home) / ".orvo/models";
}

fs::path models_dir_option(const std::string& models_dir_value, bool given) {
    fs::path fallback = default_models_dir();
    return given ? fs::path(models_dir_value) : fallback;
}

fs::path pack_directory(const std::string& model, const fs::path& models_dir) {
    // A model word is tried as a directory path first: model tts-en, with tts-en/pack.json in the
    // working directory, opens that directory and not models_dir/tts-en.
    if (has_entry(fs::path(model) / "pack.json")) return fs::path(model);
    return models_dir / model;
}

json read_manifest(const fs::path& directory) {
    return json::parse(read_file_limited((directory / "pack.json").string(), kManifestLimit));
}

bool is_safe_relative_path(const std::string& path) {
    if (path.empty()) return false;
    fs::path p(path);
    // A leading slash gives a root directory, and a drive-style prefix gives a root name; /etc/x
    // fails while a/./b passes.
    if (p.has_root_directory() || p.has_root_name()) return false;
    // Only a whole .. component fails; a name such as ..x is allowed.
    for (const fs::path& part : p)
        if (part == "..") return false;
    return true;
}

ModelPack open_pack(const std::string& model, const fs::path& models_dir, std::string_view expected_type) {
    ModelPack pack;
    pack.directory = pack_directory(model, models_dir);
    if (!has_entry(pack.directory / "pack.json"))
        throw std::invalid_argument("Model pack not found: " + model + ". Use orvo models download " + model +
                                    " or supply --model DIRECTORY.");
    pack.manifest = read_manifest(pack.directory);
    const json& m = pack.manifest;
    // value() supplies the defaults when a key is absent, so a manifest without schema_version or
    // type fails here; a value of another JSON type, such as "1" as a string, also compares
    // unequal.
    if (m.value("schema_version", json(0)) != 1 || m.value("type", json("")) != expected_type)
        throw std::invalid_argument("Model pack has the wrong type or schema");
    // at and get throw the JSON library's errors when files is missing or not an object, and
    // get_ref throws when an entry is not a string.
    for (const auto& [role, value] : m.at("files").get<json::object_t>()) {
        const std::string& relative = value.get_ref<const std::string&>();
        if (!is_safe_relative_path(relative)) throw std::invalid_argument("Invalid model pack path");
        fs::path joined = pack.directory / relative;
        std::error_code ec;
        // is_regular_file follows symbolic links, so a link to a regular file passes; the
        // error-code overload returns false instead of throwing on an unreadable path.
        if (!fs::is_regular_file(joined, ec)) throw std::invalid_argument("Missing model pack file: " + joined.string());
        pack.files.emplace(role, std::move(joined));
    }
    return pack;
}

void verify_pack(const fs::path& directory) {
    const json manifest = read_manifest(directory);
    if (manifest.value("schema_version", json(0)) != 1 || !manifest.contains("checksums"))
        throw std::invalid_argument("Model pack has no supported checksum manifest");
    const json::object_t checksums = manifest.at("checksums").get<json::object_t>();
    // A file the pack uses but lists no digest for would go unchecked: such a pack is not verified.
    if (manifest.contains("files")) {
        for (const auto& [role, value] : manifest.at("files").get<json::object_t>()) {
            const std::string& relative = value.get_ref<const std::string&>();
            bool listed = checksums.contains(relative);
            for (const auto& [key, digest] : checksums)
                listed = listed || fs::path(key).lexically_normal() == fs::path(relative).lexically_normal();
            if (!listed) throw std::invalid_argument("Model pack has no checksum for: " + relative);
        }
    }
    for (const auto& [relative, digest] : checksums) {
        if (!is_safe_relative_path(relative)) throw std::invalid_argument("Invalid checksum path");
        const std::string& want = digest.get_ref<const std::string&>();
        // The comparison is of exact strings, so an upper-case digest in the manifest never
        // matches the lower-case hex produced here.
        if (sha256_file(directory / relative) != want)
            throw std::runtime_error("Model checksum mismatch: " + relative);
    }
}

std::string sha256_file(const fs::path& path) {
    // Not blocking on open: a FIFO with no writer would otherwise hold the command forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot read file for checksum");
    // closer releases the descriptor on every throw below.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    // Only a regular file has a size to stop at; a device such as /dev/zero never ends.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("Cannot read file for checksum");
    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Checksum read failed");
    std::vector<unsigned char> buffer(65536);
    // Never more than the size at open, even if the file grows meanwhile.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
        ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Checksum read failed");
        }
        if (n == 0) break;
        left -= static_cast<uint64_t>(n);
        if (EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<size_t>(n)) != 1)
            throw std::runtime_error("Checksum read failed");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx, out, &length) != 1) throw std::runtime_error("Checksum read failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first, e.g. 0x3c gives "3c".
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

}  // namespace orvo::speech
