// Model packs: opening, verification, the models command and the download pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "models.h"
#include "options.h"
#include "packs.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PackSpec;
using test::run_speech;
using test::TempDir;

// A pack with three roles, one of them in the subfolder data/, and the bytes of each file; tests
// copy it and change the id, the manifest or the contents.
PackSpec recognition_pack() {
    PackSpec spec;
    spec.id = "whisper-base-en";
    spec.roles = {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"tokens", "data/tokens.txt"}};
    spec.contents = {{"encoder.onnx", "encoder bytes"}, {"decoder.onnx", "decoder bytes"}, {"data/tokens.txt", "a 0\n"}};
    return spec;
}

// Runs f and returns the invalid_argument message; any other standard exception comes back
// prefixed with "other: " so the comparison fails and shows it, and a run that throws nothing
// returns an empty string.
template <typename F>
std::string invalid_argument_text(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

TEST(Packs, OpenPack) {
    TempDir dir;
    const std::string models = dir.file("models");
    test::write_pack(models + "/whisper-base-en", recognition_pack());

    // A bare name opens the pack of that name in the models directory ...
    ModelPack pack = open_pack("whisper-base-en", models, "speech-recognition");
    // Role paths from the manifest are joined under the pack directory, so tokens resolves into
    // the data subfolder.
    EXPECT_EQ(pack.directory, fs::path(models) / "whisper-base-en");
    EXPECT_EQ(pack.files.at("tokens"), fs::path(models) / "whisper-base-en" / "data/tokens.txt");
    EXPECT_EQ(pack.manifest["id"], "whisper-base-en");
    // ... and a directory holding pack.json is the pack itself.
    EXPECT_EQ(open_pack(models + "/whisper-base-en", dir.file("elsewhere"), "speech-recognition").directory,
              fs::path(models + "/whisper-base-en"));

    struct Case {
        std::string name;
        json extra;         // manifest members replaced
        std::string error;  // the refusal (invalid argument)
    };
    // One folder, bad, is rewritten for every case and opened by its bare name from the models
    // folder.
    const std::string bad = models + "/bad";
    // Type and schema must match exactly, the schema as the number 1; a path that steps to a
    // parent, is rooted or is empty is refused as a path, while a path that is missing or names a
    // folder is reported with its full location.
    const Case cases[] = {
        {"wrong type", {{"type", "speech-synthesis"}}, "Model pack has the wrong type or schema"},
        {"no type", {{"type", nullptr}}, "Model pack has the wrong type or schema"},
        {"schema 2", {{"schema_version", 2}}, "Model pack has the wrong type or schema"},
        {"schema as text", {{"schema_version", "1"}}, "Model pack has the wrong type or schema"},
        {"parent step", {{"files", {{"encoder", "../encoder.onnx"}}}}, "Invalid model pack path"},
        {"inner parent step", {{"files", {{"encoder", "data/../../x"}}}}, "Invalid model pack path"},
        {"rooted", {{"files", {{"encoder", "/etc/passwd"}}}}, "Invalid model pack path"},
        {"empty", {{"files", {{"encoder", ""}}}}, "Invalid model pack path"},
        {"missing file", {{"files", {{"encoder", "gone.onnx"}}}}, "Missing model pack file: " + bad + "/gone.onnx"},
        {"a directory", {{"files", {{"encoder", "data"}}}}, "Missing model pack file: " + bad + "/data"},
    };
    for (const Case& c : cases) {
        // Clears the previous case so no file from it survives into the next manifest.
        fs::remove_all(bad);
        PackSpec spec = recognition_pack();
        spec.extra = c.extra;
        json manifest = test::write_pack(bad, spec);
        // The case asks for no type member at all, so the key is erased from the returned manifest
        // and pack.json is written again without it.
        if (c.extra.contains("type") && c.extra["type"].is_null()) {
            manifest.erase("type");
            test::write_file(bad + "/pack.json", manifest.dump());
        }
        EXPECT_EQ(invalid_argument_text([&] { open_pack("bad", models, "speech-recognition"); }), c.error) << c.name;
    }

    // A name that matches no pack gets advice to download it or to pass a directory.
    EXPECT_EQ(invalid_argument_text([&] { open_pack("nothing-here", models, "speech-recognition"); }),
              "Model pack not found: nothing-here. Use orvo models download nothing-here or supply --model DIRECTORY.");
    // Malformed manifests end with the JSON library's errors (status 1), not a refusal.
    test::write_file(bad + "/pack.json", "[1, 2]");
    // An array manifest is a JSON error; a missing files member is out_of_range, a number as a
    // file path is a type_error, and truncated text is a parse_error, none of them a refusal.
    EXPECT_THROW(open_pack("bad", models, "speech-recognition"), json::exception);
    test::write_file(bad + "/pack.json", R"({"schema_version":1,"type":"speech-recognition"})");
    EXPECT_THROW(open_pack("bad", models, "speech-recognition"), json::out_of_range);
    test::write_file(bad + "/pack.json", R"({"schema_version":1,"type":"speech-recognition","files":{"a":1}})");
    EXPECT_THROW(open_pack("bad", models, "speech-recognition"), json::type_error);
    test::write_file(bad + "/pack.json", "{");
    EXPECT_THROW(open_pack("bad", models, "speech-recognition"), json::parse_error);
}

TEST(Packs, VerifyCommand) {
    TempDir dir;
    const std::string models = dir.file("models");
    const std::string pack = models + "/whisper-base-en";
    test::write_pack(pack, recognition_pack());

    // Verifying by path prints the argument exactly as given.
    auto ok = run_speech({"models", "verify", pack});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "Verified " + pack + "\n");
    // By name the pack is found under --models-dir, and --json reports ok with the resolved
    // directory.
    auto by_name = run_speech({"models", "verify", "whisper-base-en", "--models-dir", models, "--json"});
    EXPECT_EQ(by_name.status, 0);
    EXPECT_EQ(json::parse(by_name.out), json({{"ok", true}, {"directory", pack}}));

    // One flipped byte: the message names the file by its path in the manifest.
    std::string bytes = test::read_file(pack + "/data/tokens.txt");
    // XOR with 1 flips the lowest bit of the first byte, so 'a' (0x61) becomes '`' (0x60) and the
    // digest no longer matches.
    bytes[0] ^= 1;
    test::write_file(pack + "/data/tokens.txt", bytes);
    auto flipped = run_speech({"models", "verify", pack});
    EXPECT_EQ(flipped.status, 1);
    EXPECT_EQ(flipped.err, "error: Model checksum mismatch: data/tokens.txt\n");
    EXPECT_EQ(flipped.out, "");

    // A directory holding pack.json is verified even when a pack of that name is installed.
    const std::string local = dir.file("work/whisper-base-en");
    test::write_pack(local, recognition_pack());
    // Run from the work folder, the bare name is a local folder holding pack.json, which is chosen
    // over the installed pack and printed as given.
    auto local_run = run_speech({"models", "verify", "whisper-base-en", "--models-dir", models}, {}, dir.file("work"));
    EXPECT_EQ(local_run.status, 0);
    EXPECT_EQ(local_run.out, "Verified whisper-base-en\n");

    // Without a pack argument the command is a usage error, status 2.
    auto usage = run_speech({"models", "verify"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "error: Usage: orvo models verify MODEL_OR_DIRECTORY\n");
}

TEST(Packs, VerifyRefusals) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(PackSpec&)> change;
        std::string error;  // whole standard error
        int status;
    };
    // Refusals about the manifest itself have status 2, while a failed check against the bytes on
    // disk has status 1.
    const Case cases[] = {
        {"no checksums", [](PackSpec& s) { s.with_checksums = false; },
         "error: Model pack has no supported checksum manifest\n", 2},
        {"schema 2", [](PackSpec& s) { s.extra = {{"schema_version", 2}}; },
         "error: Model pack has no supported checksum manifest\n", 2},
        // A file the pack uses with no digest would go unchecked: not verified.
        {"a file without digest",
         [](PackSpec& s) {
             s.with_checksums = false;
             // Digests for two of the three files: the tokens file would go unchecked, so it is
             // named.
             s.extra = {{"checksums", {{"encoder.onnx", test::sha256_hex("encoder bytes")},
                                       {"decoder.onnx", test::sha256_hex("decoder bytes")}}}};
         },
         "error: Model pack has no checksum for: data/tokens.txt\n", 2},
        {"empty checksums with files",
         [](PackSpec& s) {
             s.with_checksums = false;
             // With no digests at all, the message names decoder.onnx, the file of the role that
             // comes first in name order.
             s.extra = {{"checksums", json::object()}};
         },
         "error: Model pack has no checksum for: decoder.onnx\n", 2},
        {"rooted checksum path",
         [](PackSpec& s) { s.extra = {{"files", json::object()}, {"checksums", {{"/etc/hostname", "00"}}}}; },
         "error: Invalid checksum path\n", 2},
        {"parent checksum path",
         [](PackSpec& s) { s.extra = {{"files", json::object()}, {"checksums", {{"../x", "00"}}}}; },
         "error: Invalid checksum path\n", 2},
        {"upper-case digest",
         [](PackSpec& s) {
             // The right digest in upper case: digests are compared as text, so it counts as a
             // mismatch, status 1.
             std::string upper = test::sha256_hex("a 0\n");
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.with_checksums = false;
             s.extra = {{"files", {{"tokens", "data/tokens.txt"}}}, {"checksums", {{"data/tokens.txt", upper}}}};
         },
         "error: Model checksum mismatch: data/tokens.txt\n", 1},
        {"listed file missing",
         [](PackSpec& s) { s.extra = {{"files", json::object()}, {"checksums", {{"gone.bin", "00"}}}}; },
         "error: Cannot read file for checksum\n", 1},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder named after the case, so nothing is shared between them.
        const std::string pack = dir.file(c.name);
        PackSpec spec = recognition_pack();
        c.change(spec);
        test::write_pack(pack, spec);
        auto r = run_speech({"models", "verify", pack});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
    }
    // No files and no digests: nothing to check, verified.
    PackSpec empty = recognition_pack();
    // With no roles and no contents the manifest lists no files and no digests, and the empty pack
    // verifies with status 0.
    empty.roles.clear();
    empty.contents.clear();
    test::write_pack(dir.file("empty"), empty);
    EXPECT_EQ(run_speech({"models", "verify", dir.file("empty")}).status, 0);
}

