#pragma once

// A ForwardEngine for the music tests: records every forward call and fills the logits row
// from a script of (last id, its position).

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "generate/generator.h"
#include "music/vocabulary.h"

namespace orvo::test {

class ScriptedMusicEngine final : public ForwardEngine {
public:
    struct Call {
        std::vector<uint32_t> ids;
        uint64_t position;
        OutputMode mode;
    };
    // Fills the logits after `id` at `position` (all zero before the script runs).
    std::function<void(std::span<float> logits, uint32_t id, uint64_t position)> script =
        [](std::span<float> logits, uint32_t id, uint64_t position) {
            // Well-formed piano groups: note, onset, duration, note, ...
            uint32_t next = aria::note_id(0, 48 + position % 24, 8);
            if (aria::is_note(id)) next = aria::onset_id(static_cast<uint32_t>(position % 500) * 10);
            else if (aria::is_onset(id)) next = aria::duration_id(200);
            logits[next] = 3.0f;
        };
    bool gpu = false;
    uint64_t context = 8192;
    std::vector<Call> calls;
    bool record = true;
    std::optional<EngineError> fail_with;  // every forward fails with it when set  // off: no call is recorded (and nothing is allocated per call)
    std::vector<float> row = std::vector<float>(aria::kVocabSize, 0.0f);

    bool on_gpu() const override { return gpu; }
    uint64_t context_length() const override { return context; }
    uint64_t vocab_size() const override { return row.size(); }
    uint64_t embedding_width() const override { return 8; }
    bool has_recurrent_layers() const override { return false; }
    bool accepts_image_rows() const override { return false; }
    uint64_t prefill_chunk() const override { return gpu ? 256 : 32; }
    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        if (fail_with) return fail(*fail_with);
        if (position + ids.size() > context) return fail(EngineError::ContextFull);
        if (record) calls.push_back({{ids.begin(), ids.end()}, position, mode});
        if (mode == OutputMode::last) {
            std::fill(row.begin(), row.end(), 0.0f);
            script(row, ids.back(), position + ids.size() - 1);
        }
        return {};
    }
    Status forward_rows(std::span<const float>, uint64_t, uint64_t, OutputMode) override {
        return fail(EngineError::ImagesNotSupported);
    }
    std::span<float> last_logits() override { return row; }
    Status forward_verify(std::span<const uint32_t>, uint64_t) override { return fail(EngineError::NotSupported); }
    std::span<float> logits_row(uint64_t) override { return {}; }
    bool can_verify() const override { return false; }
};

}  // namespace orvo::test
