#pragma once

namespace orvo {

// The engine's one version constant (shown by `version`, help and /api/state, and used in
// the runtime directory name).
inline constexpr const char* kVersion = "0.2.4";

}  // namespace orvo
