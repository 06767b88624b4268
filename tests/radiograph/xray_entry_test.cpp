// The entry called directly, as a caller other than the dispatch would: "--help" in the
// command's own option positions, and the writers each word uses. Nothing here touches the
// file system (every case stops before the output directory).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radiograph/xray_command.h"

namespace orvo {
namespace {

struct Outcome {
    Status status;
    std::string out, err;
};

Outcome call_xray(std::vector<std::string_view> args) {
    IoContext io;
    EnvMap env;
    Outcome o;
    Writer out(&o.out), err(&o.err);
    CommandContext ctx{io, env, out, err};
    o.status = xray_command(ctx, args);
    return o;
}

TEST(XrayEntry, HelpOnlyInOptionPositions) {
    const std::string usage = "usage: orvo xray MODELPACK --image IMAGE --output DIRECTORY\n";
    ASSERT_EQ(usage.size(), 60u);
    struct Row {
        std::vector<std::string_view> args;
        std::optional<EngineError> error;  // none: the usage line and success
    };
    const Row rows[] = {
        {{}, {}},
        {{"--help"}, {}},
        {{"pack", "--help"}, {}},
        {{"pack", "--image", "a.jpg", "--help"}, {}},
        {{"pack", "--size", "--help"}, EngineError::UnknownArgument},   // an option's value
        {{"pack", "--image", "--help"}, EngineError::OutputRequired},   // "--help" is the image
        {{"pack", "x", "--help"}, EngineError::UnknownArgument},        // "--help" is x's value
        {{"--image", "a.jpg"}, EngineError::MissingArgument},  // the first word is the pack, whatever it is
    };
    for (const Row& r : rows) {
        std::string shown;
        for (auto a : r.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const Outcome o = call_xray(r.args);
        EXPECT_EQ(o.err, "");
        if (!r.error) {
            EXPECT_TRUE(o.status);
            EXPECT_EQ(o.out, usage);
        } else {
            ASSERT_FALSE(o.status);
            EXPECT_EQ(error_name(o.status.error()), error_name(*r.error));
            EXPECT_EQ(o.out, "");
        }
    }
}

TEST(XrayEntry, SegmentWritesItsNoticeToStandardError) {
    IoContext io;
    EnvMap env;
    std::string out_text, err_text;
    Writer out(&out_text), err(&err_text);
    CommandContext ctx{io, env, out, err};
    const Status s = segment_command(ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EngineError::CoreMLRequiresMacOS);
    EXPECT_EQ(err_text, "Native SAM currently requires macOS Core ML.\n");
    EXPECT_EQ(err_text.size(), 45u);
    EXPECT_EQ(out_text, "");
}

}  // namespace
}  // namespace orvo
