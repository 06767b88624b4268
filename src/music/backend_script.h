#pragma once

#include <string_view>

namespace orvo {

// The Python music backend, handed whole to the interpreter after "-c" by `music --python`.
// It accepts "--checkpoint", "--input", "--output", "--serve", "--tokens" and "--temperature".
extern const std::string_view kMusicBackendScript;

}  // namespace orvo