// Runs orvo-speech under a time-out: a command stuck on a file that never ends is killed
// (status 124) instead of holding the test.
test::ProcessOutcome run_speech_bounded(const std::vector<std::string>& args) {
    orvo::test::RunSpec spec;
    // timeout lets the binary run for at most 10 seconds and otherwise passes its status through,
    // so a prompt refusal still shows status 1.
    spec.argv = {"/usr/bin/timeout", "10", test::speech_binary()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return orvo::test::run_process(spec);
}

TEST(Packs, FilesThatAreNotRegularFilesAreRefused) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string file;   // the pack file replaced
        bool fifo;          // by a FIFO with no writer, else by a link to /dev/zero
        std::string error;  // after "error: "; <pack> stands for the pack folder
    };
    // Both a model file and the manifest are tried, each once as a FIFO and once as a link to an
    // endless device.
    const Case cases[] = {
        {"model file a FIFO", "encoder.onnx", true, "Cannot read file for checksum"},
        {"model file a link to the zero device", "data/tokens.txt", false, "Cannot read file for checksum"},
        {"manifest a FIFO", "pack.json", true, "Cannot read file: <pack>/pack.json"},
        {"manifest a link to the zero device", "pack.json", false, "Cannot read file: <pack>/pack.json"},
    };
    for (const Case& c : cases) {
        const std::string models = dir.file(c.name);
        const std::string pack = models + "/whisper-base-en";
        test::write_pack(pack, recognition_pack());
        const std::string file = pack + "/" + c.file;
        fs::remove(file);
        // A FIFO with no writer would block any read, and a link to /dev/zero never ends; the case
        // stops here if either cannot be made.
        ASSERT_EQ(c.fifo ? ::mkfifo(file.c_str(), 0644) : ::symlink("/dev/zero", file.c_str()), 0) << c.name;
        std::string error = c.error;
        // Replaces the six-character placeholder with the pack folder to form the expected
        // message.
        if (error.find("<pack>") != std::string::npos) error.replace(error.find("<pack>"), 6, pack);

        // Both `verify` and a download that finds the pack in place check it.
        for (const auto& args : {std::vector<std::string>{"models", "verify", pack},
                                 std::vector<std::string>{"models", "download", "whisper-base-en", "--models-dir", models}}) {
            // Each command must fail with status 1, the expected message and no output, well
            // inside the time-out.
            auto r = run_speech_bounded(args);
            EXPECT_EQ(r.status, 1) << c.name << " " << args[1];
            EXPECT_EQ(r.err, "error: " + error + "\n") << c.name << " " << args[1];
            EXPECT_EQ(r.out, "") << c.name << " " << args[1];
        }
    }
}

