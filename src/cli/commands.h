#pragma once

// Entries of the engine's command words. Each subsystem that owns a command defines its
// entry in its own file; an entry whose subsystem is not built yet lives in
// cli/placeholders.cpp and fails with NotImplemented (remove it there when the real one lands).
// `CommandContext` and `Args` are in common/command.h, so entries in other folders need not
// include this header; `app_command` is declared in server/app.h.

#include <string_view>

#include "common/command.h"
#include "common/error.h"

namespace orvo {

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
Status link_command(CommandContext& ctx, Args args);
Status music_command(CommandContext& ctx, Args args);
Status xray_command(CommandContext& ctx, Args args);
Status segment_command(CommandContext& ctx);

}  // namespace orvo
