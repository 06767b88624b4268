#pragma once

// The diagnostic subcommands of `music`: `check` (a model run over given ids), `tokens` (the
// prompt ids of a MIDI phrase) and `notes` (the score of a MIDI file or of decoded ids). Same
// result rules as run_music.

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/writer.h"
#include "model/session.h"
#include "music/midi_score.h"

namespace orvo {

// `words` starts with the subcommand word.
Result<int> music_check(IoContext& io, std::span<const std::string_view> words, Writer& out, Writer& err,
                        const SessionPlugins& plugins);
Result<int> music_tokens(std::span<const std::string_view> words, Writer& out, Writer& err);
Result<int> music_notes(std::span<const std::string_view> words, Writer& out, Writer& err);

// The JSON texts of `notes` and `tokens` (minified, no newline).
std::string score_json(const MidiScore& score);
std::string tokens_json(double length_s, std::span<const uint32_t> ids);

}  // namespace orvo
