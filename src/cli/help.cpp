#include "cli/help.h"

#include "common/usage_text.h"
#include "common/version.h"

namespace orvo {

const std::string_view kCapabilitiesJson = R"JSON({
  "schema_version": 1,
  "engine_version": "0.2.4",
  "model_types": [
    {
      "id": "text",
      "name": "Text generation",
      "executable": true,
      "command": "run / chat / serve",
      "format": "GGUF"
    },
    {
      "id": "vision",
      "name": "Image understanding",
      "executable": true,
      "command": "run --image",
      "format": "Compatible vision-language GGUF and projector"
    },
    {
      "id": "midi",
      "name": "MIDI continuation",
      "executable": true,
      "command": "music",
      "format": "Compatible Aria GGUF"
    },
    {
      "id": "speech-recognition",
      "name": "Speech recognition",
      "executable": true,
      "command": "transcribe",
      "format": "Released Whisper ONNX model pack"
    },
    {
      "id": "speech-synthesis",
      "name": "Speech synthesis",
      "executable": true,
      "command": "speak",
      "format": "Released Kokoro ONNX voice pack"
    },
    {
      "id": "image-generation",
      "name": "Image generation",
      "executable": false,
      "requirement": "Image-generation backend and tested model package"
    },
    {
      "id": "video-generation",
      "name": "Video generation",
      "executable": false,
      "requirement": "Video-generation backend and tested model package"
    }
  ],
  "model_distribution": "Released speech model packs are distributed from the Orvo repository on the public model hub with their upstream licences and checksums; use orvo models catalog, orvo models download and orvo models verify.",
  "maths_engine": {
    "available": true,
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
    size_t at = kUsageText.find(std::string_view(key, n));
    if (at == std::string_view::npos) return {};
    size_t start = at + 1;
    size_t end = kUsageText.find(kHeader, start);
    if (end == std::string_view::npos) end = kUsageText.size();
    return kUsageText.substr(start, end - start);
}

Status print_command_help(Writer& w, std::string_view word) {
    std::string_view section = find_help_section(word);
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

Status print_capabilities(Writer& w) {
    if (auto s = w.write(kCapabilitiesJson); !s) return s;
    return w.write_byte('\n');
}

}  // namespace orvo
