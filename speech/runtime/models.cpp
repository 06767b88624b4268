/*
 * Runs the models command. models_command checks the options, resolves the models directory,
 * parses the catalog text and dispatches to catalog, list, verify or download. download matches
 * the id, returns early when something already occupies the target, and refuses entries without a
 * digest. It then fetches the archive with curl into a temporary directory inside the models
 * directory, checks its SHA-256, unpacks it with tar, verifies the pack and renames it into place.
 * DownloadDirGuard removes the temporary directory on every exit, after success too.
 */
#include "models.h"

#include <array>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "output.h"
#include "packs.h"
#include "process.h"

namespace orvo::speech {

namespace {

constexpr std::string_view kSubcommandUsage = "Use orvo models catalog, list, download MODEL, verify MODEL, or types";

// `path` between double quotes, with each double quote and backslash escaped.
std::string quoted_path(const fs::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

// Removes the temporary download directory on every way out of the download.
struct DownloadDirGuard {
    fs::path directory;
    ~DownloadDirGuard() {
        std::error_code ec;
        fs::remove_all(directory, ec);
    }
};

// Prints one tab-separated line of id, type and license per model, or the catalog as JSON; a
// second positional is refused.
void print_catalog(const RuntimeOptions& options, const json& catalog) {
    if (options.positionals.size() > 1) throw std::invalid_argument("Usage: orvo models catalog [--json]");
    if (options.flags.contains("--json")) {
        write_stdout(dump_json(catalog));
        return;
    }
    std::string text;
    for (const json& entry : catalog.at("models"))
        text += entry.at("id").get<std::string>() + "\t" + entry.at("type").get<std::string>() + "\t" +
                entry.at("license").get<std::string>() + "\n";
    write_stdout(text);
}

void list_packs(const RuntimeOptions& options, const fs::path& models_dir) {
    if (options.positionals.size() > 1) throw std::invalid_argument("Usage: orvo models list [--json]");
    json packs = json::array();
    std::error_code ec;
    if (fs::is_directory(models_dir, ec)) {
        // Only subdirectories holding a regular pack.json are read, and manifests lacking id or
        // type are skipped. Order follows directory iteration, which is unspecified.
        for (const fs::directory_entry& entry : fs::directory_iterator(models_dir)) {
            std::error_code entry_ec;
            if (!fs::is_directory(entry.path(), entry_ec) || !fs::is_regular_file(entry.path() / "pack.json", entry_ec))
                continue;
            try {
                const json manifest = read_manifest(entry.path());
                if (!manifest.is_object() || !manifest.contains("id") || !manifest.contains("type")) continue;
                packs.push_back({{"id", manifest["id"]}, {"type", manifest["type"]}, {"directory", entry.path().string()}});
            } catch (const std::exception&) {
                continue;  // an unreadable or broken manifest is not a pack
            }
        }
    }
    if (options.flags.contains("--json")) {
        write_stdout(dump_json(json{{"models", packs}}));
        return;
    }
    if (packs.empty()) {
        write_stdout("No speech model packs installed. Use orvo models catalog.\n");
        return;
    }
    std::string text;
    for (const json& pack : packs) {
        const json& id = pack["id"];
        text += (id.is_string() ? id.get<std::string>() : id.dump()) + "\t" + pack["directory"].get<std::string>() + "\n";
    }
    write_stdout(text);
}

void verify_command(const RuntimeOptions& options, const fs::path& models_dir) {
    if (options.positionals.size() != 2) throw std::invalid_argument("Usage: orvo models verify MODEL_OR_DIRECTORY");
    // verify_pack throws on failure, so the success output is written only for a verified pack.
    const fs::path directory = pack_directory(options.positionals[1], models_dir);
    verify_pack(directory);
    if (options.flags.contains("--json"))
        write_stdout(dump_json(json{{"ok", true}, {"directory", directory.string()}}));
    else
        write_stdout("Verified " + directory.string() + "\n");
}

void download(const RuntimeOptions& options, const json& catalog, const fs::path& models_dir,
              const DownloadTools& tools) {
    const std::string& id = options.positionals[1];
    const json* entry = nullptr;
    for (const json& candidate : catalog.at("models"))
        if (candidate.at("id") == id) entry = &candidate;
    if (!entry) throw std::invalid_argument("Unknown released model; use orvo models catalog");
    // The id is checked before it becomes a path under models_dir, so "/" or ".." cannot move the
    // target elsewhere.
    if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos)
        throw std::invalid_argument("Invalid model identifier");

    const bool as_json = options.flags.contains("--json");
    const fs::path target = models_dir / id;
    std::error_code ec;
    // Anything other than not_found at the target, including a symlink, counts as installed and
    // must pass verify_pack; nothing is downloaded over it.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        verify_pack(target);
        if (as_json)
            write_stdout(dump_json(json{{"ok", true}, {"already_installed", true}, {"directory", target.string()}}));
        else
            write_stdout("Already installed and verified: " + quoted_path(target) + "\n");
        return;
    }

