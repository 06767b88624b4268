#pragma once

#include <string_view>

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

// The capabilities JSON document and a newline.
Status print_capabilities(Writer& w);

// The capabilities document (two-space indentation, no final newline).
extern const std::string_view kCapabilitiesJson;

// The section of `word` in the usage text (from "COMMAND <word>" through the newline that
// ends its last line), or an empty view when there is none.
std::string_view find_help_section(std::string_view word);

}  // namespace orvo
