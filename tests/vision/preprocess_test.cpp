// The resampler and the letterbox: placement examples, hand-computed weights and pixels, and
// the normalised planar output.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/random.h"
#include "vision/preprocess.h"
#include "vision/resize.h"

namespace orvo {
namespace {

// Each expected placement fits the longer side to S, scales the shorter side up to the next whole
// pixel, and centres it with the offset rounded down; for 640x480, 480 x 1.4 = 672 and y = (896 -
// 672) / 2 = 112.
TEST(Letterbox, Placement) {
    struct Case {
        uint64_t S, W, H;
        LetterboxPlacement want;  // width, height, x, y
    };
    // A 1x1 image fills the whole square, and 2000x1 keeps one row, placed at (896 - 1) / 2 = 447.
    const Case cases[] = {
        {896, 640, 480, {896, 672, 0, 112}},
        {896, 480, 640, {672, 896, 112, 0}},
        // 39 x 17.23077 is 672.00006 in single precision, rounded up to 673.
        {896, 52, 39, {896, 673, 0, 111}},
        {896, 1920, 1080, {896, 504, 0, 196}},
        {896, 2000, 1, {896, 1, 0, 447}},
        {896, 896, 896, {896, 896, 0, 0}},
        {896, 1, 1, {896, 896, 0, 0}},
        {224, 300, 200, {224, 150, 0, 37}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        const LetterboxPlacement p = letterbox_placement(c.S, c.W, c.H);
        EXPECT_EQ(p.width, c.want.width);
        EXPECT_EQ(p.height, c.want.height);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
    }
}

// The expected kernel sizes grow with the shrink ratio: an upscale or an equal size gives 3, a
// ratio of 2 gives 5, about 2.23 gives 7, and 5 gives 11.
TEST(Resize, WeightsPerDirection) {
    struct Case {
        uint64_t in, out, ksize;
    };
    const Case cases[] = {{2, 4, 3}, {100, 896, 3}, {896, 896, 3}, {1792, 896, 5}, {2000, 896, 7}, {4480, 896, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        auto w = resize_weights(c.in, c.out);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->ksize, c.ksize);
        ASSERT_EQ(w->bounds.size(), c.out);
        for (uint64_t o = 0; o < c.out; ++o) {
            // Each output reads count inputs starting at first, which must stay inside the input
            // and within ksize.
            const auto [first, count] = w->bounds[o];
            ASSERT_GE(first, 0);
            ASSERT_LE(static_cast<uint64_t>(first + count), c.in);
            ASSERT_LE(static_cast<uint64_t>(count), w->ksize);
            int64_t sum = 0;
            // The sum covers all ksize slots, so slots past count must be zero for it to reach
            // 2^22.
            for (uint64_t k = 0; k < w->ksize; ++k) sum += w->weights[o * w->ksize + k];
            EXPECT_NEAR(static_cast<double>(sum), 4194304.0, 4.0);  // normalised to 1 in 22-bit fixed point
        }
    }
    // Zero outputs are not an error.
    auto empty = resize_weights(5, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->bounds.empty());
}

// Two pixels to four: weights (1), (3/4, 1/4), (1/4, 3/4), (1), worked out by hand.
TEST(Resize, UpscaleByHand) {
    const std::vector<uint8_t> in = {0, 10, 100, 255, 30, 200};
    auto out = resize_rgb(in, 2, 1, 4, 1);
    ASSERT_TRUE(out.has_value());
    // Pixel two is 3/4 of (0, 10, 100) plus 1/4 of (255, 30, 200): 63.75 rounds to 64, then 15 and
    // 125; pixel three mirrors it, with 191.25 rounding to 191.
    const std::vector<uint8_t> want = {0, 10, 100, 64, 15, 125, 191, 25, 175, 255, 30, 200};
    EXPECT_EQ(*out, want);
    // The same along the other axis.
    auto col = resize_rgb(in, 1, 2, 1, 4);
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(*col, want);
}

TEST(Resize, CopiesAndConstants) {
    test::Rng rng(5);
    std::vector<uint8_t> px(37 * 23 * 3);
    for (auto& b : px) b = static_cast<uint8_t>(rng.below(256));
    auto same = resize_rgb(px, 37, 23, 37, 23);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, px);
    // A constant picture stays constant whatever the scale.
    const std::vector<uint8_t> flat(37 * 23 * 3, 77);
    // The weights sum to one, so any scale must leave every byte at exactly 77.
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{896, 551}, {5, 3}, {1, 1}, {37, 100}, {200, 23}}) {
        auto r = resize_rgb(flat, 37, 23, w, h);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), w * h * 3);
        for (uint8_t b : *r) ASSERT_EQ(b, 77);
    }
}

TEST(Preprocess, LetterboxedPlanes) {
    const ImageNormalization norm{896, {0.5f, 0.4f, 0.3f}, {0.25f, 0.2f, 0.5f}};
    Image img;
    img.width = 640;
    img.height = 480;
    img.pixels.assign(640 * 480 * 3, 0);
    for (size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = 255;
        img.pixels[i + 1] = 128;
        img.pixels[i + 2] = 3;
    }
    // 640x480 becomes 896x672 at y = 112, so rows 112 to 783 hold the image.
    auto planes = vision_preprocess(norm, img);
    ASSERT_TRUE(planes.has_value());
    ASSERT_EQ(planes->size(), 896u * 896u * 3u);
    const uint8_t value[3] = {255, 128, 3};
    for (int c = 0; c < 3; ++c) {
        const float* p = planes->data() + c * 896 * 896;
        // Padding normalises a zero byte: for red, (0 - 0.5) / 0.25 = -2, while the image red
        // gives (1 - 0.5) / 0.25 = 2.
        const float black = (0.0f - norm.mean[c]) / norm.std[c];
        const float inside = (static_cast<float>(value[c]) / 255.0f - norm.mean[c]) / norm.std[c];
        for (uint64_t y = 0; y < 896; ++y) {
            const bool border = y < 112 || y >= 784;
            // Exact equality holds because a constant image resamples to the same byte.
            for (uint64_t x = 0; x < 896; x += 97) ASSERT_EQ(p[y * 896 + x], border ? black : inside) << c << " " << y;
        }
    }
}

// An image of exactly S x S is copied unchanged onto the square.
TEST(Preprocess, SquareImageIsNotResampled) {
    const ImageNormalization norm{16, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    Image img;
    img.width = img.height = 16;
    test::Rng rng(9);
    img.pixels.resize(16 * 16 * 3);
    for (auto& b : img.pixels) b = static_cast<uint8_t>(rng.below(256));
    auto planes = vision_preprocess(norm, img);
    ASSERT_TRUE(planes.has_value());
    // Plane c at index i must equal byte c of interleaved pixel i.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ((*planes)[c * 256 + i], static_cast<float>(img.pixels[i * 3 + c]) / 255.0f);
}

}  // namespace
}  // namespace orvo
