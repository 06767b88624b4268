#pragma once

// The JSON-lines service of `music --serve`: one request per line of standard input, served
// strictly in order, each answered by its progress lines and one reply line on standard output.

#include "common/error.h"
#include "music/music_request.h"

namespace orvo {

// Reads lines from `input_fd` through a fixed 65,536-byte buffer until end of input (or a read
// error) and serves each with `serving` (reply and progress writer: standard output). Blank
// lines are skipped; a line that is not a valid request gets "invalid request", one that fills
// the whole buffer "request line too long" (its rest is then read as a new line). Returns
// success at end of input, or the error of the first request that failed with one (with
// `serving.answer_errors`, only a reply that cannot be written).
Status run_music_service(const MusicServing& serving, int input_fd);

}  // namespace orvo
