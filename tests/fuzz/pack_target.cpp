// pack.json, read as the speech commands open a pack and as the download check verifies one.
// The manifest is written into a pack directory that holds two small files, so the paths it
// names can resolve. Refusals are exceptions.

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "packs.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

// Removed when the program ends.
struct PackDir {
    std::filesystem::path path;
    ~PackDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path& pack_dir() {
    static const PackDir dir{[] {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::filesystem::path d = std::filesystem::path(base) / ("orvo-fuzz-pack-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d / "sub");
        std::ofstream(d / "model.onnx") << "weights";
        std::ofstream(d / "sub" / "tokens.txt") << "a 1\nb 2\n";
        return d;
    }()};
    return dir.path;
}

}  // namespace

int pack_manifest(const uint8_t* data, size_t size) {
    const std::filesystem::path& dir = pack_dir();
    {
        std::ofstream out(dir / "pack.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) __builtin_trap();
    }
    for (const char* type : {"speech-recognition", "speech-synthesis"}) {
        try {
            speech::ModelPack pack = speech::open_pack(dir.string(), "/nonexistent", type);
            for (const auto& [role, path] : pack.files)
                if (path.string().rfind(dir.string(), 0) != 0) __builtin_trap();  // never outside the pack
        } catch (const std::exception&) {
        }
    }
    try {
        speech::verify_pack(dir);
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace orvo::fuzz
