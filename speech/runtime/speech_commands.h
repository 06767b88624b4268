#pragma once
// The speech commands: transcription of audio files and English speech synthesis.

#include "options.h"

namespace orvo::speech {

int transcribe_command(const RuntimeOptions& options);
int speak_command(const RuntimeOptions& options);

}  // namespace orvo::speech
