// The image debugging commands: `image-rgb` (decode a JPEG to raw RGB bytes) and
// `vision-embed` (one image through a projector's CPU vision tower, with timings and
// statistics of the embedding rows).

#include <sched.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/numbers.h"
#include "cpu/worker_pool.h"
#include "vision/image_file.h"
#include "vision/mmproj.h"
#include "vision/preprocess.h"
#include "vision/tower.h"

namespace orvo {

// Fewer than two words prints the usage and counts as success. Otherwise the decoded pixels are
// written raw to the output file, and then "width height" goes to standard output.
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

namespace {

// CPUs of the affinity mask, 8 when the mask cannot be read.
uint64_t vision_embed_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts only the CPUs this process may run on; a failed query or an empty count falls back to
    // 8 threads.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 8;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint64_t>(n) : 8;
}

std::string_view as_bytes(const std::vector<float>& v) {
    // A byte view over the vector's floats in native byte order; it is valid only while the vector
    // lives unchanged.
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)};
}

// Prints `n` values after the prefix, five decimals each, separated by single spaces.
std::string value_line(std::string_view prefix, const float* v, uint64_t n) {
    std::string line(prefix);
    for (uint64_t i = 0; i < n; ++i) {
        if (i) line += ' ';
        line += format_fixed(v[i], 5);
    }
    return line + "\n";
}

}  // namespace

Status vision_embed_command(CommandContext& ctx, Args args) {
    // The layer limit is a shared global, so it is reset when the variable is absent, and a value
    // from an earlier call does not carry over.
    if (const std::string* v = ctx.env.get("ORVO_VLAYERS")) vision_layer_limit = parse_unsigned(*v);
    else vision_layer_limit.reset();
    if (args.size() < 2) return ctx.out.write("usage: orvo vision-embed MMPROJ.gguf IMAGE [OUT.f32]\n");

    // After IMAGE: the last word that does not begin with "--" is the output path.
    std::optional<std::string> out_path;
    bool gpu = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string_view w = args[i];
        if (w == "--gpu") gpu = true;
        // Any word not starting with "--", including a lone "-", replaces the output path, so the
        // last such word wins; "--gpu" is the only flag acted on.
        if (w.size() < 2 || !w.starts_with("--")) out_path = std::string(w);
    }

    // The pool is created first because loading the projector header takes it.
    auto pool = worker_pool_init(ctx.io, vision_embed_threads());
    if (!pool) return fail(pool.error());
    auto header = mmproj_load_header(ctx.io, std::string(args[0]), pool->get());
    if (!header) return fail(header.error());
    auto image = load_image_file(ctx.io, std::string(args[1]));
    if (!image) return fail(image.error());

    const uint64_t t0 = IoContext::monotonic_ns();
    auto planar = vision_preprocess(image_normalization(*header), *image);
    if (!planar) return fail(planar.error());
    const uint64_t t1 = IoContext::monotonic_ns();
    // Dumps the preprocessed planar floats before encoding, so preprocessing can be inspected even
    // if encoding fails.
    if (const std::string* dump = ctx.env.get("ORVO_DUMP_CHW")) {
        if (auto s = ctx.io.write_whole_file(*dump, as_bytes(*planar)); !s) return s;
    }
    const uint64_t tokens = image_token_count(*header);
    std::vector<float> rows;
    // A projector with many tokens or a wide projection can make this allocation fail; that
    // failure becomes OutOfMemory instead of an exception.
    try {
        rows.resize(tokens * header->projection_dim);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    // "--gpu" is refused only after loading, preprocessing and allocation have run.
    if (gpu) return fail(EngineError::Unsupported);
    if (auto s = vision_encode_cpu(*header, planar->data(), rows.data()); !s) return s;
    const uint64_t t2 = IoContext::monotonic_ns();

    // The statistics are accumulated in double so that the sums of many small floats keep their
    // precision.
    double sum = 0, squares = 0, absolute = 0;
    for (float v : rows) {
        sum += v;
        squares += static_cast<double>(v) * v;
        absolute += std::fabs(static_cast<double>(v));
    }
    std::string text = "image " + std::to_string(image->width) + "x" + std::to_string(image->height) + " -> " +
                       std::to_string(tokens) + " tokens x " + std::to_string(header->projection_dim) + "\n";
    text += "preprocess " + format_fixed(static_cast<double>(t1 - t0) / 1e6, 1) + " ms, encode " +
            format_fixed(static_cast<double>(t2 - t1) / 1e6, 0) + " ms\n";
    for (size_t i = 0; i < kVisionStageNames.size(); ++i)
        text += "  " + std::string(kVisionStageNames[i]) + ": " +
                format_fixed(static_cast<double>(header->stage_ns[i]) / 1e6, 0) + " ms\n";
    // Fewer than four values (a projection width of 0 gives none): the values there are.
    const uint64_t shown = std::min<uint64_t>(4, rows.size());
    text += value_line("first: ", rows.data(), shown);
    // With `shown` clamped to the row count, the last values start at size - shown, and both lines
    // stay inside the buffer.
    text += value_line("last:  ", rows.data() + rows.size() - shown, shown);
    text += "sum " + format_fixed(sum, 4) + "  l2 " + format_fixed(std::sqrt(squares), 4) + "  mean|x| " +
            format_fixed(absolute / static_cast<double>(rows.size()), 5) + "\n";
    if (auto s = ctx.out.write(text); !s) return s;
    // The embedding file is written only after the report has been printed.
    if (out_path) {
        if (auto s = ctx.io.write_whole_file(*out_path, as_bytes(rows)); !s) return s;
    }
    return {};
}

}  // namespace orvo
