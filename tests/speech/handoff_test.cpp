// The engine hands its speech and maths words to the runtime built beside it.
#include <gtest/gtest.h>

#include "speech_test_util.h"

namespace orvo::speech {
namespace {

// Runs the engine binary from the test utilities with the given words after it, in order, and
// returns the child's exit status, standard output and standard error.
orvo::test::ProcessOutcome run_engine(const std::vector<std::string>& args) {
    orvo::test::RunSpec spec;
    spec.argv.push_back(test::engine_binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return orvo::test::run_process(spec);
}

TEST(Handoff, EngineRunsTheRuntimeFromTheBuildTree) {
    // Multiplication binds tighter than addition: 2 * 3 = 6, plus 1 gives 7, and the answer is
    // printed after the expression as it was written.
    auto r = run_engine({"calculate", "--expression", "1 + 2 * 3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 + 2 * 3 = 7\n");
    EXPECT_EQ(r.err, "");
    // The runtime's status comes back through the engine.
    auto refused = run_engine({"calculate", "--expression", "1/0"});
    // A refused expression is an invalid argument, status 2, and the runtime's message reaches
    // standard error unchanged.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "error: Division by zero\n");
    // An input file that cannot be read is the other kind of failure, status 1.
    auto failed = run_engine({"calculate", "--input", "/nonexistent/request.json"});
    EXPECT_EQ(failed.status, 1);
}

TEST(Handoff, HelpWordsCountOnlyInOptionPositions) {
    struct Case {
        std::vector<std::string> args;
        bool help;  // the engine prints the command's help section
    };
    // The help word counts only where an option name may stand; as the value of a value option, or
    // after -- in remote, it is data.
    const Case cases[] = {
        {{"calculate", "--expression", "-h"}, false},
        {{"calculate", "--request-json", "--help"}, false},
        {{"calculate", "--expression", "1", "-h"}, true},
        {{"calculate", "-h", "--expression", "1"}, true},
        {{"models", "list", "--models-dir", "-h"}, false},
        {{"models", "list", "--json", "--help"}, true},
        {{"remote", "--host", "-h", "--", "version"}, false},
        {{"remote", "--engine", "--help", "--host", "h", "--", "version", "-h"}, false},
        {{"remote", "--host", "h", "-h", "--", "version"}, true},
        {{"speak", "-p", "-h", "-o", "x.wav"}, false},
        {{"transcribe", "a.wav", "-o", "--help"}, false},
        {{"transcribe", "a.wav", "--help"}, true},
    };
    for (const Case& c : cases) {
        auto r = run_engine(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // Help is recognised only by status 0 with output starting at the version line and
        // COMMAND, so an error run counts as no help.
        const bool printed_help = r.status == 0 && r.out.starts_with("orvo 0.2.4\nCOMMAND ");
        EXPECT_EQ(printed_help, c.help) << line << "\n" << r.out << r.err;
    }
}

}  // namespace
}  // namespace orvo::speech
