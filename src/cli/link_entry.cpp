// `orvo link`: handed to the link subsystem's command.

#include "cli/commands.h"
#include "link/command.h"

namespace orvo {

Status link_command(CommandContext& ctx, Args args) { return link_command(ctx.io, ctx.env, args, ctx.out, ctx.err); }

}  // namespace orvo