TEST(Packs, Sha256File) {
    TempDir dir;
    // 200000 bytes of a pattern that does not repeat every 256 bytes, so the digest covers many
    // blocks of varied data, alongside the empty and the three-byte input.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
    for (const std::string& bytes : {std::string(), std::string("abc"), big}) {
        test::write_file(dir.file("f"), bytes);
        EXPECT_EQ(sha256_file(dir.file("f")), test::sha256_hex(bytes)) << bytes.size();
    }
    // The digest is 32 bytes written as 64 hexadecimal characters.
    EXPECT_EQ(sha256_file(dir.file("f")).size(), 64u);
    // A file that does not exist raises runtime_error rather than giving a digest.
    EXPECT_THROW(sha256_file(dir.file("missing")), std::runtime_error);
}

TEST(Models, CatalogAndListWithEmptyHome) {
    TempDir dir;
    // An empty HOME means the relative folder .orvo/models (here: none in the working folder).
    auto catalog = run_speech({"models"}, {"HOME="}, dir.path());
    EXPECT_EQ(catalog.status, 0);
    // With no subcommand the catalog prints one tab-separated line per model: id, type and
    // licence.
    EXPECT_EQ(catalog.out,
              "whisper-base-en\tspeech-recognition\tMIT\n"
              "kokoro-en-v1-int8\tspeech-synthesis\tApache-2.0; pronunciation data Apache-2.0 and BSD-style\n");
    auto list_json = run_speech({"models", "list", "--json"}, {"HOME="}, dir.path());
    EXPECT_EQ(list_json.status, 0);
    // An empty list in JSON is still printed as an indented object with an empty models array.
    EXPECT_EQ(list_json.out, "{\n  \"models\": []\n}\n");
    auto list = run_speech({"models", "list"}, {"HOME="}, dir.path());
    EXPECT_EQ(list.out, "No speech model packs installed. Use orvo models catalog.\n");

    // The relative folder is used when it exists.
    PackSpec spec = recognition_pack();
    test::write_pack(dir.file(".orvo/models/whisper-base-en"), spec);
    auto found = run_speech({"models", "list"}, {"HOME="}, dir.path());
    // The installed pack is listed with its directory relative to the working folder, as found.
    EXPECT_EQ(found.out, "whisper-base-en\t.orvo/models/whisper-base-en\n");

    // HOME unset fails even with --models-dir.
    orvo::test::RunSpec unset;
    unset.argv = {test::speech_binary(), "models", "list", "--models-dir", dir.path()};
    // HOME is removed from the environment, and the run fails before --models-dir is used.
    unset.env_unset = {"HOME"};
    auto r = orvo::test::run_process(unset);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: HOME is not set\n");
}

