#pragma once

// `orvo link`: `pair` makes a pairing code, `worker` serves layers of a model to coordinators
// on other machines, `status` asks a running worker what it serves.
//
// The pairing key is a secret: suggested command lines never carry it (other local users can
// read command lines); they use a key file or ORVO_LINK_KEY.

#include <span>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/process.h"
#include "common/writer.h"

namespace orvo {

// Runs the words after `link`. Refusals print their message and end the process with status
// 2 (usage: a missing or unknown word or option) or 1 (a bad key, a model that cannot be
// opened, an address that cannot be listened on or reached, a worker that does not answer).
// Returned errors: a bad thread count (InvalidCharacter, Overflow) and write failures. The
// worker never returns.
Status link_command(IoContext& io, const EnvMap& env, std::span<const std::string_view> words, Writer& out,
                    Writer& err);

// The help text of `orvo link`.
extern const std::string_view kLinkHelpText;

}  // namespace orvo
