// The JPEG decoder against libjpeg-turbo's djpeg on fixtures that cjpeg makes at test time,
// hand-made byte strings for the exact cases, refusals, and damaged input.
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_fixtures.h"
#include "support/random.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "vision/jpeg.h"

namespace orvo {
namespace {

using test::FrameComponent;
using test::jpeg_marker;
using test::jpeg_sof;
using test::kEoi;
using test::kSoi;

Result<Image> decode(const std::string& bytes, uint64_t max_pixels = kMaxJpegPixels) {
    return jpeg_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       max_pixels);
}

// Decodes `bytes`: the image when `accepted`, else checks the refusal (the decoder's one error
// name) and gives nothing.
std::optional<Image> decode_or_refuse(const std::string& bytes, bool accepted) {
    auto img = decode(bytes);
    if (!accepted) {
        EXPECT_FALSE(img.has_value());
        if (!img) {
            EXPECT_EQ(img.error(), EngineError::UnsupportedPlatform);
        }
        return std::nullopt;
    }
    EXPECT_TRUE(img.has_value());
    if (!img) return std::nullopt;
    return std::move(*img);
}

struct Diff {
    int max = 0;
    double mean = 0;
};

Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Diff d;
    if (a.size() != b.size() || a.empty()) return {999, 999};
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        d.max = std::max(d.max, e);
        sum += static_cast<uint64_t>(e);
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    return d;
}

struct CjpegCase {
    const char* name;
    uint64_t width, height;
    bool noisy;
    std::vector<std::string> args;
};

// Every kind of baseline file cjpeg writes, decoded by `orvo image-rgb` and by djpeg.
TEST(JpegDecoder, ImageRgbMatchesDjpeg) {
    const std::vector<CjpegCase> cases = {
        {"444", 61, 37, false, {"-sample", "1x1"}},
        {"420", 61, 37, false, {"-sample", "2x2"}},
        {"422", 61, 37, false, {"-sample", "2x1"}},
        {"440", 61, 37, false, {"-sample", "1x2"}},
        {"grey", 61, 37, false, {"-grayscale"}},
        {"rgb-ids", 40, 24, false, {"-rgb"}},
        {"optimized-q100", 33, 20, false, {"-optimize", "-quality", "100"}},
        {"restart-every-block", 61, 37, false, {"-sample", "1x1", "-restart", "1B"}},
        {"restart-every-row", 61, 37, false, {"-sample", "2x2", "-restart", "1"}},
        {"1x1", 1, 1, false, {"-sample", "1x1"}},
        {"1x1-420", 1, 1, false, {"-sample", "2x2"}},
        {"3x2", 3, 2, false, {"-sample", "1x1"}},
        {"17x9-420", 17, 9, false, {"-sample", "2x2"}},
        {"17x9-422", 17, 9, false, {"-sample", "2x1"}},
        // Sharp chroma changes up to the last column: pins the right-edge upsampling weights.
        {"noisy-422", 61, 37, true, {"-sample", "2x1", "-quality", "95"}},
        {"noisy-420", 61, 37, true, {"-sample", "2x2", "-quality", "95"}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgb = test::test_picture(c.width, c.height, c.noisy);
        const std::string jpg = test::make_jpeg(dir, std::string(c.name) + ".jpg", rgb, c.width, c.height, c.args);
        ASSERT_FALSE(jpg.empty());
        const std::string out = dir.file(std::string(c.name) + ".rgb");
        auto r = test::run_orvo({"image-rgb", jpg, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(c.width) + " " + std::to_string(c.height) + "\n");
        EXPECT_EQ(r.err, "");
        const std::string got = test::read_file_bytes(out);
        ASSERT_EQ(got.size(), c.width * c.height * 3);
        uint64_t w = 0, h = 0;
        const auto ref = test::djpeg_rgb(jpg, w, h);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        const Diff d = compare(std::vector<uint8_t>(got.begin(), got.end()), ref);
        EXPECT_LE(d.max, 4);
        EXPECT_LE(d.mean, 0.5);
        // A greyscale file gives R = G = B.
        if (std::string(c.name) == "grey") {
            for (size_t i = 0; i < got.size(); i += 3) ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]);
        }
    }
}

