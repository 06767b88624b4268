/*
 * Fallback entries for builds without the speech library: each command throws std::runtime_error
 * saying the feature is unavailable.
 */
#include <stdexcept>

#include "speech_commands.h"

namespace orvo::speech {

int transcribe_command(const RuntimeOptions&) { throw std::runtime_error("Speech recognition is not available in this build"); }
int speak_command(const RuntimeOptions&) { throw std::runtime_error("Speech synthesis is not available in this build"); }

}  // namespace orvo::speech
