#pragma once
// File input and result output shared by every command.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "options.h"

namespace orvo::speech {

using nlohmann::json;

// The whole file at `path`. Throws std::runtime_error "Cannot read file: <path>" when it cannot
// be opened or read or is not a regular file (a FIFO, a device), "Input file exceeds size limit" when its size cannot be told or exceeds
// `limit` (checked before anything is read).
std::string read_file_limited(const std::string& path, uint64_t limit);

// `value` as the runtime writes every JSON document: 2-space indentation, keys in ascending
// order, non-ASCII characters as they are, then a line feed.
std::string dump_json(const json& value);

// Writes `result` as JSON (flag --json, or --format json) or else `text` unchanged, to the
// file named by a non-empty --output or else to standard output. Throws std::runtime_error
// "Cannot write output: <path>" or "Output write failed".
void write_result(const RuntimeOptions& options, const json& result, std::string_view text);

// Writes `bytes` to standard output; throws std::runtime_error "Output write failed".
void write_stdout(std::string_view bytes);

// Writes `bytes` to standard error (best effort: a closed stream is not an error of the command).
void write_stderr(std::string_view bytes);

}  // namespace orvo::speech