TEST(Models, CatalogJsonIsTheCompiledCatalog) {
    auto r = run_speech({"models", "catalog", "--json"});
    EXPECT_EQ(r.status, 0);
    const json catalog = json::parse(r.out);
    // The JSON output is the catalog printed with an indent of 2 and a final newline, and it
    // matches the compiled-in catalog text.
    EXPECT_EQ(r.out, catalog.dump(2) + "\n");
    EXPECT_EQ(catalog, json::parse(kReleaseCatalog));
    EXPECT_EQ(catalog["publisher"], "Tovarine Imaging Private Limited");
    ASSERT_EQ(catalog["models"].size(), 2u);
    for (const json& entry : catalog["models"]) {
        const std::string url = entry["url"];
        // Each URL is the trusted prefix, then main/models/, then the entry's filename.
        EXPECT_EQ(url, std::string(kTrustedPrefix) + "main/models/" + entry["filename"].get<std::string>());
        EXPECT_TRUE(url.starts_with("https://"));
        EXPECT_TRUE(std::string(kTrustedPrefix).ends_with("/resolve/"));
        // This build knows no published archive digest: none is shown, none is made up.
        EXPECT_TRUE(entry["sha256"].is_null()) << entry["id"];
    }
    EXPECT_EQ(catalog["models"][0]["archive_bytes"], 94226788);
    EXPECT_EQ(catalog["models"][1]["installed_bytes"], 151228434);
}

