#pragma once

// Seed inputs of the fuzz targets: small valid inputs of each kind (and a few near misses),
// made from the test writers so they follow the formats as the engine writes and reads them.

#include <string>

namespace orvo::fuzz {

// Writes the seeds of every target into `dir`/<target name>/ (directories created as needed),
// and the link session's model into `dir`/link-worker-model.gguf.
// Returns false (after saying why on standard error) when one could not be made.
bool write_seeds(const std::string& dir);

}  // namespace orvo::fuzz