TEST(JpegDecoder, ImageRgbUsageAndRefusals) {
    test::TempDir dir;
    // One operand: the usage line on standard output, status 0, nothing created.
    auto usage = test::run_orvo({"image-rgb", dir.file("x.jpg")});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, "usage: orvo image-rgb IMAGE OUT.rgb\n");
    auto none = test::run_orvo({"image-rgb"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "usage: orvo image-rgb IMAGE OUT.rgb\n");

    const auto rgb = test::test_picture(24, 16, false);
    const std::string base = test::make_jpeg(dir, "base.jpg", rgb, 24, 16, {"-sample", "1x1"});
    ASSERT_FALSE(base.empty());
    std::string twelve_bit = test::read_file_bytes(base);
    const size_t sof = twelve_bit.find(std::string("\xFF\xC0", 2));
    ASSERT_NE(sof, std::string::npos);
    twelve_bit[sof + 4] = 12;  // sample precision

    struct Refused {
        const char* name;
        std::string bytes;
    };
    const std::vector<Refused> refused = {
        {"progressive.jpg", test::read_file_bytes(test::make_jpeg(dir, "p.jpg", rgb, 24, 16, {"-progressive"}))},
        {"arithmetic.jpg", test::read_file_bytes(test::make_jpeg(dir, "a.jpg", rgb, 24, 16, {"-arithmetic"}))},
        {"twelve-bit.jpg", twelve_bit},
        {"cmyk.jpg", kSoi + jpeg_sof(0xC0, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}}) + kEoi},
        {"lossless.jpg", kSoi + jpeg_sof(0xC3, 8, 8, {{1, 0x11, 0}}) + kEoi},
        {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29)},
        {"empty.jpg", ""},
        {"soi-only.jpg", kSoi},
    };
    for (const auto& f : refused) {
        SCOPED_TRACE(f.name);
        if (std::string(f.name) != "empty.jpg") {
            ASSERT_FALSE(f.bytes.empty());
        }
        const std::string in = test::write_test_file(dir, f.name, f.bytes);
        const std::string out = dir.file(std::string(f.name) + ".rgb");
        auto r = test::run_orvo({"image-rgb", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: UnsupportedPlatform\n");
        EXPECT_EQ(r.out, "");
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0) << "output file created";
    }
    // File errors keep their names.
    auto missing = test::run_orvo({"image-rgb", dir.file("nope.jpg"), dir.file("o.rgb")});
    EXPECT_EQ(missing.err, "error: FileNotFound\n");
    auto is_dir = test::run_orvo({"image-rgb", dir.path(), dir.file("o.rgb")});
    EXPECT_EQ(is_dir.err, "error: IsDir\n");
}

// Exact pixel values of frames without scans, and the RGB / YCbCr choice.
TEST(JpegDecoder, FrameWithoutScanGivesConvertedZeroPlanes) {
    const std::vector<FrameComponent> ycc = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
    struct Case {
        const char* name;
        std::string bytes;
        uint8_t r, g, b;
    };
    const std::vector<Case> cases = {
        {"ycbcr", kSoi + jpeg_sof(0xC0, 5, 3, ycc) + kEoi, 0, 135, 0},
        {"grey", kSoi + jpeg_sof(0xC0, 5, 3, {{1, 0x11, 0}}) + kEoi, 0, 0, 0},
        {"extended-sequential", kSoi + jpeg_sof(0xC1, 5, 3, ycc) + kEoi, 0, 135, 0},
        // Adobe transform 0 and no JFIF: the planes are copied as RGB.
        {"adobe-rgb", kSoi + test::adobe_segment(0) + jpeg_sof(0xC0, 5, 3, ycc) + kEoi, 0, 0, 0},
        // The same with a JFIF segment: YCbCr again.
        {"adobe-jfif", kSoi + test::jfif_segment() + test::adobe_segment(0) + jpeg_sof(0xC0, 5, 3, ycc) + kEoi, 0, 135, 0},
        {"adobe-ycc", kSoi + test::adobe_segment(1) + jpeg_sof(0xC0, 5, 3, ycc) + kEoi, 0, 135, 0},
        // Components named R, G, B: RGB whatever the segments say.
        {"rgb-ids", kSoi + test::jfif_segment() + jpeg_sof(0xC0, 5, 3, {{'R', 0x11, 0}, {'G', 0x11, 0}, {'B', 0x11, 0}}) + kEoi,
         0, 0, 0},
        // No EOI at all.
        {"no-eoi", kSoi + jpeg_sof(0xC0, 5, 3, ycc), 0, 135, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = decode(c.bytes);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->width, 5u);
        EXPECT_EQ(img->height, 3u);
        ASSERT_EQ(img->pixels.size(), 45u);
        for (size_t i = 0; i < 45; i += 3) {
            EXPECT_EQ(img->pixels[i], c.r);
            EXPECT_EQ(img->pixels[i + 1], c.g);
            EXPECT_EQ(img->pixels[i + 2], c.b);
        }
    }
}