TEST(Models, ListInstalledPacks) {
    TempDir dir;
    const std::string models = dir.file("models");
    test::write_pack(models + "/whisper-base-en", recognition_pack());
    PackSpec named = recognition_pack();
    named.id = "voix-é";  // written as it is, not escaped
    test::write_pack(models + "/other", named);
    test::write_file(models + "/broken/pack.json", "{");                    // skipped
    test::write_file(models + "/no-id/pack.json", R"({"type":"x"})");       // skipped
    test::write_file(models + "/stray.txt", "x");                           // skipped
    fs::create_directories(models + "/.download-abc123/whisper-base-en");   // no pack.json at its top

    // Only the two readable packs appear: a broken manifest, one with no id, a stray file and the
    // temporary download folder are all skipped.
    auto r = run_speech({"models", "list", "--json", "--models-dir", models});
    EXPECT_EQ(r.status, 0);
    const json list = json::parse(r.out);
    ASSERT_EQ(list["models"].size(), 2u) << r.out;
    // The accented id appears as it is in the output, not as an escape sequence.
    EXPECT_NE(r.out.find("\"voix-é\""), std::string::npos);
    for (const json& pack : list["models"]) {
        EXPECT_EQ(pack["type"], "speech-recognition");
        // The listing order is not fixed, so either directory is accepted for each entry.
        EXPECT_TRUE(pack["directory"] == models + "/whisper-base-en" || pack["directory"] == models + "/other");
    }
    // A word after list is a usage error, and catalog refuses one the same way.
    auto usage = run_speech({"models", "list", "x", "--models-dir", models});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "error: Usage: orvo models list [--json]\n");
    auto catalog_usage = run_speech({"models", "catalog", "x"});
    EXPECT_EQ(catalog_usage.err, "error: Usage: orvo models catalog [--json]\n");
}

TEST(Models, DownloadRefusalsAndAlreadyInstalled) {
    TempDir dir;
    const std::string models = dir.file("models");
    // No network is reachable through this proxy: any attempt fails at once.
    const std::vector<std::string> offline = {"https_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                                              "no_proxy=", "NO_PROXY="};
    // The usage text shared by a missing or extra model name and by unknown subcommands.
    const std::string kUsage = "error: Use orvo models catalog, list, download MODEL, verify MODEL, or types\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // An id with a parent step is not a catalog id, so it is refused like any unknown name, status
    // 2, before any network use.
    const Case refusals[] = {
        {{"models", "download"}, kUsage},
        {{"models", "download", "a", "b"}, kUsage},
        {{"models", "types"}, kUsage},
        {{"models", "fetch", "x"}, kUsage},
        {{"models", "download", "../whisper-base-en"}, "error: Unknown released model; use orvo models catalog\n"},
        {{"models", "download", "nope"}, "error: Unknown released model; use orvo models catalog\n"},
    };
    for (const Case& c : refusals) {
        auto args = c.args;
        args.insert(args.end(), {"--models-dir", models});
        auto r = run_speech(args, offline);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }

    // An installed pack is verified and reported without any network access.
    const std::string target = models + "/whisper-base-en";
    test::write_pack(target, recognition_pack());
    // The installed pack is found and verified under the dead proxy, so no network was needed.
    auto again = run_speech({"models", "download", "whisper-base-en", "--models-dir", models}, offline);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Already installed and verified: \"" + target + "\"\n");
    EXPECT_EQ(again.err, "");
    auto again_json = run_speech({"models", "download", "whisper-base-en", "--models-dir", models, "--json"}, offline);
    EXPECT_EQ(json::parse(again_json.out),
              json({{"ok", true}, {"already_installed", true}, {"directory", target}}));
    // A quote in the folder name is escaped in the quoted path.
    const std::string odd = dir.file("m\"x\\y");
    test::write_pack(odd + "/whisper-base-en", recognition_pack());
    auto quoted = run_speech({"models", "download", "whisper-base-en", "--models-dir", odd}, offline);
    // The quote and the backslash are escaped, so m"x\y is printed as m\"x\\y inside the quoted
    // path.
    EXPECT_EQ(quoted.out, "Already installed and verified: \"" + dir.path() + "/m\\\"x\\\\y/whisper-base-en\"\n");

    // A damaged installed pack is reported, not replaced.
    test::write_file(target + "/encoder.onnx", "changed");
    auto damaged = run_speech({"models", "download", "whisper-base-en", "--models-dir", models}, offline);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, "error: Model checksum mismatch: encoder.onnx\n");
    // The damaged file is left as it was: nothing was downloaded over it.
    EXPECT_EQ(test::read_file(target + "/encoder.onnx"), "changed");
}

