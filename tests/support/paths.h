#pragma once

#include <string>

namespace orvo::test {

// The built engine program.
inline std::string orvo_binary() { return ORVO_BINARY; }
// The shared fixtures (real vocabularies, peer-written tiny models); may be absent.
inline std::string fixtures_dir() { return ORVO_FIXTURES_DIR; }

}  // namespace orvo::test
