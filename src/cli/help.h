#pragma once

#include <string>
#include <string_view>

#include "cli/built.h"

#include "common/error.h"
#include "common/writer.h"

namespace orvo {

// Printers of the embedded documentation. Each writes to the writer it is given, does not
// flush, and returns success or the writer's error.

// "orvo 0.2.4 - local inference", then the whole usage text.
Status print_usage(Writer& w);

// "orvo 0.2.4", then the section of `word` and one more newline. An empty word, a word of
// more than 118 bytes or a word without a section (matching is byte-exact and
// case-sensitive) prints the general usage instead.
Status print_command_help(Writer& w, std::string_view word);

// "orvo 0.2.4\n".
Status print_version(Writer& w);

// What this installation can run: the subsystems built in (cli/built.h) and what was found
// of the speech runtime beside the engine.
struct Capabilities {
    bool vision = kVisionBuilt;
    bool music = kMusicBuilt;
    bool speech = false;  // orvo-speech with its speech library (lib/ beside it): transcribe, speak
    bool maths = false;   // orvo-speech itself: calculate
};

// The capabilities document (two-space indentation, one member per line, no final newline).
// A model type of a missing subsystem is not executable and names its requirement; the maths
// engine is available with the speech runtime (`maths`).
std::string capabilities_json(const Capabilities& c);

// The capabilities document and a newline.
Status print_capabilities(Writer& w, const Capabilities& c);

// The section of `word` in the usage text (from "COMMAND <word>" through the newline that
// ends its last line), or an empty view when there is none.
std::string_view find_help_section(std::string_view word);

}  // namespace orvo
