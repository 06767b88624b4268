// The `music` command word: the music subsystem's command, with its own exit statuses.
#include "cli/commands.h"
#include "music/music_command.h"

namespace orvo {

Status music_command(CommandContext& ctx, Args args) {
    auto status = run_music(ctx.io, args, ctx.out, ctx.err);
    if (!status) return fail(status.error());
    if (*status != 0) {
        (void)ctx.err.flush();
        (void)ctx.out.flush();
        exit_process(*status);
    }
    return {};
}

}  // namespace orvo
