// `orvo serve MODEL`: the OpenAI-compatible HTTP server over the loaded session.
#include <span>

#include "cli/model_commands.h"
#include "server/generator_backend.h"
#include "server/server.h"

namespace orvo {

Status serve_command(ModelCommandState& st) {
    GeneratorChatBackend backend(st.generator, st.session.template_family,
                                 std::span<const uint32_t>(st.stop_ids.data(), st.stop_count),
                                 st.session.vision.get());
    ServeArgs args;
    args.host = st.opts.host;
    args.port = st.opts.port;
    args.system_prompt = st.system;
    args.model_name = model_name_from_path(st.opts.model_path);
    args.vision = st.session.vision.get();
    args.template_family = static_cast<uint8_t>(st.session.template_family);
    return serve_command(backend, args, st.ctx.out);
}

}  // namespace orvo
