/*
 * Turns engine file names and state replies into the text the window shows, and copies a chosen
 * model file into the models folder. model_display_name feeds both library_entries and
 * loaded_model_text. import_model_file works on the file system alone and sends nothing to the
 * engine.
 */
#include "library.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace orvo::desktop {

namespace fs = std::filesystem;

std::string model_display_name(const std::string& file_name) {
    // The patterns are static, so they are compiled once on the first call.
    static const std::regex extension(R"(\.gguf$)", std::regex::icase | std::regex::ECMAScript);
    // The pattern is anchored by $, so only one trailing segment is removed. For example,
    // "phi_F16" becomes "phi", while "Phi-3-mini-4k" keeps "-4k" because that segment does not
    // start with Q or IQ.
    static const std::regex suffix(R"([-_](I?Q[0-9][A-Za-z0-9_]*|BF16|F16|F32)$)",
                                   std::regex::icase | std::regex::ECMAScript);
    std::string name = std::regex_replace(file_name, extension, "");
    name = std::regex_replace(name, suffix, "");
    for (char& c : name)
        if (c == '-') c = ' ';
    for (char& c : name)
        if (c == '_') c = ' ';
    return name;
}

std::vector<LibraryEntry> library_entries(const json& state) {
    std::vector<LibraryEntry> out;
    if (!state.is_object()) return out;
    auto models = state.find("models");
    if (models == state.end() || !models->is_array()) return out;
    for (const json& m : *models) {
        if (!m.is_object()) continue;
        auto projector = m.find("projector");
        // An entry is skipped only when "projector" is the boolean true; a missing or non-boolean
        // value keeps it.
        if (projector != m.end() && projector->is_boolean() && projector->get<bool>()) continue;
        auto name = m.find("name");
        if (name == m.end() || !name->is_string()) continue;
        std::string id = name->get<std::string>();
        // The raw id is kept so that requests can name the file exactly as the engine listed it.
        out.push_back({id, model_display_name(id)});
    }
    return out;
}

std::string loaded_model_text(const json& state) {
    std::string loaded = "No model loaded";
    if (state.is_object()) {
        auto it = state.find("loaded");
        if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) loaded = it->get<std::string>();
    }
    // The fallback also passes through model_display_name; "No model loaded" has no dash,
    // underscore or suffix, so it comes back unchanged.
    return model_display_name(loaded);
}

void import_model_file(const fs::path& chosen, const fs::path& models_dir) {
    // canonical resolves symlinks, so the extension and file name checked are those of the target;
    // a link "a.gguf" that points to "b.bin" is refused.
    const fs::path source = fs::canonical(chosen);  // throws for a missing path
    // The comparison is case-sensitive, so a file ending in ".GGUF" is refused.
    if (source.extension() != ".gguf") throw std::runtime_error("Choose a compatible model file");
    const fs::path destination = models_dir / source.filename();
    std::error_code ec;
    // symlink_status makes a dangling link at the destination count as taken; a status error
    // leaves exists false.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        // If equivalent fails, ec is set and the result is false, so the call falls through to the
        // "already exists" error.
        if (fs::equivalent(source, destination, ec)) return;
        throw std::runtime_error("A model with that filename already exists");
    }

    // A hidden name without the ".gguf" ending: the engine never lists a partial copy.
    std::string temp = (models_dir / ".import-XXXXXX").string();
    // mkstemp fills in the XXXXXX inside temp and creates the file exclusively, so two imports
    // never share a temporary name.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw fs::filesystem_error("cannot create a file in the models folder", models_dir,
                                           std::error_code(errno, std::generic_category()));
    ::close(fd);
    try {
        // overwrite_existing is needed because mkstemp has already created the empty file.
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing);  // takes the source's mode
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
    // RENAME_NOREPLACE makes the rename fail with EEXIST rather than replace a file that appeared
    // after the earlier check.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        fs::remove(temp, ec);
        if (err == EEXIST) throw std::runtime_error("A model with that filename already exists");
        throw fs::filesystem_error("cannot rename", temp, destination, std::error_code(err, std::generic_category()));
    }
}

}  // namespace orvo::desktop