// Hand-installation advice a download without a known digest ends with.
std::string no_digest_error(const std::string& id, const std::string& target) {
    // The refusal message names the model and the folder where a hand-installed pack would be
    // found.
    return "This build carries no published digest for " + id +
           ", so it cannot be downloaded and checked. Install the pack by hand: a folder holding the model files "
           "and a pack.json with \"schema_version\": 1, \"id\", \"type\", \"files\" (role to file) and "
           "\"checksums\" (file to SHA-256); check it with orvo models verify DIRECTORY, then put it at \"" +
           target + "\" or pass --model DIRECTORY.";
}

TEST(Models, DownloadWithoutDigestFetchesNothing) {
    TempDir dir;
    const std::string models = dir.file("deep/models");
    // A curl found through PATH records being run; the system one would only meet a dead proxy.
    orvo::test::write_test_file(dir, "bin/curl", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 1\n", 0755);
    // The folder holding the recording curl comes first on PATH, and the proxy settings make any
    // other route fail.
    const std::vector<std::string> env = {"PATH=" + dir.file("bin") + ":" + std::getenv("PATH"),
                                          "https_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                                          "no_proxy=", "NO_PROXY="};
    // Both catalog ids are refused with status 1, with and without --quiet, and with no output
    // even though --json is given.
    for (const std::string id : {"whisper-base-en", "kokoro-en-v1-int8"}) {
        for (const bool quiet : {false, true}) {
            std::vector<std::string> args = {"models", "download", id, "--models-dir", models, "--json"};
            if (quiet) args.push_back("--quiet");
            auto r = run_speech(args, env);
            EXPECT_EQ(r.status, 1) << id;
            EXPECT_EQ(r.out, "") << id;
            EXPECT_EQ(r.err, "error: " + no_digest_error(id, models + "/" + id) + "\n") << id;
        }
    }
    // Neither was curl run nor was any folder created, not even the models folder.
    EXPECT_FALSE(fs::exists(dir.file("bin/ran")));
    EXPECT_FALSE(fs::exists(models));  // not even the models folder was made

    // A pack installed by hand is still verified and reported as installed.
    test::write_pack(models + "/whisper-base-en", recognition_pack());
    // The same command succeeds once the pack is present, since a present pack is verified without
    // needing a digest.
    auto installed = run_speech({"models", "download", "whisper-base-en", "--models-dir", models}, env);
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "Already installed and verified: \"" + models + "/whisper-base-en\"\n");
}

// The download pipeline with a stand-in for curl that serves a local archive.
class DownloadPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        models_ = dir_.file("deep/models");  // made with its parents
        // Logs its arguments, then copies $SERVE_FILE to the path after --output.
        test::write_file(dir_.file("curl"), R"(#!/bin/sh
printf '%s\n' "$@" > "$CURL_LOG"
out=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--output" ]; then out="$2"; fi
  shift
done
[ -f "$SERVE_FILE" ] || exit 22
cp "$SERVE_FILE" "$out"
)");
        ::chmod(dir_.file("curl").c_str(), 0755);
        ::setenv("CURL_LOG", dir_.file("curl.log").c_str(), 1);
        // The pipeline runs this curl rather than one on PATH, and catalog URLs under hub.test
        // pass the trust check.
        tools_.curl = dir_.file("curl");
        tools_.trusted_prefix = "https://hub.test/resolve/";
    }
    // Clears the environment variables set by SetUp and make_archive so later tests do not see
    // them.
    void TearDown() override {
        ::unsetenv("CURL_LOG");
        ::unsetenv("SERVE_FILE");
    }
    // Packs `top` (a folder under staging/) into an archive served by the stand-in.
    std::string make_archive(const std::string& top) {
        // tar -C staging makes every archive entry start with top, so "." gives entries under ./
        // and a name gives entries under that name.
        const std::string archive = dir_.file("served.tar.gz");
        orvo::test::RunSpec tar;
        tar.argv = {"/usr/bin/tar", "-czf", archive, "-C", dir_.file("staging"), top};
        EXPECT_EQ(orvo::test::run_process(tar).status, 0);
        ::setenv("SERVE_FILE", archive.c_str(), 1);
        return archive;
    }
    // A one-entry catalog for demo-pack whose sha256 member is the given digest, which may be a
    // string or null.
    std::string catalog(const json& digest, const std::string& url = "https://hub.test/resolve/main/models/demo.tar.gz") {
        json c = {{"schema_version", 1},
                  {"models", {{{"id", "demo-pack"}, {"type", "speech-recognition"}, {"license", "MIT"},
                               {"url", url}, {"sha256", digest}}}}};
        return c.dump();
    }
    // Runs `models download demo-pack`; returns the error text ("" on success) and the output.
    std::pair<std::string, std::string> download(const std::string& catalog_text, bool as_json = false) {
        // Options as the parser would build them for "models download demo-pack", always with
        // --quiet so that only the final report reaches standard output.
        RuntimeOptions options;
        options.positionals = {"download", "demo-pack"};
        options.values["--models-dir"] = models_;
        options.flags.insert("--quiet");
        if (as_json) options.flags.insert("--json");
        std::string error;
        ::testing::internal::CaptureStdout();
        try {
            // Any exception is turned into its message so each case can compare the exact text.
            models_command(options, catalog_text, tools_);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return {error, ::testing::internal::GetCapturedStdout()};
    }
    TempDir dir_;
    std::string models_;
    DownloadTools tools_;
};