    // Without a digest the archive could not be checked: nothing is fetched at all.
    const json& digest_value = entry->at("sha256");
    if (digest_value.is_null())
        throw std::runtime_error(
            "This build carries no published digest for " + id +
            ", so it cannot be downloaded and checked. Install the pack by hand: a folder holding the model "
            "files and a pack.json with \"schema_version\": 1, \"id\", \"type\", \"files\" (role to file) and "
            "\"checksums\" (file to SHA-256); check it with orvo models verify DIRECTORY, then put it at " +
            quoted_path(target) + " or pass --model DIRECTORY.");
    // A digest that is neither null nor a string throws the JSON library's type error here.
    const std::string digest = digest_value.get<std::string>();

    fs::create_directories(models_dir);
    // The temporary directory sits inside models_dir so the final rename stays on one filesystem.
    // mkdtemp replaces the X characters in the string in place.
    std::string temp_template = (models_dir / ".download-XXXXXX").string();
    if (!::mkdtemp(temp_template.data())) throw std::runtime_error("Cannot create model download directory");
    const DownloadDirGuard guard{fs::path(temp_template)};

    const std::string url = entry->at("url").get<std::string>();
    if (!url.starts_with(tools.trusted_prefix)) throw std::runtime_error("Untrusted model source in release catalog");
    if (!options.flags.contains("--quiet"))
        write_stderr("Downloading " + id + " from the Orvo repository on the public model hub...\n");

    const fs::path archive = guard.directory / "model.tar.gz";
    // --fail turns HTTP errors into a non-zero exit. --proto and --proto-redir set to =https allow
    // only HTTPS, redirects included, with TLS 1.2 or later.
    const std::vector<std::string> curl = {tools.curl, "--fail", "--silent", "--show-error", "--location",
                                           "--proto", "=https", "--proto-redir", "=https", "--tlsv1.2",
                                           "--output", archive.string(), url};
    if (run_utility(curl) != 0) throw std::runtime_error("Model download failed; nothing was installed");
    // The digests are compared as text, so the catalog value must match the spelling that
    // sha256_file returns exactly.
    if (sha256_file(archive) != digest)
        throw std::runtime_error("Model archive checksum mismatch; nothing was installed");
    if (run_utility({tools.tar, "-xzf", archive.string(), "-C", guard.directory.string()}) != 0)
        throw std::runtime_error("Model extraction failed");
    const fs::path unpacked = guard.directory / id;
    // The archive must unpack to a directory named exactly after the id. symlink_status does not
    // follow links, so a symlink there fails.
    if (fs::symlink_status(unpacked, ec).type() != fs::file_type::directory)
        throw std::runtime_error("Model archive layout mismatch");
    verify_pack(unpacked);
    // The pack moves into place only after verification, so this path never leaves an unverified
    // pack at the target.
    fs::rename(unpacked, target);
    if (as_json)
        write_stdout(dump_json(json{{"ok", true}, {"model", id}, {"directory", target.string()}, {"sha256", digest}}));
    else
        write_stdout("Installed and verified: " + quoted_path(target) + "\n");
}

}  // namespace

// This form uses the compiled catalog and default tools; the overload below accepts both, so
// another catalog or other utilities can be supplied.
int models_command(const RuntimeOptions& options) { return models_command(options, kReleaseCatalog, DownloadTools{}); }

int models_command(const RuntimeOptions& options, std::string_view catalog_text, const DownloadTools& tools) {
    constexpr std::array<std::string_view, 3> kAllowed = {"--models-dir", "--json", "--quiet"};
    check_command_options(options, kAllowed);
    const fs::path models_dir =
        models_dir_option(get_option(options, "--models-dir", ""), options.values.contains("--models-dir"));
    const std::string sub = options.positionals.empty() ? "catalog" : options.positionals[0];
    const json catalog = json::parse(catalog_text);
    if (sub == "catalog") {
        print_catalog(options, catalog);
    } else if (sub == "list") {
        list_packs(options, models_dir);
    } else if (sub == "verify") {
        verify_command(options, models_dir);
    } else if (sub == "download" && options.positionals.size() == 2) {
        download(options, catalog, models_dir, tools);
    } else {
        throw std::invalid_argument(std::string(kSubcommandUsage));
    }
    return 0;
}

}  // namespace orvo::speech
