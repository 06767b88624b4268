// The `tokenize` and `logits` diagnostic commands.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "cli/model_commands.h"
#include "common/numbers.h"
#include "generate/forward.h"
#include "generate/generate.h"
#include "generate/sampler.h"
#include "generate/text_sinks.h"
#include "model/chat_template.h"
#include "model/detokenize.h"
#include "model/tokenizer.h"

namespace orvo {

namespace {

// "{ a, b, c }\n"; an empty list prints "{  }\n".
Status print_id_list(Writer& w, const std::vector<uint32_t>& ids) {
    std::string s = "{ ";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(ids[i]);
    }
    s += " }\n";
    return w.write(s);
}

// The prompt as one user message in the session's chat format; `id_limit` as for
// render_chat_prompt (0: none).
Status render_user_prompt(const ModelCommandState& st, std::vector<uint32_t>& ids, uint64_t id_limit = 0) {
    PromptMessage msg;
    msg.text = st.prompt;
    msg.role = PromptRole::user;
    return render_chat_prompt(st.session.tokenizer, st.session.template_family, std::span<const PromptMessage>(&msg, 1),
                              st.system, ids, id_limit);
}

Status print_logit_candidate(Writer& w, uint64_t rank, uint64_t id, double p, float logit, std::string_view text) {
    std::string s = "  ";
    s += std::to_string(rank);
    s += "  id=";
    std::string id_text = std::to_string(id);
    if (id_text.size() < 7) id_text.append(7 - id_text.size(), ' ');
    s += id_text;
    s += " p=";
    s += format_fixed(p, 4);
    s += "  logit=";
    s += format_fixed(logit, 3);
    s += "  { ";
    for (size_t i = 0; i < text.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(static_cast<unsigned char>(text[i]));
    }
    s += " }\n";
    return w.write(s);
}

// With --image: the image part and the prompt text as one user message, through the
// generation routine with a limit of one token (the image goes in one pass of its rows). The
// generated token is discarded; the engine's last-row logits are those of the prompt.
Status image_prompt_logits(ModelCommandState& st) {
    auto image = add_prompt_image(st, false);
    if (!image) return fail(image.error());
    std::array<PromptPart, 2> parts{};
    parts[0] = *image;
    parts[1].kind = PromptPart::Kind::text;
    parts[1].text = st.prompt;
    PromptMessage msg;
    msg.role = PromptRole::user;
    msg.text = st.prompt;
    msg.parts = std::span<const PromptPart>(parts);
    // Generation refuses a prompt that is not shorter than the context: so does the render,
    // before tokenizing the whole of a far longer one.
    std::vector<uint32_t> ids;
    if (auto s = render_chat_prompt(st.session.tokenizer, st.session.template_family, {&msg, 1}, st.system, ids,
                                    st.generator.engine->context_length());
        !s)
        return s;
    SamplerConfig fixed;
    fixed.seed = 0;
    fixed.temperature = 0.0f;
    fixed.top_k = 40;
    fixed.top_p = 0.9f;
    fixed.min_p = 0.0f;
    fixed.repeat_penalty = 1.0f;
    fixed.repeat_last_n = 64;
    Sampler sampler;
    init_sampler(sampler, fixed);
    ReplySink reply;
    ReplyTokenSink sink(st.session.tokenizer, reply);
    auto r = generate(st.generator, ids, 1, sampler, {st.stop_ids.data(), st.stop_count}, sink);
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Status tokenize_command(ModelCommandState& st) {
    if (!st.has_prompt) return {};
    const Tokenizer& tok = st.session.tokenizer;
    std::vector<uint32_t> ids;
    if (st.opts.parse_special) {
        if (tok.add_bos && tok.bos_id) ids.push_back(*tok.bos_id);
        if (auto s = tokenize(tok, st.prompt, true, ids); !s) return s;
    } else {
        if (auto s = render_user_prompt(st, ids); !s) return s;
    }
    return print_id_list(st.ctx.out, ids);
}

Status logits_command(ModelCommandState& st) {
    if (!st.has_prompt) return st.ctx.err.write("logits needs -p <prompt>\n");
    if (!st.opts.image_path.empty()) {
        if (!st.session.vision) return st.ctx.err.write("--image needs a Gemma 3 / MedGemma model and its mmproj file\n");
        if (auto s = image_prompt_logits(st); !s) return s;
    } else {
        // The prompt may fill the context exactly; one id more fails the forward with
        // ContextFull, which a prompt certain to be longer gets without being tokenized whole.
        std::vector<uint32_t> ids;
        if (auto s = render_user_prompt(st, ids, st.generator.engine->context_length() + 1); !s)
            return fail(s.error() == EngineError::PromptTooLong ? EngineError::ContextFull : s.error());
        if (ids.empty()) return fail(EngineError::EmptyPrompt);
        for (uint64_t pos = 0; pos < ids.size(); pos += 32) {
            const uint64_t n = std::min<uint64_t>(32, ids.size() - pos);
            const bool last = pos + n == ids.size();
            if (auto s = forward_batch(st.session, ids.data() + pos, n, pos, last); !s) return s;
        }
    }
    std::span<const float> logits = engine_logits(st.session);
    float m = -INFINITY;
    for (float v : logits)
        if (v > m) m = v;
    double sum = 0.0;
    for (float v : logits)
        if (!std::isnan(v)) sum += std::exp(static_cast<double>(v) - static_cast<double>(m));

    std::vector<uint64_t> picked;
    std::string piece;
    for (uint64_t rank = 1; rank <= 8; ++rank) {
        uint64_t best = 0;
        bool found = false;
        for (uint64_t i = 0; i < logits.size(); ++i) {
            const float v = logits[i];
            if (std::isnan(v) || v == -INFINITY) continue;
            bool taken = false;
            for (uint64_t p : picked) taken |= p == i;
            if (taken) continue;
            if (!found || v > logits[best]) best = i, found = true;
        }
        picked.push_back(best);
        const float logit = logits.empty() ? 0.0f : logits[best];
        const double p = static_cast<double>(std::exp(logit - m)) / sum;
        piece.clear();
        token_to_piece(st.session.tokenizer, static_cast<uint32_t>(best), piece);
        if (auto s = print_logit_candidate(st.ctx.out, rank, best, p, logit, piece); !s) return s;
    }
    return {};
}

}  // namespace orvo
