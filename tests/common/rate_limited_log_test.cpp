// The rate limit of warnings that come in floods: one line an interval, the count of those left
// out with the next line or on its own, and the end of the running interval for callers that
// must wake to write that count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace orvo {
namespace {

using std::chrono::milliseconds;
using Clock = RateLimitedLog::Clock;

TEST(RateLimitedLog, CountsWhatItLeavesOutAndSaysWhenTheIntervalEnds) {
    std::vector<std::string> lines;
    RateLimitedLog log("", "departed clients", [&](std::string_view line) { lines.emplace_back(line); }, milliseconds(1000));
    const Clock::time_point t0{};
    EXPECT_EQ(log.interval_end(t0), std::nullopt) << "nothing written yet: a line would go out now";
    log.warn("a", t0);
    EXPECT_EQ(log.interval_end(t0 + milliseconds(1)), t0 + milliseconds(1000));
    log.warn("b", t0 + milliseconds(10));  // left out
    log.warn("c", t0 + milliseconds(999));  // left out
    EXPECT_EQ(log.flush(t0 + milliseconds(999)), t0 + milliseconds(1000));
    EXPECT_EQ(log.flush(t0 + milliseconds(1000)), std::nullopt);  // written on its own
    EXPECT_EQ(log.interval_end(t0 + milliseconds(1500)), t0 + milliseconds(2000)) << "the count's line began one";
    EXPECT_EQ(log.interval_end(t0 + milliseconds(2000)), std::nullopt);
    log.warn("d", t0 + milliseconds(2000));
    log.warn("e", t0 + milliseconds(2500));  // left out
    log.warn("f", t0 + milliseconds(3000));  // goes with the count
    const std::vector<std::string> expected = {
        "a",
        "2 more departed clients not shown",
        "d",
        "f (1 more departed clients not shown)",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace orvo
