#pragma once
// Model packs: a directory with the model files and a manifest, pack.json, that names the
// files by role and lists a SHA-256 digest for each file.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo::speech {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr uint64_t kManifestLimit = 4194304;

struct ModelPack {
    fs::path directory;                  // the pack directory
    std::map<std::string, fs::path> files;  // role -> directory / relative path (a regular file)
    json manifest;                       // the parsed pack.json
};

// $HOME/.orvo/models. Throws std::runtime_error "HOME is not set".
fs::path default_models_dir();

// --models-dir when given, else default_models_dir (worked out first, so an unset HOME fails
// even when --models-dir is given).
fs::path models_dir_option(const std::string& models_dir_value, bool given);

// The pack directory named by `model`: `model` itself when it holds an entry pack.json, else
// models_dir / model.
fs::path pack_directory(const std::string& model, const fs::path& models_dir);

// Reads and parses dir/pack.json (4 MiB limit, strict JSON).
json read_manifest(const fs::path& directory);

// Opens the pack for a command. Throws std::invalid_argument for a missing pack, a wrong type
// or schema, a file path leaving the pack, a missing file; the JSON library's errors for a
// malformed manifest.
ModelPack open_pack(const std::string& model, const fs::path& models_dir, std::string_view expected_type);

// Checks every file the manifest names against its digest. Throws std::invalid_argument when
// the manifest lists no digests ("Model pack has no supported checksum manifest"), a file
// named in "files" has none ("Model pack has no checksum for: <path>"), or a listed path leaves
// the pack; std::runtime_error "Model checksum mismatch: <path>" on a wrong digest.
void verify_pack(const fs::path& directory);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read up to the size the file
// had when opened. Only a regular file is read (opened without blocking, so a FIFO or a device
// is refused at once). Throws std::runtime_error "Cannot read file for checksum" (missing,
// unreadable or not a regular file) or "Checksum read failed".
std::string sha256_file(const fs::path& path);

// True for a non-empty relative path without a ".." component.
bool is_safe_relative_path(const std::string& path);

}  // namespace orvo::speech
