#pragma once

// The link's pairing key as the model commands resolve it: the 26-symbol base32 pairing code,
// the three key sources of a coordinator, the emulated link delay, and the two messages of a
// missing or invalid key. The key is a secret: nothing here logs or stores it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/process.h"
#include "common/writer.h"

namespace orvo {

using PairingKey = std::array<uint8_t, 16>;

// The 30-character text form of a key: 26 base32 symbols (RFC 4648 alphabet, most significant
// bit first, the last symbol's two spare bits zero) in groups of 6-5-5-5-5 joined by "-".
std::string encode_pairing_code(const PairingKey& key);
// A fresh code made from 16 random bytes. The key is `parse_pairing_key` of it.
std::string make_pairing_code();

// Parses a pairing code (spaces and "-" skipped, letters of any case, digits 2-7; exactly 26
// symbols). BadCode otherwise.
Result<PairingKey> parse_pairing_key(std::string_view text);

// The key from `--link-key` (when given), else from the first 128 bytes of the key file
// (trimmed of tab, line feed, carriage return and space), else from ORVO_LINK_KEY. No source
// present: none. The key file is read by `IoContext::read_regular_file`: it must be a regular
// file of at most 64 KiB, and its open never waits. Errors: BadCode; any other error is the key
// file's (FileNotFound, AccessDenied, IsDir, NotAFile for a FIFO or a device,
// InputFileTooLarge, ...), which `link_key_file_message` names.
Result<std::optional<PairingKey>> resolve_link_key(const IoContext& io, const EnvMap& env,
                                                   std::optional<std::string_view> key_text,
                                                   std::optional<std::string_view> key_file);

// ORVO_LINK_DELAY_MS as nanoseconds (fraction allowed, truncated); absent or not a number: 0.
uint64_t link_delay_from_env(const EnvMap& env);

// "cannot read the key file PATH: <Name>" (no line feed): a key file that `resolve_link_key`
// could not read, as opposed to one holding no valid code.
std::string link_key_file_message(std::string_view path, EngineError e);

Status print_link_key_missing(Writer& w);
Status print_link_key_invalid(Writer& w);

}  // namespace orvo
