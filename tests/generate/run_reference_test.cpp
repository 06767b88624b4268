// `orvo run --temp 0` continues a prompt exactly as greedy decoding over the independent
// double-precision reference does, on several architectures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "generate/reference_model.h"
#include "model/detokenize.h"
#include "model/gguf.h"
#include "model/tokenizer.h"
#include "model/tokenizer_gguf.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

// Collects every maximal run of decimal digits as one id and skips all other characters, so "[12,
// 7]" gives 12 then 7; text with no digits gives an empty vector.
std::vector<uint32_t> printed_ids(const std::string& text) {
    std::vector<uint32_t> ids;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] >= '0' && text[i] <= '9') {
            size_t j = i;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(i, j - i))));
            i = j;
        } else {
            ++i;
        }
    }
    return ids;
}

// For each case, the ids that `orvo tokenize` prints start both continuations, so the reference
// and the run see the same prompt.
TEST(RunReference, GreedyRunMatchesReferenceContinuation) {
    struct Case {
        const char* arch;
        double penalty;  // the run's --repeat-penalty (1.1 is the default)
    };
    for (const Case& c : {Case{"llama", 1.0}, Case{"llama", 1.1}, Case{"qwen35", 1.1}, Case{"gemma3", 1.0}}) {
        const char* arch = c.arch;
        SCOPED_TRACE(std::string(arch) + " penalty " + std::to_string(c.penalty));
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        write_tiny_model(tiny_arch_options(arch), path);

        auto tok_out = run_orvo({"tokenize", path, "-p", "hi"});
        ASSERT_EQ(tok_out.status, 0) << tok_out.err;
        std::vector<uint32_t> ids = printed_ids(tok_out.out);
        ASSERT_FALSE(ids.empty());

        IoContext io;
        auto file = open_gguf(io, path);
        ASSERT_TRUE(file);
        auto tok = build_tokenizer(*file);
        ASSERT_TRUE(tok);
        // Only the first n_stops entries hold end-of-turn ids; the rest stay zero and are never
        // searched.
        std::array<uint32_t, 4> stops{};
        const size_t n_stops = find_end_of_turn_token(*tok, stops);

        // Greedy over the reference, stopping where its decision is too close to call for an
        // f32 engine (the comparison ends there).
        const RefModel ref = load_ref_model(path);
        std::string expected;
        bool clear = true;
        int compared = 0;
        for (int step = 0; step < 20 && clear; ++step) {
            // Every step recomputes all positions of the grown sequence, and only the last row
            // decides the next id.
            std::vector<double> last = ref_logits(ref, ids).back();
            // The repetition penalty over the last 64 ids, once per occurrence.
            for (size_t i = ids.size() > 64 ? ids.size() - 64 : 0; i < ids.size(); ++i) {
                double& x = last[ids[i]];
                // Positive logits are divided and the others multiplied, so a penalty above 1
                // lowers both; 2.2 becomes 2.0 and -1.0 becomes -1.1 at 1.1.
                x = x > 0 ? x / c.penalty : x * c.penalty;
            }
            size_t best = 0;
            for (size_t v = 1; v < last.size(); ++v)
                if (last[v] > last[best]) best = v;
            // With a single-entry vocabulary the runner-up stays at -1e300, so the gap is huge and
            // the step counts as clear.
            double second = -1e300;
            for (size_t v = 0; v < last.size(); ++v)
                if (v != best) second = std::max(second, last[v]);
            // A lead under 1e-3 could flip under f32 rounding. Comparison stops here and only the
            // prefix is checked.
            if (last[best] - second < 1e-3) {
                clear = false;
                break;
            }
            const uint32_t id = static_cast<uint32_t>(best);
            // An end-of-turn id ends the expected text without being appended or counted.
            if (std::find(stops.begin(), stops.begin() + n_stops, id) != stops.begin() + n_stops) break;
            token_to_piece(*tok, id, expected);
            ids.push_back(id);
            ++compared;
        }

        auto run = run_orvo(
            {"run", path, "-p", "hi", "-n", "20", "--temp", "0", "--repeat-penalty", std::to_string(c.penalty), "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        const std::string reply = run.out.substr(0, run.out.size() - 1);  // the closing newline
        EXPECT_GE(compared, 8) << "too few clear greedy steps to compare";
        // A clear run of 20 steps, or one cut by an end-of-turn id, must match exactly.
        if (clear) {
            EXPECT_EQ(reply, expected);
        } else {
            // After a near-tie the run may continue differently, so only the text before it must
            // agree.
            EXPECT_EQ(reply.substr(0, expected.size()), expected) << "agrees up to the near-tie";
        }
    }
}

}  // namespace
}  // namespace orvo::test