// Headers the decoder must refuse, before anything large is allocated.
TEST(JpegDecoder, RefusedHeaders) {
    const std::vector<FrameComponent> one = {{1, 0x11, 0}};
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"65535 x 65535", kSoi + jpeg_sof(0xC0, 65535, 65535, one) + kEoi},
        {"8193 x 8192", kSoi + jpeg_sof(0xC0, 8193, 8192, one) + kEoi},
        {"width 0", kSoi + jpeg_sof(0xC0, 0, 8, one) + kEoi},
        {"height 0 (DNL)", kSoi + jpeg_sof(0xC0, 8, 0, one) + kEoi},
        {"two components", kSoi + jpeg_sof(0xC0, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}}) + kEoi},
        {"sampling 5", kSoi + jpeg_sof(0xC0, 8, 8, {{1, 0x51, 0}}) + kEoi},
        {"sampling 3 vs 2", kSoi + jpeg_sof(0xC0, 8, 8, {{1, 0x31, 0}, {2, 0x21, 0}, {3, 0x11, 0}}) + kEoi},
        {"quant table 4", kSoi + jpeg_sof(0xC0, 8, 8, {{1, 0x11, 4}}) + kEoi},
        {"bad length", kSoi + jpeg_marker(0xC0, std::string("\x08\0\x08\0\x08\x01\x01\x11\0\0", 10)) + kEoi},
        {"no frame", kSoi + kEoi},
        {"junk before frame", kSoi + "abc"},
        {"DHT class 2", kSoi + jpeg_marker(0xC4, std::string(1, '\x20') + std::string(16, '\0')) + kEoi},
        {"DQT precision 2", kSoi + jpeg_marker(0xDB, std::string(1, '\x20') + std::string(64, '\x01')) + kEoi},
        {"DRI length 5", kSoi + jpeg_marker(0xDD, std::string("\0\x01\0", 3)) + kEoi},
        {"APP length 1", kSoi + std::string("\xFF\xE1\x00\x01", 4) + kEoi},
        {"not SOI", std::string("\xFF\xD9\xFF\xD8", 4)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto img = decode(bytes);
        ASSERT_FALSE(img.has_value());
        EXPECT_EQ(img.error(), EngineError::UnsupportedPlatform);
    }
    // 8192 x 8192 is the largest frame: a 64 x 8192 one (same row count) is accepted.
    auto tall = decode(kSoi + jpeg_sof(0xC0, 64, 8192, one) + kEoi);
    EXPECT_TRUE(tall.has_value());
    // A caller's lower limit holds exactly; a higher one leaves the decoder's own.
    const std::string frame_8x8 = kSoi + jpeg_sof(0xC0, 8, 8, one) + kEoi;
    EXPECT_TRUE(decode(frame_8x8, 64).has_value());
    EXPECT_FALSE(decode(frame_8x8, 63).has_value());
    EXPECT_FALSE(decode(kSoi + jpeg_sof(0xC0, 8193, 8192, one) + kEoi, UINT64_MAX).has_value());
}

