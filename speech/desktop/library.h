#pragma once

// The model library's rules: display names, reading the engine's state reply, and importing
// a model file into the models directory.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvo::desktop {

using json = nlohmann::json;

// "Llama-3.2-3B-Instruct-Q4_K_M.gguf" -> "Llama 3.2 3B Instruct": a final ".gguf" and then
// one quantisation or precision suffix removed (case-insensitive), "-" and "_" made spaces.
std::string model_display_name(const std::string& file_name);

struct LibraryEntry {
    std::string id;    // the file name as the engine gives it
    std::string text;  // model_display_name(id)
};

// The entries of a state reply's "models", in order, without image-projector files. Entries
// that are not objects with a string "name" are left out; a missing or non-array "models"
// gives none.
std::vector<LibraryEntry> library_entries(const json& state);

// The display name of the state's loaded model, "No model loaded" when "loaded" is missing,
// not a string, or empty (the engine's word for none).
std::string loaded_model_text(const json& state);

// Copies `chosen` into `models_dir` under its own file name. The source must exist (else the
// file-system library's text) and end in ".gguf" exactly ("Choose a compatible model file").
// A file of that name that is the source itself is left as it is; another file of that name
// fails with "A model with that filename already exists". The copy goes to a hidden temporary
// name first and takes the real name only when complete (never over a file that appeared
// meanwhile); a failed copy leaves nothing behind. Throws std::runtime_error or
// std::filesystem::filesystem_error.
void import_model_file(const std::filesystem::path& chosen, const std::filesystem::path& models_dir);

}  // namespace orvo::desktop
