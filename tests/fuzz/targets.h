#pragma once

// The fuzz targets: each takes one input of any bytes and runs a parser of outside input (and
// what the engine does next with what it parsed) over it. A target returns normally for every
// input; a fault shows up as a sanitizer report, an uncaught exception or a crash.
//
// The same functions run under libFuzzer (the programs of scripts/fuzz) and, in the unit-test
// build, over the seed files and the kept inputs of earlier findings (fuzz_replay_test.cpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvo::fuzz {

using FuzzFunction = int (*)(const uint8_t* data, size_t size);

// Engine parsers.
int gguf_model(const uint8_t* data, size_t size);    // GGUF file, metadata, config, tokenizer, round trip
int jpeg_image(const uint8_t* data, size_t size);    // JPEG decoder
int http_request(const uint8_t* data, size_t size);  // request heads and bodies off a socket
int chat_body(const uint8_t* data, size_t size);     // chat-completions body, image data URIs
int app_body(const uint8_t* data, size_t size);      // the app API's JSON bodies
int midi_file(const uint8_t* data, size_t size);     // MIDI reader, phrase encoder
int link_frames(const uint8_t* data, size_t size);   // link handshake, frames, message payloads
int link_session(const uint8_t* data, size_t size);  // a worker's session: set-up, forward requests

// Speech runtime parsers.
int maths_request(const uint8_t* data, size_t size);  // expression evaluator, calculation requests
int pack_manifest(const uint8_t* data, size_t size);  // pack.json

}  // namespace orvo::fuzz
