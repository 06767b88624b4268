/*
 * Checks the text that the help printers write, by running each printer against a Writer bound to
 * a string and comparing the whole result. The "COMMAND word" headers inside the usage text drive
 * two tests. One checks their order and the empty line before each. The other checks that
 * print_command_help cuts out exactly one section for a section word and falls back to the full
 * usage for any other word. The capabilities test walks all sixteen combinations of four subsystem
 * flags and checks the JSON members, their order and the pretty-printed form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/help.h"
#include "common/usage_text.h"
#include "common/version.h"

namespace orvo {
namespace {

// Runs one of the argument-free printers and returns what it wrote. A failing Status only records
// a non-fatal expectation, so the partial text still comes back for comparison.
std::string capture(Status (*print)(Writer&)) {
    std::string s;
    Writer w(&s);
    EXPECT_TRUE(print(w));
    return s;
}

std::string help_for(std::string_view word) {
    std::string s;
    Writer w(&s);
    EXPECT_TRUE(print_command_help(w, word));
    return s;
}

TEST(UsageText, SectionsInOrder) {
    const std::vector<std::string> want = {
        "run",  "chat",         "serve",  "bench",      "ppl",        "info",    "tokenize", "logits",
        "music", "link",        "history", "app",       "xray",       "detect",  "segment",  "capabilities",
        "models", "transcribe", "speak",  "version",    "calculate",  "remote"};
    std::vector<std::string> got;
    size_t at = 0;
    while ((at = kUsageText.find("\nCOMMAND ", at)) != std::string_view::npos) {
        // Skips the 9 characters of "\nCOMMAND ", which leaves at on the first letter of the
        // section word; the word runs up to the next newline. For "\n\nCOMMAND run\n", at lands on
        // the 'r', at - 9 is the header's own newline and at - 10 is the newline before it.
        at += 9;
        got.emplace_back(kUsageText.substr(at, kUsageText.find('\n', at) - at));
        // Every section, the first included, follows an empty line.
        EXPECT_EQ(kUsageText.substr(at - 10, 2), "\n\n") << got.back();
    }
    // The comparison is exact, so adding, removing or moving a section means changing this list
    // too.
    EXPECT_EQ(got, want);
    EXPECT_EQ(kUsageText.front(), '\n');
    EXPECT_EQ(kUsageText.back(), '\n');
    // Because of the leading newline, the banner printed ahead of this text is followed by an
    // empty line before "Usage:".
    EXPECT_TRUE(kUsageText.starts_with(
        "\nUsage: orvo COMMAND [MODEL.gguf] [OPTIONS]\nHelp:  orvo help COMMAND   or   orvo COMMAND --help\n"));
}

TEST(PrintUsage, BannerThenText) {
    std::string s = capture(print_usage);
    // The version is spelled out in these expectations, and the banner is the only text added
    // before the usage.
    EXPECT_EQ(s, std::string("orvo 0.2.4 - local inference\n") + std::string(kUsageText));
    EXPECT_TRUE(s.starts_with("orvo 0.2.4 - local inference\n\nUsage: orvo COMMAND [MODEL.gguf] [OPTIONS]\n"));
}

TEST(PrintVersion, OneLine) { EXPECT_EQ(capture(print_version), "orvo 0.2.4\n"); }

TEST(PrintCommandHelp, Selection) {
    // This is the fallback expected below for each word that names no section: the empty word,
    // "RUN" in the wrong case, the prefix "cap", an option, the header keyword itself and a word
    // with an embedded newline. Matching is therefore exact and case-sensitive.
    const std::string usage = capture(print_usage);
    // The run section: banner line, header, ... down to the link-key line, then one empty line.
    std::string run = help_for("run");
    // Section help has a shorter banner, without " - local inference". The section starts at its
    // header, dropping the newline that comes before it in the usage text.
    EXPECT_TRUE(run.starts_with("orvo 0.2.4\nCOMMAND run\nGenerate text, optionally with an image"));
    EXPECT_TRUE(run.ends_with("ORVO_LINK_KEY                    environment variable holding the pairing key\n\n"));
    EXPECT_EQ(run.find("COMMAND chat"), std::string::npos);
    // The last section runs to the end of the text, then one more newline.
    std::string remote = help_for("remote");
    EXPECT_TRUE(remote.starts_with("orvo 0.2.4\nCOMMAND remote\n"));
    EXPECT_TRUE(remote.ends_with("reasoning command.\n\n"));
    // A middle section stops before the next header.
    EXPECT_EQ(help_for("detect"),
              "orvo 0.2.4\nCOMMAND detect\nRun detection with a separately supplied compatible model pack.\n"
              "  orvo detect MODELPACK --image IMAGE --output findings.json\n\n");
    // No section: the general usage.
    for (std::string_view word : {"", "RUN", "nosuch", "cap", "--version", "COMMAND", "run\nCOMMAND chat"})
        EXPECT_EQ(help_for(word), usage) << word;
    EXPECT_EQ(help_for(std::string(119, 'x')), usage);  // does not fit the key buffer
    // Every section word finds its own section.
    for (std::string_view word : {"chat", "serve", "bench", "ppl", "info", "tokenize", "logits", "music", "link",
                                  "history", "app", "xray", "segment", "capabilities", "models", "transcribe",
                                  "speak", "version", "calculate"}) {
        std::string h = help_for(word);
        EXPECT_TRUE(h.starts_with("orvo 0.2.4\nCOMMAND " + std::string(word) + "\n")) << word;
        // The banner "orvo 0.2.4\n" ends with its newline at offset 10, so the section's own
        // "\nCOMMAND " matches at 10. Starting the search at 12 means any hit is a second header.
        EXPECT_EQ(h.find("\nCOMMAND ", 12), std::string::npos) << word;
    }
}

// Every combination of built subsystems and what is present of the speech runtime: the
// executable types carry "command" and "format", the others a "requirement"; the rest of the
// document is fixed.
TEST(Capabilities, MembersAndOrder) {
    // Bit 0 sets vision, bit 1 music, bit 2 speech and bit 3 maths, so masks 0 to 15 cover every
    // combination. Mask 5, for example, builds vision and speech only.
    for (int mask = 0; mask < 16; ++mask) {
        Capabilities caps;
        caps.vision = mask & 1;
        caps.music = mask & 2;
        caps.speech = mask & 4;
        caps.maths = mask & 8;
        SCOPED_TRACE(mask);
        std::string s;
        Writer w(&s);
        ASSERT_TRUE(print_capabilities(w, caps));
        ASSERT_TRUE(s.ends_with("}\n"));
        // ordered_json keeps members in the order they appear in the text, whereas nlohmann::json
        // sorts its keys, so the iteration below sees the printed order.
        auto doc = nlohmann::ordered_json::parse(s);
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "engine_version", "model_types",
                                                  "model_distribution", "maths_engine"}));
        EXPECT_EQ(doc["schema_version"], 1);
        EXPECT_EQ(doc["engine_version"], kVersion);
        struct Type {
            const char* id;
            const char* name;
            bool executable;
            const char* command;
            const char* detail;  // "format" when executable, else "requirement"
        };
        const char* kSpeech =
            "Speech runtime orvo-speech and its speech library beside the engine (not built in this version)";
        // Text generation is executable in every mask, and image and video generation in none. The
        // other four follow their flag, and both speech types share the speech flag; when it is
        // off, they share the same requirement text.
        const Type types[] = {
            {"text", "Text generation", true, "run / chat / serve", "GGUF"},
            {"vision", "Image understanding", caps.vision, "run --image",
             caps.vision ? "Compatible vision-language GGUF and projector" : "Vision encoder (not built in this version)"},
            {"midi", "MIDI continuation", caps.music, "music",
             caps.music ? "Compatible Aria GGUF" : "Native music continuation (not built in this version)"},
            {"speech-recognition", "Speech recognition", caps.speech, "transcribe",
             caps.speech ? "Released Whisper ONNX model pack" : kSpeech},
            {"speech-synthesis", "Speech synthesis", caps.speech, "speak",
             caps.speech ? "Released Kokoro ONNX voice pack" : kSpeech},
            {"image-generation", "Image generation", false, nullptr, "Image-generation backend and tested model package"},
            {"video-generation", "Video generation", false, nullptr, "Video-generation backend and tested model package"},
        };
        const auto& list = doc["model_types"];
        // ASSERT returns from the whole test, so a wrong list length here also skips the remaining
        // masks.
        ASSERT_EQ(list.size(), std::size(types));
        for (size_t i = 0; i < std::size(types); ++i) {
            const auto& t = list[i];
            std::vector<std::string> members;
            for (auto it = t.begin(); it != t.end(); ++it) members.push_back(it.key());
            if (types[i].executable) {
                EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "executable", "command", "format"}));
                EXPECT_EQ(t["command"], types[i].command);
                EXPECT_EQ(t["format"], types[i].detail);
            } else {
                EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "executable", "requirement"}));
                EXPECT_EQ(t["requirement"], types[i].detail);
            }
            EXPECT_EQ(t["id"], types[i].id);
            EXPECT_EQ(t["name"], types[i].name);
            EXPECT_EQ(t["executable"], types[i].executable);
        }
        EXPECT_TRUE(doc["model_distribution"].is_string());
        const auto& m = doc["maths_engine"];
        std::vector<std::string> mk;
        for (auto it = m.begin(); it != m.end(); ++it) mk.push_back(it.key());
        EXPECT_EQ(mk, (std::vector<std::string>{"available", "command", "execution", "tools", "arithmetic",
                                                "requires_model"}));
        // Only available follows a flag; every other maths member is the same in all sixteen
        // masks.
        EXPECT_EQ(m["available"], caps.maths);
        EXPECT_EQ(m["command"], "calculate");
        EXPECT_EQ(m["execution"], "native-deterministic");
        EXPECT_EQ(m["tools"], nlohmann::json({"expression", "fluorescence_snr", "camera_array_throughput"}));
        EXPECT_EQ(m["arithmetic"], "finite-real-floating-point");
        EXPECT_EQ(m["requires_model"], false);
        // Two-space indentation, one member per line: the standard pretty form.
        EXPECT_EQ(s, doc.dump(2) + "\n");
    }
}

}  // namespace
}  // namespace orvo
