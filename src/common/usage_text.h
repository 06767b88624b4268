#pragma once

#include <string_view>

namespace orvo {

// The engine's whole user documentation: one fixed text that starts and ends with a newline.
// After a short head it holds one section per command word; a section starts with a line
// "COMMAND <word>" preceded by an empty line and runs up to the next such header line.
extern const std::string_view kUsageText;

}  // namespace orvo
