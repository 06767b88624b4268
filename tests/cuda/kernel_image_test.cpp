// The embedded GPU kernel image and the PTX it was built from, checked against the host's
// view of the kernels: names, parameter bytes, the shape of the fat binary. The kernels cannot
// run here; these checks catch a host and an image that disagree before any GPU sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cuda/kernels/kernel_args.h"
#include "cuda/kernels/kernel_image.h"
#include "cuda/kernels/kernel_names.h"
#include "orvo_kernel_build.h"

namespace orvo {
namespace {

template <typename T>
T read_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One kernel of the PTX: its parameters' byte sizes in order, the text of its body and the
// bytes of the static shared variables declared in it.
struct PtxEntry {
    std::string name;
    std::vector<size_t> params;
    std::string body;
    size_t shared_bytes = 0;
};

struct Ptx {
    std::string version, target;
    std::vector<PtxEntry> entries;
};

// Reads the PTX line by line (it is tens of megabytes): directives, entry parameters, the
// entries' bodies and the static shared variables declared in them.
Ptx parse_ptx(const std::string& text) {
    Ptx ptx;
    static const std::regex shared(R"(\s*\.shared \.align \d+ \.(b8|f32|u32|b32) (\w+)(\[(\d+)\])?;)");
    static const std::regex param(R"(\s*\.param (?:\.align \d+ \.b8 \w+\[(\d+)\]|\.(u64|u32|s32|f32|s64|b64|b32) \w+),?)");
    enum { kOutside, kParams, kBeforeBody, kBody } state = kOutside;
    int depth = 0;
    std::cmatch m;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        switch (state) {
            case kOutside:
                if (line.starts_with(".version ")) ptx.version = line.substr(9);
                else if (line.starts_with(".target ")) ptx.target = line.substr(8);
                else if (const size_t e = line.find(".entry "); e != std::string::npos) {
                    ptx.entries.push_back({std::string(line.substr(e + 7, line.find('(') - e - 7)), {}, {}});
                    state = kParams;
                }
                break;
            case kParams:
                if (line.starts_with("\t.param") && std::regex_match(line.begin(), line.end(), m, param))
                    ptx.entries.back().params.push_back(m[1].matched ? std::stoul(m[1]) : (m[2].str().find("64") != std::string::npos ? 8 : 4));
                else if (line.starts_with(")")) state = kBeforeBody;
                break;
            case kBeforeBody:
                if (line.starts_with("{")) state = kBody, depth = 1;
                break;
            case kBody:
                for (char c : line) depth += c == '{' ? 1 : (c == '}' ? -1 : 0);
                if (depth == 0) {
                    state = kOutside;
                    break;
                }
                ptx.entries.back().body.append(line).append("\n");
                if (line.starts_with("\t.shared") && std::regex_match(line.begin(), line.end(), m, shared))
                    ptx.entries.back().shared_bytes += (m[1] == "b8" ? 1 : 4) * (m[4].matched ? std::stoul(m[4]) : 1);
                break;
        }
    }
    return ptx;
}

const Ptx& built_ptx() {
    static const Ptx ptx = [] {
        std::ifstream in(ORVO_KERNEL_PTX_FILE, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return parse_ptx(s.str());
    }();
    return ptx;
}

#define REQUIRE_PTX()                                                                         \
    if (std::string(ORVO_KERNEL_PTX_FILE).empty()) GTEST_SKIP() << "kernels not compiled by this build"; \
    ASSERT_FALSE(built_ptx().entries.empty()) << "no kernels in " ORVO_KERNEL_PTX_FILE

TEST(KernelNames, MatVecNamesFollowTypeOpShape) {
    char buf[kMqNameCapacity];
    struct Case {
        uint32_t type, op, shape;
        const char* name;
    };
    for (const Case& c : {Case{0, 0, 0, "k_mq_q4k_store_r1_n1"}, Case{1, 2, 3, "k_mq_q6k_gateup_r2_n8"},
                          Case{3, 1, 2, "k_mq_q4_0_add_r2_n4"}, Case{7, 2, 1, "k_mq_q5_1_gateup_r2_n1"}}) {
        EXPECT_EQ(format_mq_kernel_name(c.type, c.op, c.shape, buf), std::strlen(c.name));
        EXPECT_STREQ(buf, c.name);
    }
    // Out-of-range indices give an empty name rather than reading past the word tables.
    for (auto [t, o, s] : {std::array<uint32_t, 3>{8, 0, 0}, {0, 3, 0}, {0, 0, 4}}) {
        EXPECT_EQ(format_mq_kernel_name(t, o, s, buf), 0u);
        EXPECT_STREQ(buf, "");
    }
}

TEST(KernelNames, ImageOrderHoldsEveryLookedUpNameOnce) {
    const std::vector<std::string> image = kernel_image_entry_names();
    ASSERT_EQ(image.size(), 108u);
    std::multiset<std::string> looked_up(kNamedKernels.begin(), kNamedKernels.end());
    char buf[kMqNameCapacity];
    for (uint32_t t = 0; t < kWeightTypeCount; ++t)
        for (uint32_t o = 0; o < kMqOpCount; ++o)
            for (uint32_t s = 0; s < kMqShapeCount; ++s) looked_up.insert((format_mq_kernel_name(t, o, s, buf), buf));
    EXPECT_EQ(std::multiset<std::string>(image.begin(), image.end()), looked_up);
}

TEST(KernelImage, EmbeddedFatBinaryHasBothEntries) {
    const std::span<const uint8_t> image = kernel_image();
    if (!ORVO_HAVE_KERNEL_IMAGE) {
        EXPECT_TRUE(image.empty());
        GTEST_SKIP() << "built without a kernel image";
    }
    ASSERT_GE(image.size(), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data()) % 16, 0u);
    // Header: magic, version 1, header size 16, size of the entries that follow.
    EXPECT_EQ(read_le<uint32_t>(image.data()), kFatBinaryMagic);
    EXPECT_EQ(read_le<uint16_t>(image.data() + 4), 1);
    EXPECT_EQ(read_le<uint16_t>(image.data() + 6), 16);
    ASSERT_EQ(read_le<uint64_t>(image.data() + 8) + 16, image.size());
    // Entries: kind (1 PTX, 2 ELF), header size, payload size, version (for PTX its ISA, minor
    // then major), target architecture, flags (0x2000: LZ4-compressed payload), source name.
    struct Entry {
        uint16_t kind;
        uint16_t minor, major;
        uint32_t arch;
        uint64_t flags;
        std::string ident;
    };
    std::vector<Entry> entries;
    for (size_t off = 16; off < image.size();) {
        ASSERT_LE(off + 0x40, image.size());
        const uint8_t* e = image.data() + off;
        const uint32_t header = read_le<uint32_t>(e + 4);
        const uint64_t payload = read_le<uint64_t>(e + 8);
        const uint32_t ident_off = read_le<uint32_t>(e + 0x20), ident_len = read_le<uint32_t>(e + 0x24);
        ASSERT_LE(ident_off + ident_len, header);
        entries.push_back({read_le<uint16_t>(e), read_le<uint16_t>(e + 0x18), read_le<uint16_t>(e + 0x1a),
                           read_le<uint32_t>(e + 0x1c), read_le<uint64_t>(e + 0x28),
                           std::string(reinterpret_cast<const char*>(e + ident_off), strnlen(reinterpret_cast<const char*>(e + ident_off), ident_len))});
        off += header + payload;
        ASSERT_LE(off, image.size());
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, 2);  // sm_90a machine code
    EXPECT_EQ(entries[0].arch, 90u);
    EXPECT_EQ(entries[1].kind, 1);  // PTX for compute capability 8.0 and later
    EXPECT_EQ(entries[1].arch, 80u);
    EXPECT_EQ(entries[1].major * 10 + entries[1].minor, 84);  // PTX ISA 8.4
    for (const Entry& e : entries) {
        EXPECT_NE(e.flags & 0x2000, 0u) << "entry not LZ4-compressed, flags " << std::hex << e.flags;
        EXPECT_EQ(e.ident, "kernels.cu");
    }
}

TEST(KernelImage, PtxEntriesAreTheHostsNamesInImageOrder) {
    REQUIRE_PTX();
    const Ptx& ptx = built_ptx();
    EXPECT_EQ(ptx.version, "8.4");
    EXPECT_EQ(ptx.target, "sm_80");
    std::vector<std::string> names;
    for (const PtxEntry& e : ptx.entries) names.push_back(e.name);
    EXPECT_EQ(names, kernel_image_entry_names());
}

TEST(KernelImage, PtxParameterBytesMatchHostRecords) {
    REQUIRE_PTX();
    using P = std::vector<size_t>;
    const size_t ptr = 8, u32 = 4, f32 = 4, u64 = 8;
    const std::map<std::string, P> expected = {
        {"k_embed", {sizeof(Mat), ptr, ptr, u32, u32, f32}},
        {"k_dequant_f16", {sizeof(Mat), ptr}},
        {"k_rmsnorm", {ptr, ptr, ptr, ptr, u32, f32}},
        {"k_to_half", {ptr, ptr, u64}},
        {"k_act_mul", {ptr, ptr, u64, u32}},
        {"k_rmsnorm_add", {ptr, ptr, ptr, u32, f32, u32}},
        {"k_norm_quant", {ptr, ptr, ptr, ptr, u32, f32}},
        {"k_addnorm_quant", {ptr, ptr, ptr, ptr, ptr, ptr, ptr, u32, f32}},
        {"k_prep", {sizeof(PrepArgs)}},
        {"k_attn", {sizeof(AttnArgs)}},
        {"k_gemm", {sizeof(GemmArgs)}},
        {"k_gemm_wg", {sizeof(GemmArgs)}},
    };
    size_t mq = 0;
    for (const PtxEntry& e : built_ptx().entries) {
        if (e.name.starts_with("k_mq_")) {
            EXPECT_EQ(e.params, P{sizeof(MqArgs)}) << e.name;
            ++mq;
            continue;
        }
        const auto it = expected.find(e.name);
        ASSERT_NE(it, expected.end()) << e.name;
        EXPECT_EQ(e.params, it->second) << e.name;
    }
    EXPECT_EQ(mq, 96u);
}

TEST(KernelImage, PtxShapesTheHostRelieson) {
    REQUIRE_PTX();
    const Ptx& ptx = built_ptx();
    // The sm_80 entry of the wgmma GEMM does nothing at all.
    const PtxEntry& wg = ptx.entries.back();
    ASSERT_EQ(wg.name, "k_gemm_wg");
    std::string code;
    std::istringstream lines(wg.body);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '.') code += line.substr(first) + "\n";
    }
    EXPECT_EQ(code, "ret;\n");
    // k_attn's static shared memory, which the host adds to its dynamic bytes.
    const auto attn = std::find_if(ptx.entries.begin(), ptx.entries.end(), [](const PtxEntry& e) { return e.name == "k_attn"; });
    ASSERT_NE(attn, ptx.entries.end());
    EXPECT_EQ(attn->shared_bytes, kAttnStaticSmemBytes);
}

}  // namespace
}  // namespace orvo
