#pragma once

// One request to continue a MIDI phrase, the common core of the one-shot mode and the
// JSON-lines service: check the numbers, read and encode the phrase, write it back as
// DIR/prompt.mid, sample the continuation, write prompt plus continuation as DIR/full.mid and
// answer with one JSON line.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/writer.h"
#include "generate/generator.h"
#include "music/music_json.h"
#include "music/music_sampler.h"

namespace orvo {

// Ids of prompt plus continuation a request may use (less when the model's context is shorter).
inline constexpr uint64_t kMusicContextLimit = 8192;

// What a request is served with, besides the request itself.
struct MusicServing {
    IoContext& io;
    ForwardEngine& engine;
    MusicRandom& random;
    uint32_t default_tokens = 192;
    float default_temperature = 0.95f;
    Writer& reply;                 // receives the one reply line (flushed)
    Writer* progress = nullptr;    // receives the sampler's progress lines, or none
    // The service's form: a request that fails after its checks (its files cannot be written,
    // the model run fails) is answered with {"ok":false,...} too, so that one bad request does
    // not end the service. Only failures of the reply writer are then returned.
    bool answer_errors = false;
};

// Serves one request. Refusals (numbers out of range, unreadable input, not a MIDI file the
// reader accepts, nothing playable, too long a phrase) are answered with {"ok":false,...} and
// count as success. Errors (no reply written unless `answer_errors`): a file that cannot be
// written, the sampler's errors, a reply that cannot be written, OutOfMemory.
Status handle_music_request(const MusicServing& serving, const MusicRequest& request);

// The fixed failure replies: {"ok":false,"error":"<text>"} and a newline, flushed.
Status reply_failure(Writer& w, std::string_view text);
Status reply_no_notes(Writer& w);
Status reply_line_too_long(Writer& w);
Status reply_invalid_request(Writer& w);

// The context a request may fill on this engine: 8192 ids, or the engine's context if shorter.
uint64_t music_context_limit(const ForwardEngine& engine);

}  // namespace orvo