// A sequential frame codes each component in exactly one scan. A scan that names a component
// an earlier scan coded is refused: otherwise every repeated scan header, a few bytes each,
// decodes the whole plane again from the zero bits past the end of the data.
TEST(JpegDecoder, EachComponentIsCodedInOneScan) {
    using test::jpeg_sos;
    const std::string grey = kSoi + test::one_code_tables() + jpeg_sof(0xC0, 64, 48, {{1, 0x11, 0}});
    const std::string ycc =
        kSoi + test::one_code_tables() + jpeg_sof(0xC1, 64, 48, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"grey, one scan", grey + jpeg_sos({1}) + kEoi, true},
        {"grey, one scan, no EOI", grey + jpeg_sos({1}), true},
        {"grey, the component again", grey + jpeg_sos({1}) + jpeg_sos({1}) + kEoi, false},
        {"grey, many scans", grey + [&] {
             std::string scans;
             for (int i = 0; i < 100; ++i) scans += jpeg_sos({1});
             return scans;
         }() + kEoi, false},
        {"three components, one scan", ycc + jpeg_sos({1, 2, 3}) + kEoi, true},
        {"three components, three scans", ycc + jpeg_sos({1}) + jpeg_sos({3}) + jpeg_sos({2}) + kEoi, true},
        {"three components, two of three scans", ycc + jpeg_sos({2}) + jpeg_sos({1, 3}) + kEoi, true},
        {"interleaved, then one of them again", ycc + jpeg_sos({1, 2, 3}) + jpeg_sos({2}) + kEoi, false},
        {"a fourth scan", ycc + jpeg_sos({1}) + jpeg_sos({2}) + jpeg_sos({3}) + jpeg_sos({1}) + kEoi, false},
        {"one component twice in one scan", ycc + jpeg_sos({1, 1}) + kEoi, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = decode_or_refuse(c.bytes, c.accepted);
        if (!img) continue;
        ASSERT_EQ(img->pixels.size(), 64u * 48u * 3u);
        // Zero coefficients: flat grey, or YCbCr (128, 128, 128) for the colour frames.
        for (uint8_t p : img->pixels) ASSERT_EQ(p, 128);
    }

    // A file cjpeg codes with one scan per component still decodes as djpeg decodes it.
    test::TempDir dir;
    const std::string script = dir.file("scans.txt");
    test::write_test_file(dir, "scans.txt", "0;\n2;\n1;\n");
    const auto rgb = test::test_picture(45, 29, true);
    const std::string jpg = test::make_jpeg(dir, "scans.jpg", rgb, 45, 29, {"-sample", "2x2", "-scans", script});
    ASSERT_FALSE(jpg.empty());
    ASSERT_EQ(test::read_file_bytes(jpg).find(std::string("\xFF\xDA\x00\x08\x01", 5)) != std::string::npos, true);
    auto img = decode(test::read_file_bytes(jpg));
    ASSERT_TRUE(img.has_value());
    uint64_t w = 0, h = 0;
    const Diff d = compare(img->pixels, test::djpeg_rgb(jpg, w, h));
    EXPECT_LE(d.max, 4);
    EXPECT_LE(d.mean, 0.5);
}

