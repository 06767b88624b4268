#pragma once

// The music vocabulary's 17,727 token texts, written out here from its definition (not from
// the engine's arithmetic) so that tests and the tiny music model carry an independent copy.

#include <string>
#include <vector>

namespace orvo::test {

std::vector<std::string> music_vocab_tokens();

}  // namespace orvo::test
