// The models' input tensors, to the bit, and their plane layout.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "radiograph/input_tensor.h"

namespace orvo {
namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// Each expected value is the shortest decimal of the f32 result, so the literal is exact.
TEST(InputTensor, ImagenetValuesToTheBit) {
    struct Row {
        uint8_t v;
        float red, green, blue;
    };
    const Row rows[] = {
        {0, -2.117904f, -2.0357141f, -1.8044444f},
        {255, 2.2489083f, 2.4285715f, 2.64f},
        {128, 0.07406463f, 0.2051822f, 0.42649257f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.v));
        EXPECT_EQ(bits(imagenet_value(r.v, 0)), bits(r.red));
        EXPECT_EQ(bits(imagenet_value(r.v, 1)), bits(r.green));
        EXPECT_EQ(bits(imagenet_value(r.v, 2)), bits(r.blue));
    }
}

TEST(InputTensor, GreyModelValuesToTheBit) {
    EXPECT_EQ(bits(centred_grey_value(0)), bits(-1024.0f));
    EXPECT_EQ(bits(centred_grey_value(255)), bits(1024.0f));
    EXPECT_EQ(bits(centred_grey_value(128)), bits(4.015747f));
    EXPECT_EQ(bits(unit_value(128)), bits(0.5019608f));
    EXPECT_EQ(bits(unit_value(0)), bits(0.0f));
    EXPECT_EQ(bits(unit_value(255)), bits(1.0f));
}

TEST(InputTensor, GreyConversion) {
    struct Row {
        uint8_t r, g, b, grey;
    };
    const Row rows[] = {
        {255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}, {10, 20, 30, 18}, {255, 255, 255, 255}, {0, 0, 0, 0},
    };
    std::vector<uint8_t> rgb;
    for (const Row& r : rows) {
        EXPECT_EQ(grey_value(r.r, r.g, r.b), r.grey) << int(r.r) << "," << int(r.g) << "," << int(r.b);
        rgb.insert(rgb.end(), {r.r, r.g, r.b});
    }
    // The buffer version puts the grey value in all three bytes of every pixel.
    auto grey = grey_pixels(rgb);
    ASSERT_TRUE(grey);
    ASSERT_EQ(grey->size(), rgb.size());
    for (size_t i = 0; i < std::size(rows); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ((*grey)[3 * i + c], rows[i].grey) << i;
}

// Planes one after the other, each in pixel order; the one-plane model reads the red byte.
TEST(InputTensor, PlaneLayout) {
    const std::vector<uint8_t> rgb = {0, 128, 255, 255, 0, 128};  // two pixels
    auto imagenet = imagenet_tensor(rgb);
    ASSERT_TRUE(imagenet);
    ASSERT_EQ(imagenet->size(), 6u);
    const float expect_imagenet[6] = {imagenet_value(0, 0),   imagenet_value(255, 0), imagenet_value(128, 1),
                                      imagenet_value(0, 1),   imagenet_value(255, 2), imagenet_value(128, 2)};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits((*imagenet)[i]), bits(expect_imagenet[i])) << i;

    struct Row {
        SegmentationArchitecture arch;
        std::vector<float> expect;
    };
    const Row rows[] = {
        {SegmentationArchitecture::ChexUnet, {-1024.0f, 1024.0f}},
        {SegmentationArchitecture::BiovilUnet,
         {0.0f, 1.0f, unit_value(128), 0.0f, 1.0f, unit_value(128)}},
        {SegmentationArchitecture::RawGrayMaskClass,
         {0.0f, 1.0f, unit_value(128), 0.0f, 1.0f, unit_value(128)}},
        {SegmentationArchitecture::Deeplab, std::vector<float>(expect_imagenet, expect_imagenet + 6)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.arch));
        auto t = segmentation_tensor(r.arch, rgb);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->size(), r.expect.size());
        for (size_t i = 0; i < t->size(); ++i) EXPECT_EQ(bits((*t)[i]), bits(r.expect[i])) << i;
    }
}

// From a decoded image: stretched to the model's square whatever its shape, grey conversion
// before scaling for the grey models. A uniform picture stays uniform through the resampler,
// so every value of a plane is the value of the one colour.
TEST(InputTensor, FromWholeImages) {
    Image image;
    image.width = 3;
    image.height = 7;
    for (int i = 0; i < 21; ++i) image.pixels.insert(image.pixels.end(), {255, 0, 0});
    const size_t n640 = 640 * 640, n512 = 512 * 512;

    auto instance = instance_input(image);
    ASSERT_TRUE(instance);
    ASSERT_EQ(instance->size(), 3 * n640);
    for (size_t i = 0; i < instance->size(); i += 997) {
        const int plane = static_cast<int>(i / n640);
        ASSERT_EQ(bits((*instance)[i]), bits(imagenet_value(plane == 0 ? 255 : 0, plane))) << i;
    }

    struct Row {
        SegmentationArchitecture arch;
        size_t planes;
        float value[3];  // per plane
    };
    const Row rows[] = {
        {SegmentationArchitecture::ChexUnet, 1, {centred_grey_value(76)}},
        {SegmentationArchitecture::BiovilUnet, 3, {unit_value(76), unit_value(76), unit_value(76)}},
        {SegmentationArchitecture::RawGrayMaskClass, 3, {unit_value(76), unit_value(76), unit_value(76)}},
        {SegmentationArchitecture::Deeplab, 3, {imagenet_value(255, 0), imagenet_value(0, 1), imagenet_value(0, 2)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.arch));
        auto t = segmentation_input(r.arch, image);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->size(), r.planes * n512);
        for (size_t i = 0; i < t->size(); i += 997) ASSERT_EQ(bits((*t)[i]), bits(r.value[i / n512])) << i;
    }
}

}  // namespace
}  // namespace orvo
