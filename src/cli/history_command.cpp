// `orvo history`: "clear" deletes the output-history files; anything else shows the usage.
#include "cli/commands.h"
#include "generate/history.h"

namespace orvo {

Status history_command(CommandContext& ctx, Args args) {
    const std::string* home_var = ctx.env.get("HOME");
    const std::string_view home = home_var ? std::string_view(*home_var) : std::string_view(".");
    if (!args.empty() && args[0] == "clear") {
        auto removed = clear_history(ctx.io, home);
        if (!removed) return fail(removed.error());
        return print_history_removed(ctx.out, *removed, home);
    }
    return print_history_usage(ctx.out, home);
}

}  // namespace orvo