TEST_F(DownloadPipeline, InstallsAVerifiedPack) {
    PackSpec spec = recognition_pack();
    spec.id = "demo-pack";
    test::write_pack(dir_.file("staging/demo-pack"), spec);
    test::write_file(dir_.file("staging/README"), "discarded with the temporary folder");
    // Packs the whole staging folder, so the archive also holds a README beside demo-pack.
    const std::string archive = make_archive(".");
    // The catalog carries the true digest of the served archive, so the archive check passes.
    const std::string digest = test::sha256_hex(test::read_file(archive));

    auto [error, out] = download(catalog(digest), true);
    ASSERT_EQ(error, "");
    const std::string target = models_ + "/demo-pack";
    EXPECT_EQ(json::parse(out), json({{"ok", true}, {"model", "demo-pack"}, {"directory", target}, {"sha256", digest}}));
    EXPECT_EQ(test::read_file(target + "/data/tokens.txt"), "a 0\n");
    // Only the demo-pack folder is installed; the README beside it is not copied into the models
    // folder.
    EXPECT_FALSE(fs::exists(models_ + "/README"));
    // The temporary download folder is removed after success.
    EXPECT_TRUE(test::download_leftovers(models_).empty());

    // curl gets exactly these arguments: HTTPS only, also on redirects, TLS 1.2 or newer.
    std::string log = test::read_file(dir_.file("curl.log"));
    // curl is limited to HTTPS, also on redirects, with TLS 1.2 or newer, and fails on server
    // errors.
    const std::string prefix = "--fail\n--silent\n--show-error\n--location\n--proto\n=https\n--proto-redir\n=https\n"
                               "--tlsv1.2\n--output\n";
    EXPECT_TRUE(log.starts_with(prefix)) << log;
    // The archive is written to model.tar.gz inside a .download- folder under the models folder,
    // and the URL comes last.
    EXPECT_TRUE(log.ends_with("/model.tar.gz\nhttps://hub.test/resolve/main/models/demo.tar.gz\n")) << log;
    EXPECT_NE(log.find(models_ + "/.download-"), std::string::npos);

    // A second download finds it installed.
    auto [again_error, again] = download(catalog(digest));
    EXPECT_EQ(again_error, "");
    EXPECT_EQ(again, "Already installed and verified: \"" + target + "\"\n");
}