// Decoding follows the entropy-coded data, not the frame a header declares: the blocks decoded
// from the zeros read after the data ended, together with the blocks no scan reached, may
// outnumber the blocks decoded from data by at most 16384; past that the image is refused, and
// inside a scan at once. With the one-code tables every block takes two bits of data, so each
// zero byte codes four blocks.
TEST(JpegDecoder, ImagesShortOfDataAreRefused) {
    using test::jpeg_sos;
    const std::vector<FrameComponent> ycc = {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
    const std::string tables = test::one_code_tables();
    const std::string huge = kSoi + tables + jpeg_sof(0xC0, 8192, 8192, ycc);
    // 4096 x 1024 grey: 65,536 blocks, coded by 16,384 zero bytes.
    const std::string wide = kSoi + tables + jpeg_sof(0xC0, 4096, 1024, {{1, 0x11, 0}});
    auto zeros = [](size_t n) { return std::string(n, '\0'); };
    // A restart every 8 blocks: 8,192 intervals, each holding `each`.
    const std::string restart_8 = jpeg_marker(0xDD, std::string("\0\x08", 2));
    auto intervals = [](const std::string& each) {
        std::string s = each;
        for (int i = 1; i < 8192; ++i) s += std::string{'\xFF', static_cast<char>(0xD0 + (i - 1) % 8)} + each;
        return s;
    };
    // 2048 x 2560 with 2 x 2 luma: 81,920 luma blocks and 20,480 per chroma component.
    const std::string two_scans_420 =
        kSoi + tables + jpeg_sof(0xC1, 2048, 2560, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}}) + jpeg_sos({1}) +
        zeros(20480) + jpeg_sos({2}) + zeros(5120);
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // A few hundred bytes that used to cost seconds and hundreds of MB each.
        {"8192 x 8192, no data", huge + jpeg_sos({1, 2, 3}) + kEoi, false},
        {"8192 x 8192, no data, no EOI", huge + jpeg_sos({1, 2, 3}), false},
        // One component of three coded: the other two are reached by no scan.
        {"4096 x 1024, one scan of three",
         kSoi + tables + jpeg_sof(0xC1, 4096, 1024, ycc) + jpeg_sos({2}) + zeros(16384) + kEoi, false},
        {"8192 x 8192, no scan", kSoi + jpeg_sof(0xC0, 8192, 8192, ycc) + kEoi, false},
        // Zero bytes are data: a stream of them is decoded whole.
        {"all the data", wide + jpeg_sos({1}) + zeros(16384) + kEoi, true},
        {"cut one byte short", wide + jpeg_sos({1}) + zeros(16383) + kEoi, true},
        {"cut one byte short, no EOI", wide + jpeg_sos({1}) + zeros(16383), true},
        // The limit: 6,144 bytes code 24,576 blocks, and the other 40,960 are 16,384 more.
        {"data for 24,576 blocks", wide + jpeg_sos({1}) + zeros(6144) + kEoi, true},
        {"data for 24,572 blocks", wide + jpeg_sos({1}) + zeros(6143) + kEoi, false},
        // Restart markers: the count runs over the whole frame, not per interval.
        {"restart intervals with their data", wide + restart_8 + jpeg_sos({1}) + intervals(zeros(2)) + kEoi, true},
        {"restart intervals without data", wide + restart_8 + jpeg_sos({1}) + intervals("") + kEoi, false},
        // EOI at the first restart boundary ends the scan: the rest is reached by no scan.
        {"EOI at the first restart boundary", wide + restart_8 + jpeg_sos({1}) + kEoi, false},
        // Several scans: the count runs over the frame, so a last scan without data is taken.
        {"three scans, the last without data", two_scans_420 + jpeg_sos({3}) + kEoi, true},
        {"two scans of three", two_scans_420 + kEoi, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto img = decode_or_refuse(c.bytes, c.accepted)) {
            EXPECT_EQ(img->pixels.size(), img->width * img->height * 3);
        }
    }

    // A real file cut near its end still decodes as djpeg decodes it: the data ends in the last
    // MCU, and both decode the rest of that MCU from zero bits (EOI only, then 4 to 12 bytes of
    // data lost as well, which changes the picture).
    test::TempDir dir;
    const auto rgb = test::test_picture(61, 37, false);
    const std::string full = test::read_file_bytes(test::make_jpeg(dir, "cut.jpg", rgb, 61, 37, {"-sample", "2x2"}));
    ASSERT_GT(full.size(), 100u);
    auto whole = decode(full);
    ASSERT_TRUE(whole.has_value());
    for (size_t cut : {2u, 6u, 10u, 14u}) {
        SCOPED_TRACE(cut);
        const std::string path = test::write_test_file(dir, "cut.jpg", full.substr(0, full.size() - cut));
        auto img = decode(test::read_file_bytes(path));
        ASSERT_TRUE(img.has_value());
        uint64_t w = 0, h = 0;
        const Diff d = compare(img->pixels, test::djpeg_rgb(path, w, h, /*warnings_ok=*/true));
        EXPECT_LE(d.max, 4);
        EXPECT_LE(d.mean, 0.5);
        EXPECT_EQ(img->pixels == whole->pixels, cut == 2);
    }
}

