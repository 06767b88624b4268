// The image debugging commands: `image-rgb` (decode a JPEG to raw RGB bytes) and
// `vision-embed` (one image through a projector's CPU vision tower).

#include <string>

#include "cli/commands.h"
#include "vision/image_file.h"

namespace orvo {

Status image_rgb_command(CommandContext& ctx, Args args) {
    if (args.size() < 2) return ctx.out.write("usage: orvo image-rgb IMAGE OUT.rgb\n");
    auto image = load_image_file(ctx.io, std::string(args[0]));
    if (!image) return fail(image.error());
    const std::string_view bytes(reinterpret_cast<const char*>(image->pixels.data()), image->pixels.size());
    if (auto s = ctx.io.write_whole_file(std::string(args[1]), bytes); !s) return s;
    if (auto s = ctx.out.write_u64(image->width); !s) return s;
    if (auto s = ctx.out.write_byte(' '); !s) return s;
    if (auto s = ctx.out.write_u64(image->height); !s) return s;
    return ctx.out.write_byte('\n');
}

}  // namespace orvo