TEST_F(DownloadPipeline, FailuresInstallNothing) {
    PackSpec good = recognition_pack();
    good.id = "demo-pack";
    struct Case {
        std::string name;
        std::function<std::string()> prepare;  // returns the catalog text
        std::string error;
    };
    const Case cases[] = {
        {"archive digest differs",
         [&] {
             test::write_pack(dir_.file("staging/demo-pack"), good);
             make_archive("demo-pack");
             // The archive is served, but its digest cannot equal 64 'a' characters.
             return catalog(std::string(64, 'a'));
         },
         "Model archive checksum mismatch; nothing was installed"},
        {"top folder named differently",
         [&] {
             test::write_pack(dir_.file("staging/other-name"), good);
             // The digest is right, but the top folder is not named after the model.
             return catalog(test::sha256_hex(test::read_file(make_archive("other-name"))));
         },
         "Model archive layout mismatch"},
        {"top entry is a file",
         [&] {
             test::write_file(dir_.file("staging/demo-pack"), "not a folder");
             return catalog(test::sha256_hex(test::read_file(make_archive("demo-pack"))));
         },
         "Model archive layout mismatch"},
        {"pack inside fails verification",
         [&] {
             test::write_pack(dir_.file("staging/demo-pack"), good);
             test::write_file(dir_.file("staging/demo-pack/decoder.onnx"), "tampered");
             return catalog(test::sha256_hex(test::read_file(make_archive("demo-pack"))));
         },
         "Model checksum mismatch: decoder.onnx"},
        {"not an archive",
         [&] {
             // The digest matches the bytes served, so the failure comes only at extraction.
             test::write_file(dir_.file("served.tar.gz"), "plain bytes");
             ::setenv("SERVE_FILE", dir_.file("served.tar.gz").c_str(), 1);
             return catalog(test::sha256_hex("plain bytes"));
         },
         "Model extraction failed"},
        {"server error",
         [&] {
             ::setenv("SERVE_FILE", dir_.file("nothing").c_str(), 1);
             return catalog(std::string(64, 'a'));
         },
         "Model download failed; nothing was installed"},
        {"untrusted url",
         [&] { return catalog(std::string(64, 'a'), "https://elsewhere.test/resolve/main/models/demo.tar.gz"); },
         "Untrusted model source in release catalog"},
        {"no known digest",
         [&] {
             test::write_pack(dir_.file("staging/demo-pack"), good);
             make_archive("demo-pack");
             // A null digest: the pipeline stops with the hand-installation advice.
             return catalog(nullptr);
         },
         no_digest_error("demo-pack", models_ + "/demo-pack")},
    };
    for (const Case& c : cases) {
        // Each case starts from empty staging and no log, so a missing log later shows curl was
        // never run.
        fs::remove_all(dir_.file("staging"));
        fs::remove(dir_.file("curl.log"));
        const std::string catalog_text = c.prepare();
        auto [error, out] = download(catalog_text);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(out, "") << c.name;
        // No case leaves an installed pack or a temporary download folder behind.
        EXPECT_FALSE(fs::exists(models_ + "/demo-pack")) << c.name;
        EXPECT_TRUE(test::download_leftovers(models_).empty()) << c.name;
        // These two cases are refused before any fetch, so curl never wrote its log.
        if (c.name == "untrusted url" || c.name == "no known digest") {
            EXPECT_FALSE(fs::exists(dir_.file("curl.log")));  // nothing fetched
        }
    }
}

}  // namespace
}  // namespace orvo::speech
