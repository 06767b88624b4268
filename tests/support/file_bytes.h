#pragma once
// Small file helpers for tests: a file's whole contents and its permission bits.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvo::test {

// The whole file, or "" when it cannot be opened or read (a /proc entry of a process that ends
// while it is read fails with ESRCH, which the stream reports by throwing).
inline std::string read_all(const std::filesystem::path& p) {
    try {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The permission bits of `p` (07777 mask), or 0xFFFF when it does not exist.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

}  // namespace orvo::test
