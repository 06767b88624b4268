// run and chat: generation from the terminal.

#include "cli/model_commands.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/gen_reports.h"
#include "common/process.h"
#include "generate/generate.h"
#include "generate/text_sinks.h"
#include "model/chat_template.h"
#include "model/detokenize.h"

namespace orvo {

namespace {

// The errors with which a generation reports a lost link worker.
bool is_link_loss(EngineError e) {
    return e == EngineError::EndOfStream || e == EngineError::BadFrame || e == EngineError::AuthFailed ||
           e == EngineError::PeerError || e == EngineError::LinkDown;
}

[[noreturn]] void link_lost(CommandContext& ctx) {
    (void)ctx.out.write("\n");
    (void)ctx.out.flush();
    (void)ctx.err.write(
        "\nerror: the link to a worker machine was lost; the model's later layers are unavailable. Restart the "
        "worker and reload the model.\n");
    (void)ctx.err.flush();
    exit_process(2);
}

}  // namespace

Status run_command(ModelCommandState& st) {
    CommandContext& ctx = st.ctx;
    const RunOptions& o = st.opts;
    if (!st.has_prompt) return ctx.err.write("run needs -p <prompt>\n");
    // With an image the message is two parts: the image, then the prompt text (formats that
    // cannot show images read the text alone).
    std::array<PromptPart, 2> parts{};
    PromptMessage msg;
    msg.role = PromptRole::user;
    msg.text = st.prompt;
    if (!o.image_path.empty()) {
        if (!st.session.vision)
            return ctx.err.write(
                "--image needs a Gemma 3 / MedGemma model and its mmproj file (--mmproj FILE, or next to the model)\n");
        auto image = add_prompt_image(st, !o.quiet);
        if (!image) return fail(image.error());
        parts[0] = *image;
        parts[1].kind = PromptPart::Kind::text;
        parts[1].text = st.prompt;
        msg.parts = std::span<const PromptPart>(parts);
    }

    Generator* gen = &st.generator;

    // A prompt that cannot fit the context is refused (PromptTooLong) before it is tokenized whole.
    std::vector<uint32_t> ids;
    if (auto r = render_chat_prompt(st.session.tokenizer, st.session.template_family, {&msg, 1}, st.system, ids,
                                    gen->engine->context_length());
        !r)
        return r;

    Sampler sampler;
    init_sampler(sampler, o.sampler);
    ReplySink reply;
    const bool stream = !o.json && o.output_path.empty();
    reply.writer = stream ? &ctx.out : nullptr;
    ReplyTokenSink sink(st.session.tokenizer, reply);
    auto res = generate(*gen, ids, o.n_predict, sampler, {st.stop_ids.data(), st.stop_count}, sink);
    if (!res) {
        if (is_link_loss(res.error())) link_lost(ctx);
        return fail(res.error());
    }

    const double prefill = tokens_per_second(res->prompt_tokens - res->reused_tokens, res->prefill_ns);
    const double decode = tokens_per_second(res->generated_tokens, res->decode_ns);
    if (o.json) {
        const std::string j = write_run_json(model_file_name(o.model_path), reply.text, *res, prefill, decode);
        if (!o.output_path.empty()) {
            if (auto w = ctx.io.write_whole_file(std::string(o.output_path), j); !w) return w;
        } else {
            if (auto w = ctx.out.write(j + "\n"); !w) return w;
        }
    } else if (!o.output_path.empty()) {
        if (auto w = ctx.io.write_whole_file(std::string(o.output_path), reply.text); !w) return w;
    } else {
        if (auto w = ctx.out.write("\n"); !w) return w;
    }

    if (!o.quiet) {
        if (auto w = print_speed_summary(ctx.err, res->prompt_tokens, prefill, res->generated_tokens, decode,
                                         res->finish_length ? "length" : "stop");
            !w)
            return w;
        if (gen->assistant != nullptr || gen->lookup_on) {
            if (auto w = print_spec_statistics(ctx.err, *gen); !w) return w;
        }
    }
    return {};
}

namespace {

// Lines of standard input through an 8,192-byte buffer.
class LineReader {
public:
    enum class Result { line, end, too_long, error };

    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its line feed. At the end of input the rest is the last line.
    // A line that does not fit the buffer is skipped up to its line feed (too_long).
    Result next(std::string& line) {
        bool overflow = false;
        for (;;) {
            for (size_t i = start_; i < len_; ++i) {
                if (buf_[i] != '\n') continue;
                if (!overflow) line.assign(buf_ + start_, i - start_);
                start_ = i + 1;
                return overflow ? Result::too_long : Result::line;
            }
            if (eof_) {
                if (overflow) return Result::too_long;
                if (start_ == len_) return Result::end;
                line.assign(buf_ + start_, len_ - start_);
                start_ = len_;
                return Result::line;
            }
            if (start_ > 0) {  // keep the partial line at the front
                std::memmove(buf_, buf_ + start_, len_ - start_);
                len_ -= start_;
                start_ = 0;
            }
            if (len_ == sizeof buf_) {  // no line feed in a full buffer: the line is too long
                overflow = true;
                len_ = 0;
            }
            const ssize_t got = ::read(fd_, buf_ + len_, sizeof buf_ - len_);
            if (got < 0) {
                if (errno == EINTR) continue;
                return Result::error;
            }
            if (got == 0) eof_ = true;
            len_ += static_cast<size_t>(got);
        }
    }

private:
    int fd_;
    char buf_[8192];
    size_t start_ = 0, len_ = 0;
    bool eof_ = false;
};

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Status chat_command(ModelCommandState& st) {
    CommandContext& ctx = st.ctx;
    Generator* gen = &st.generator;
    Sampler sampler;
    init_sampler(sampler, st.opts.sampler);  // carries on across turns, never re-seeded

    struct Turn {
        std::string text;
        PromptRole role;
    };
    std::vector<Turn> conversation;
    std::vector<PromptMessage> messages;
    std::vector<uint32_t> ids;
    LineReader reader(STDIN_FILENO);
    std::string line;

    if (auto w = ctx.out.write("orvo chat - /reset clears history, /quit exits\n"); !w) return w;
    for (;;) {
        if (auto w = ctx.out.write("\n> "); !w) return w;
        if (auto w = ctx.out.flush(); !w) return w;
        const LineReader::Result got = reader.next(line);
        if (got == LineReader::Result::end || got == LineReader::Result::error) break;
        if (got == LineReader::Result::too_long) {
            // A line the buffer cannot hold is skipped and said so, not taken for the end.
            if (auto w = ctx.err.write("[error: line too long (at most 8191 bytes); ignored]\n"); !w) return w;
            if (auto w = ctx.err.flush(); !w) return w;
            continue;
        }
        const std::string_view text = trim_blanks(line);
        if (text.empty()) continue;
        if (text == "/quit" || text == "/exit") break;
        if (text == "/reset") {
            conversation.clear();
            gen->cached_ids.clear();
            continue;
        }
        conversation.push_back({std::string(text), PromptRole::user});

        messages.clear();
        for (const Turn& t : conversation) {
            PromptMessage m;
            m.text = t.text;
            m.role = t.role;
            messages.push_back(m);
        }
        ids.clear();
        Result<GenerationResult> res = fail(EngineError::PromptTooLong);
        ReplySink reply;
        reply.writer = &ctx.out;
        ReplyTokenSink sink(st.session.tokenizer, reply);
        // A conversation past the context is reported like generation's own refusal of it.
        if (auto r = render_chat_prompt(st.session.tokenizer, st.session.template_family, messages, st.system, ids,
                                        gen->engine->context_length());
            !r) {
            if (r.error() != EngineError::PromptTooLong) return r;
        } else {
            res = generate(*gen, ids, st.opts.n_predict, sampler, {st.stop_ids.data(), st.stop_count}, sink);
        }
        if (!res) {
            std::string msg = "\n[error: ";
            msg += error_name(res.error());
            msg += "]\n";
            if (auto w = ctx.err.write(msg); !w) return w;
            if (auto w = ctx.err.flush(); !w) return w;  // shown now, not after the next turn
            // A lost worker stays lost for the session: every later turn would fail the same way.
            if (is_link_loss(res.error())) link_lost(ctx);
            continue;
        }
        conversation.push_back({std::move(reply.text), PromptRole::assistant});
        if (auto w = print_chat_stats(ctx.err, res->generated_tokens, res->decode_ns, res->reused_tokens); !w)
            return w;
        if (auto w = ctx.err.flush(); !w) return w;
    }
    return {};
}

}  // namespace orvo
