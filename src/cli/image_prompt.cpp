// The image of `run --image` and `logits --image`: read, embedded (or found in the on-disk
// cache) and registered in the command's Generator, whose image ids the prompt then carries.

#include "cli/gen_reports.h"
#include "cli/model_commands.h"
#include "generate/generator.h"
#include "vision/image_file.h"
#include "vision/image_key.h"

namespace orvo {

Result<PromptPart> add_prompt_image(ModelCommandState& st, bool report) {
    VisionEncoder& encoder = *st.session.vision;
    auto bytes = read_image_bytes(st.ctx.io, std::string(st.opts.image_path));
    if (!bytes) return fail(bytes.error());
    auto rows = encoder.embed_image(*bytes);
    if (!rows) return fail(rows.error());
    if (report) {
        if (auto s = print_image_encoded(st.ctx.err, static_cast<double>(encoder.last_encode_ns()) / 1e6); !s)
            return fail(s.error());
    }
    const uint64_t tokens = encoder.image_tokens();
    auto index = append_image(st.generator, image_key(*bytes), std::move(*rows), tokens);
    if (!index) return fail(index.error());
    PromptPart part;
    part.kind = PromptPart::Kind::image;
    part.image_index = *index;
    part.rows = static_cast<uint32_t>(tokens);
    return part;
}

}  // namespace orvo