class JpegDamage : public ::testing::Test {
protected:
    void SetUp() override {
        rgb = test::test_picture(48, 32, false);
        const std::string p = test::make_jpeg(dir, "d.jpg", rgb, 48, 32, {"-sample", "2x2", "-restart", "1B"});
        ASSERT_FALSE(p.empty());
        bytes = test::read_file_bytes(p);
        auto img = decode(bytes);
        ASSERT_TRUE(img.has_value());
        good = img->pixels;
    }
    test::TempDir dir;
    std::vector<uint8_t> rgb, good;
    std::string bytes;
};

// Tolerated damage: the image still comes out.
TEST_F(JpegDamage, ToleratedDamageStillDecodes) {
    // Restart markers whose numbers are all wrong.
    std::string renumbered = bytes;
    int rst = 0;
    for (size_t i = 0; i + 1 < renumbered.size(); ++i)
        if (static_cast<uint8_t>(renumbered[i]) == 0xFF && (static_cast<uint8_t>(renumbered[i + 1]) & 0xF8) == 0xD0) {
            renumbered[i + 1] = static_cast<char>(0xD0 + (rst++ * 3 + 5) % 8);
        }
    ASSERT_EQ(rst, 5);  // six MCUs, a marker between each two
    auto a = decode(renumbered);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->pixels, good);

    // Garbage after EOI, or no EOI at all.
    auto b = decode(bytes + "garbage\xFF\x01 more");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->pixels, good);
    auto c = decode(bytes.substr(0, bytes.size() - 2));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->pixels, good);

    // Cut inside the fourth MCU (the first of the second MCU row): the right size, and the
    // rows that only the first MCU row feeds as before.
    size_t cut = 0;
    for (int k = 0; k < 3; ++k) cut = bytes.find(std::string("\xFF", 1) + static_cast<char>(0xD0 + k), cut) + 2;
    auto d = decode(bytes.substr(0, cut + 3));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, 48u);
    EXPECT_EQ(d->height, 32u);
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + 48 * 3 * 8, d->pixels.begin()));
}

// A scan that names a Huffman table no segment defined, or a component whose quantisation
// table was never defined, is refused.
TEST_F(JpegDamage, UndefinedTablesAreRefused) {
    const size_t sos = bytes.find(std::string("\xFF\xDA", 2));
    ASSERT_NE(sos, std::string::npos);
    std::string huff = bytes;
    huff[sos + 6] = 0x33;  // first scan component: DC table 3, AC table 3
    auto a = decode(huff);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), EngineError::UnsupportedPlatform);

    const size_t sof = bytes.find(std::string("\xFF\xC0", 2));
    ASSERT_NE(sof, std::string::npos);
    std::string quant = bytes;
    quant[sof + 12] = 3;  // first component's quantisation table
    auto b = decode(quant);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), EngineError::UnsupportedPlatform);
}

// Seeded random damage never reads outside the input or crashes (run under ASan/UBSan by
// scripts/asan-unit); every outcome is an image of the declared size or UnsupportedPlatform.
TEST_F(JpegDamage, RandomDamageIsSafe) {
    test::Rng rng(11);
    for (int round = 0; round < 400; ++round) {
        std::string m = bytes;
        const int edits = 1 + static_cast<int>(rng.below(6));
        for (int e = 0; e < edits; ++e) m[rng.below(m.size())] = static_cast<char>(rng.below(256));
        if (round % 4 == 0) m.resize(rng.below(m.size()));
        auto img = decode(m);
        if (img) EXPECT_EQ(img->pixels.size(), img->width * img->height * 3);
        else EXPECT_EQ(img.error(), EngineError::UnsupportedPlatform);
    }
}

}  // namespace
}  // namespace orvo
