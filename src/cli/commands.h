#pragma once

// Entries of the engine's command words. Each subsystem that owns a command defines its
// entry in its own file; an entry whose subsystem is not built yet lives in
// cli/placeholders.cpp and fails with NotImplemented (remove it there when the real one lands).

#include <span>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/process.h"
#include "common/writer.h"

namespace orvo {

// What every command entry receives: the I/O service, the environment and the two
// buffered writers opened by the entry (output: results; error: diagnostics).
struct CommandContext {
    IoContext& io;
    const EnvMap& env;
    Writer& out;
    Writer& err;
};

using Args = std::span<const std::string_view>;  // the arguments after the command word

// `orvo info FILE`: prints the GGUF file's metadata and tensors to `ctx.out`.
Status info_command(CommandContext& ctx, std::string_view path);

// CPU micro-benchmarks.
Status poolbench_command(CommandContext& ctx, Args args);
Status membench_command(CommandContext& ctx, Args args);
Status kbench_command(CommandContext& ctx, Args args);
Status gemmbench_command(CommandContext& ctx, Args args);

// Image debugging commands.
Status image_rgb_command(CommandContext& ctx, Args args);
Status vision_embed_command(CommandContext& ctx, Args args);

// Neighbouring subsystems' entries.
Status history_command(CommandContext& ctx, Args args);
Status app_command(CommandContext& ctx, Args args);
Status link_command(CommandContext& ctx, Args args);
Status music_command(CommandContext& ctx, Args args);
Status xray_command(CommandContext& ctx, Args args);
Status segment_command(CommandContext& ctx);

}  // namespace orvo
