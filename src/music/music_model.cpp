/*
 * Builds the session options for loading the music model, and after loading checks that the
 * tokenizer, the CPU output matrix when there is one, and a forward engine's logits row all match
 * the music vocabulary size.
 */
#include "music/music_model.h"

#include "generate/forward_engine.h"
#include "music/vocabulary.h"

namespace orvo {

SessionOptions music_session_options(const std::string& checkpoint, bool cpu_only, const SessionPlugins& plugins) {
    SessionOptions o;
    o.plugins.gpu_engine_init = plugins.gpu_engine_init;
    o.model_path = checkpoint;
    o.ctx = 8192;
    o.gpu = !cpu_only;
    o.compact_mask = 3;
    return o;
}

Status check_music_model(ModelSession& session) {
    if (auto s = check_aria_vocab(session.tokenizer); !s) return s;
    if (session.cpu_model && session.cpu_model->output_rows != aria::kVocabSize) return fail(EngineError::VocabMismatch);
    // The engine is built only so its sizes can be compared, and is released when the function
    // returns.
    auto engine = make_forward_engine(session);
    if (engine->vocab_size() != aria::kVocabSize || engine->last_logits().size() != aria::kVocabSize)
        return fail(EngineError::VocabMismatch);
    return {};
}

}  // namespace orvo
