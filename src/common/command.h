#pragma once

// What every command entry of the engine receives, whichever subsystem defines it: the
// command line dispatches to entries in the server, link, music and other folders, which
// include this header rather than the command line's own.

#include <span>
#include <string_view>

#include "common/io.h"
#include "common/process.h"
#include "common/writer.h"

namespace orvo {

// The I/O service, the environment and the two buffered writers opened by the entry
// (output: results; error: diagnostics).
struct CommandContext {
    IoContext& io;
    const EnvMap& env;
    Writer& out;
    Writer& err;
};

using Args = std::span<const std::string_view>;  // the arguments after the command word

}  // namespace orvo
