// A column's product does not depend on how many columns are multiplied at once: decoding
// runs one column, verification of drafted tokens up to eight, and both must give the same
// bits for the same input (the drafted path must reproduce one-token decoding exactly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/matmul.h"
#include "cpu/repack.h"
#include "support/quantize.h"

namespace orvo {
namespace {

std::vector<float> seeded(size_t n, uint64_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>((seed >> 40) % 2001) / 1000.0f - 1.0f;
    }
    return v;
}

TEST(QgemmRows, EachColumnEqualsItsSingleColumnProduct) {
    const uint64_t M = 67, K = 512;  // 16 row groups and 3 edge rows
    for (GgufTensorType type : {GgufTensorType::Q4_0, GgufTensorType::Q5_0, GgufTensorType::Q8_0,
                                GgufTensorType::Q4_K, GgufTensorType::Q5_K, GgufTensorType::Q6_K}) {
        const std::string bytes = test::quantize(type, seeded(M * K, 7));
        for (bool repack : {false, true}) {
            WeightMatrix W;
            W.rows = M;
            W.cols = K;
            W.data = reinterpret_cast<const uint8_t*>(bytes.data());
            W.type = type;
            W.row_bytes = bytes.size() / M;
            RepackedCopy copy;
            if (repack) {
                auto c = make_repacked_copy(W);
                if (!c) continue;  // no repacked layout for this type
                copy = std::move(*c);
                W.repacked = copy.bytes.get();
            }
            const std::vector<float> x = seeded(8 * K, 11);
            auto qa = quant_activations_init(K, 8);
            ASSERT_TRUE(qa.has_value());
            for (uint64_t N = 2; N <= 8; ++N) {
                quantize_activations(*qa, x.data(), N, K);
                std::vector<float> batch(N * M);
                qgemm_rows(W, *qa, batch.data(), N, 0, M);
                for (uint64_t c = 0; c < N; ++c) {
                    quantize_activations(*qa, x.data() + c * K, 1, K);
                    std::vector<float> one(M);
                    qgemm_rows(W, *qa, one.data(), 1, 0, M);
                    for (uint64_t r = 0; r < M; ++r)
                        ASSERT_EQ(one[r], batch[c * M + r]) << tensor_type_name(static_cast<uint32_t>(type)) << " repacked " << repack
                                                            << " N " << N << " column " << c << " row " << r;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvo
