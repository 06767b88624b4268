// The kernel names the engine looks up.

#include <gtest/gtest.h>

#include <set>

#include "cuda/kernel_names.h"

namespace orvo {
namespace {

TEST(KernelNames, OneHundredAndEightDistinctNamesInLookupOrder) {
    const auto names = cuda_kernel_lookup_names();
    ASSERT_EQ(names.size(), 108u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 108u);
    EXPECT_EQ(names[0], "k_embed");
    EXPECT_EQ(names[11], "k_gemm_wg");
    EXPECT_EQ(names[12], "k_mq_q4k_store_r1_n1");
    EXPECT_EQ(names[12 + 1 * 12 + 2 * 4 + 3], "k_mq_q6k_gateup_r2_n8");  // [type 1][op 2][shape 3]
    EXPECT_EQ(names.back(), "k_mq_q5_1_gateup_r2_n8");
    for (const auto& n : names) EXPECT_LT(n.size(), 48u) << n;  // fits the 48-byte name buffer
}

}  // namespace
}  // namespace orvo
