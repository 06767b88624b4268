/*
 * Produces the embedded help and the machine-readable capabilities document. The usage text is
 * printed whole or cut into one command's section, which is found by its "\nCOMMAND <word>\n"
 * header. The capabilities JSON is built by hand from a fixed table of model types, with
 * `append_member` writing each string member, and then a fixed tail for model distribution and the
 * maths engine. Each printer stops at the first failed write and returns its status.
 */
#include "cli/help.h"

#include "common/usage_text.h"
#include "common/version.h"

namespace orvo {

namespace {

// One entry of "model_types": "command" and "format" when executable, else "requirement".
struct ModelType {
    // String views into literals; `command` and `format` are read only for executable types,
    // `requirement` only for the rest.
    std::string_view id, name, command, format, requirement;
    bool executable;
};

// Writes one `"key": "text"` line at the given indent. Key and text are copied verbatim between
// the quotes, and `last` decides whether a comma follows, keeping the object valid JSON.
void append_member(std::string& out, std::string_view indent, std::string_view key, std::string_view text,
                   bool last) {
    out += indent;
    out += '"';
    out += key;
    out += "\": \"";
    out += text;
    out += last ? "\"\n" : "\",\n";
}

}  // namespace

std::string capabilities_json(const Capabilities& c) {
    constexpr std::string_view kNotBuilt = " (not built in this version)";
    // Vision, music and the two speech types take their executable flag from the capabilities;
    // text is always executable, and image and video generation never are.
    const ModelType types[] = {
        {"text", "Text generation", "run / chat / serve", "GGUF", "", true},
        {"vision", "Image understanding", "run --image", "Compatible vision-language GGUF and projector",
         "Vision encoder", c.vision},
        {"midi", "MIDI continuation", "music", "Compatible Aria GGUF", "Native music continuation", c.music},
        {"speech-recognition", "Speech recognition", "transcribe", "Released Whisper ONNX model pack",
         "Speech runtime orvo-speech and its speech library beside the engine", c.speech},
        {"speech-synthesis", "Speech synthesis", "speak", "Released Kokoro ONNX voice pack",
         "Speech runtime orvo-speech and its speech library beside the engine", c.speech},
        {"image-generation", "Image generation", "", "", "Image-generation backend and tested model package", false},
        {"video-generation", "Video generation", "", "", "Video-generation backend and tested model package", false},
    };
    std::string out = "{\n  \"schema_version\": 1,\n  \"engine_version\": \"";
    out += kVersion;
    out += "\",\n  \"model_types\": [\n";
    for (size_t i = 0; i < std::size(types); ++i) {
        const ModelType& t = types[i];
        out += "    {\n";
        append_member(out, "      ", "id", t.id, false);
        append_member(out, "      ", "name", t.name, false);
        out += t.executable ? "      \"executable\": true,\n" : "      \"executable\": false,\n";
        if (t.executable) {
            append_member(out, "      ", "command", t.command, false);
            append_member(out, "      ", "format", t.format, true);
        } else {
            std::string requirement(t.requirement);
            // The two generation types are not part of the engine at all; the others are
            // subsystems of this program that this build or installation lacks.
            if (!t.command.empty()) requirement += kNotBuilt;
            append_member(out, "      ", "requirement", requirement, true);
        }
        // Only the final entry omits the trailing comma after its closing brace.
        out += i + 1 < std::size(types) ? "    },\n" : "    }\n";
    }
    out += R"JSON(  ],
  "model_distribution": "Released speech model packs are distributed from the Orvo repository on the public model hub with their upstream licences and checksums; use orvo models catalog, orvo models download and orvo models verify.",
  "maths_engine": {
    "available": )JSON";
    // The maths engine's availability is the only variable inside the fixed tail; the rest of the
    // tail is literal text.
    out += c.maths ? "true" : "false";
    out += R"JSON(,
    "command": "calculate",
    "execution": "native-deterministic",
    "tools": [
      "expression",
      "fluorescence_snr",
      "camera_array_throughput"
    ],
    "arithmetic": "finite-real-floating-point",
    "requires_model": false
  }
})JSON";
    return out;
}

Status print_usage(Writer& w) {
    if (auto s = w.write("orvo "); !s) return s;
    if (auto s = w.write(kVersion); !s) return s;
    if (auto s = w.write(" - local inference\n"); !s) return s;
    return w.write(kUsageText);
}

std::string_view find_help_section(std::string_view word) {
    constexpr std::string_view kHeader = "\nCOMMAND ";
    // The key "\nCOMMAND <word>\n" must fit a 128-byte buffer: words up to 118 bytes.
    if (word.empty() || word.size() > 128 - kHeader.size() - 1) return {};
    char key[128];
    size_t n = 0;
    for (char c : kHeader) key[n++] = c;
    for (char c : word) key[n++] = c;
    key[n++] = '\n';
    // Matching the full header with its trailing newline stops "run" from matching a section such
    // as "COMMAND runner".
    size_t at = kUsageText.find(std::string_view(key, n));
    if (at == std::string_view::npos) return {};
    // The section starts after the header's leading newline. It ends just before the next header's
    // newline, or at the text's end, so it keeps the newline of its own last line.
    size_t start = at + 1;
    size_t end = kUsageText.find(kHeader, start);
    if (end == std::string_view::npos) end = kUsageText.size();
    return kUsageText.substr(start, end - start);
}

Status print_command_help(Writer& w, std::string_view word) {
    std::string_view section = find_help_section(word);
    // An unknown, empty or over-long word gets the general usage rather than an error.
    if (section.empty()) return print_usage(w);
    if (auto s = print_version(w); !s) return s;
    if (auto s = w.write(section); !s) return s;
    return w.write_byte('\n');
}

Status print_version(Writer& w) {
    if (auto s = w.write("orvo "); !s) return s;
    if (auto s = w.write(kVersion); !s) return s;
    return w.write_byte('\n');
}

Status print_capabilities(Writer& w, const Capabilities& c) {
    if (auto s = w.write(capabilities_json(c)); !s) return s;
    return w.write_byte('\n');
}

}  // namespace orvo
