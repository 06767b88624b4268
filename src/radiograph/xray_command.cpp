#include "radiograph/xray_command.h"

#include <optional>
#include <string>
#include <string_view>

#include "radiograph/pack_files.h"
#include "radiograph/packs.h"

namespace orvo {

namespace {

constexpr std::string_view kUsage = "usage: orvo xray MODELPACK --image IMAGE --output DIRECTORY\n";

// The names a finished run would write into the output directory, in the order tested.
constexpr std::string_view kResultNames[] = {"/findings.json", "/effusion.pgm", "/overlay.svg"};

}  // namespace

Status xray_command(CommandContext& ctx, Args args) {
    if (args.empty() || args[0] == "--help") return ctx.out.write(kUsage);
    std::optional<std::string_view> image, output;
    for (size_t i = 1; i < args.size(); i += 2) {
        if (args[i] == "--help") return ctx.out.write(kUsage);
        if (i + 1 >= args.size()) return fail(EngineError::MissingArgument);
        if (args[i] == "--image") {
            image = args[i + 1];
        } else if (args[i] == "--output") {
            output = args[i + 1];
        } else {
            return fail(EngineError::UnknownArgument);
        }
    }
    if (!image) return fail(EngineError::ImageRequired);
    if (!output) return fail(EngineError::OutputRequired);
    const std::string_view pack = args[0];

    // The output directory, with every missing parent; it stays whatever happens next.
    if (output->empty()) return fail(EngineError::BadPathName);
    auto dir = join_path(*output, "");
    if (!dir) return fail(dir.error());
    if (auto made = ctx.io.make_dirs(*dir, 0777); !made) return made;

    // Never run over an earlier result. The names are only looked up, never opened, so a FIFO
    // or device left there cannot block the command.
    for (std::string_view name : kResultNames) {
        auto path = join_path(*output, name);
        if (!path) return fail(path.error());
        auto exists = path_exists(*path);
        if (!exists) return fail(exists.error());
        if (*exists) return fail(EngineError::OutputAlreadyExists);
    }

    // The pack kind, by its configuration file; instance detection wins when both are there.
    auto instance = format_instance_json_path(pack);
    if (!instance) return fail(instance.error());
    auto has_instance = path_exists(*instance);
    if (!has_instance) return fail(has_instance.error());
    if (*has_instance) return run_instance_pack(ctx.io, pack, *image);
    auto segmentation = format_segmentation_json_path(pack);
    if (!segmentation) return fail(segmentation.error());
    auto has_segmentation = path_exists(*segmentation);
    if (!has_segmentation) return fail(has_segmentation.error());
    if (*has_segmentation) return run_segmentation_pack(ctx.io, pack, *image);
    return fail(EngineError::CoreMLRequiresMacOS);
}

Status segment_command(CommandContext& ctx) {
    if (auto w = ctx.err.write("Native SAM currently requires macOS Core ML.\n"); !w) return w;
    return fail(EngineError::CoreMLRequiresMacOS);
}

}  // namespace orvo
