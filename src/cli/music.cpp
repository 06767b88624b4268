// The `music` command word: the music subsystem's command, with its own exit statuses.
#include "cli/commands.h"
#include "cuda/session_engine.h"
#include "music/music_command.h"

namespace orvo {

Status music_command(CommandContext& ctx, Args args) {
    SessionPlugins plugins;
    plugins.gpu_engine_init = cuda_session_engine_init;
    auto status = run_music(ctx.io, args, ctx.out, ctx.err, plugins);
    if (!status) return fail(status.error());
    if (*status != 0) {
        (void)ctx.err.flush();
        (void)ctx.out.flush();
        exit_process(*status);
    }
    return {};
}

}  // namespace orvo
