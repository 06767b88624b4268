#include "speech_test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orvo::speech::test {

namespace fs = std::filesystem;

// The program path always comes first in argv, ahead of the caller's arguments; env_set and cwd go
// to the runner unchanged.
ProcessOutcome run_speech(const std::vector<std::string>& args, const std::vector<std::string>& env_set,
                          const std::string& cwd) {
    RunSpec spec;
    spec.argv.push_back(speech_binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = env_set;
    spec.cwd = cwd;
    return orvo::test::run_process(spec);
}

// Compares each logged entry's "call" member with name and keeps the matches in log order.
std::vector<nlohmann::json> StubRun::named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : calls)
        if (c["call"] == name) out.push_back(c);
    return out;
}

StubRun run_stub_speech(const std::vector<std::string>& args, const nlohmann::json& script,
                        const std::vector<std::string>& env_set) {
    // The temporary directory exists only for the length of this call, so everything needed from
    // the log is parsed out before returning.
    TempDir dir;
    RunSpec spec;
    spec.argv.push_back(stub_speech_binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = env_set;
    // The whole script travels as compact JSON text in one environment variable.
    spec.env_set.push_back("ORVO_SHERPA_STUB=" + script.dump());
    spec.env_set.push_back("ORVO_SHERPA_STUB_LOG=" + dir.file("calls.jsonl"));
    StubRun run;
    run.outcome = orvo::test::run_process(spec);
    // A run that logged nothing leaves no file; read_file then gives an empty string and calls
    // stays empty. Any line present must be valid JSON or parse throws.
    std::istringstream log(read_file(dir.file("calls.jsonl")));
    for (std::string line; std::getline(log, line);) run.calls.push_back(nlohmann::json::parse(line));
    return run;
}

void write_file(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << contents;
    // An ASSERT in a void helper records a fatal failure and returns from this helper only; the
    // calling test goes on.
    ASSERT_TRUE(f.good()) << path;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_float_wav(const std::string& path, const std::vector<float>& samples, int sample_rate) {
    std::string bytes;
    auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    // Four bytes per float sample. 1,000 samples give a 4,000-byte data chunk and a RIFF size of
    // 4,036, where 36 counts "WAVE", the 24-byte fmt chunk and the data chunk's 8-byte header.
    const uint32_t data = static_cast<uint32_t>(samples.size() * 4);
    bytes += "RIFF";
    u32(36 + data);
    bytes += "WAVEfmt ";
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(static_cast<uint32_t>(sample_rate));
    // Byte rate and block align follow from one channel of 4-byte samples: at 16,000 Hz that is
    // 64,000 bytes per second.
    u32(static_cast<uint32_t>(sample_rate) * 4);
    u16(4);
    u16(32);
    bytes += "data";
    u32(data);
    bytes.append(reinterpret_cast<const char*>(samples.data()), data);
    write_file(path, bytes);
}

std::string sha256_hex(const std::string& bytes) {
    TempDir dir;
    write_file(dir.file("data"), bytes);
    RunSpec spec;
    spec.argv = {"/usr/bin/sha256sum", dir.file("data")};
    ProcessOutcome r = orvo::test::run_process(spec);
    // sha256sum prints the digest followed by the file name, so the first 64 characters are the
    // hex digest.
    return r.out.substr(0, 64);
}

nlohmann::json write_pack(const std::string& directory, const PackSpec& spec) {
    nlohmann::json manifest = {{"schema_version", 1}, {"id", spec.id}, {"type", spec.type}};
    manifest["files"] = spec.roles;
    if (spec.with_checksums) {
        nlohmann::json sums = nlohmann::json::object();
        // Checksums are taken over contents, keyed by relative path, whether or not roles names
        // that path.
        for (const auto& [path, bytes] : spec.contents) sums[path] = sha256_hex(bytes);
        manifest["checksums"] = sums;
    }
    // extra is merged last, so a key such as "id" or "checksums" given there replaces the value
    // set above.
    for (const auto& [key, value] : spec.extra.items()) manifest[key] = value;
    fs::create_directories(directory);
    for (const auto& [path, bytes] : spec.contents) write_file(directory + "/" + path, bytes);
    write_file(directory + "/pack.json", manifest.dump(2));
    return manifest;
}

std::vector<std::string> download_leftovers(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing directory into an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".download-")) names.push_back(name);
    }
    return names;
}

}  // namespace orvo::speech::test
