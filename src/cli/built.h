#pragma once

// Subsystems of the engine that this build includes. While one is still being built its entry
// stays false: `orvo capabilities` reports its model types as not executable and the README
// lists it under what orvo does not do yet. The commit that makes a subsystem work turns its
// entry true and takes its line out of the README's list (a test keeps the two in step).
//
// The speech runtime is a program of its own: its model types are executable when
// `orvo-speech` is found beside the engine (see `speech_runtime_path`), nothing to flip here.

namespace orvo {

inline constexpr bool kVisionBuilt = true;   // image input: run --image, logits --image, image-rgb, vision-embed, chat image parts
inline constexpr bool kMusicBuilt = true;    // native music continuation: music

}  // namespace orvo
