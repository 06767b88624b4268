// Typed metadata getters: conversion rules, architecture keys and layer names.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/gguf.h"
#include "model/metadata.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using test::GgufWriter;

// Writes the writer's keys to `name` in the temporary directory and opens that file through a
// fresh IoContext. If the open fails, EXPECT_TRUE records a non-fatal failure with the error's
// name and a default-constructed GgufFile is returned, so the calling test still runs and its
// later checks also fail.
GgufFile open_or_die(const GgufWriter& w, const test::TempDir& dir, const std::string& name = "m.gguf") {
    w.write(dir.file(name));
    IoContext io;
    auto f = open_gguf(io, dir.file(name));
    EXPECT_TRUE(f) << error_name(f.error());
    return f ? std::move(*f) : GgufFile{};
}

TEST(GgufGetters, ConversionTable) {
    test::TempDir dir;
    GgufWriter w;
    std::vector<int32_t> arr = {1};
    // One key per value type, including negative integers, a zero, a double beyond float range, an
    // empty string and a one-element int32 array. Each row below checks one of these keys against
    // all three numeric getters.
    w.u8("u8", 2).u16("u16", 32).u32("u32", 10000).u64("u64", 1ull << 40)
        .i8("i8", 5).i16("i16_neg", -1).i32("i32_neg", -1).i64("i64", 7).i64("i64_neg", -1).i32("i32_zero", 0)
        .f32("f32", 32.0f).f64("f64", 1000000.0).f64("f64_big", 1e300)
        .boolean("bool_t", true).boolean("bool_f", false)
        .str("str", "1").str("empty", "").arr_i32("arr", arr);
    GgufFile f = open_or_die(w, dir);

    // Expected results of get_gguf_u64, get_gguf_f32 and get_gguf_bool for one key; nullopt means
    // the getter reports the key as absent for that request.
    struct Row {
        const char* key;
        std::optional<uint64_t> u;
        std::optional<float> f;
        std::optional<bool> b;
    };
    const float inf = INFINITY;
    // Unsigned and non-negative signed integers answer all three getters, with bool true for 2 and
    // false for 0. Floats answer only the float getter. Bools answer only the bool getter.
    // Strings, arrays and missing keys answer none. 1 << 40 is 1099511627776, which is a power of
    // two and so exact as a float.
    const Row rows[] = {
        {"u8", 2, 2.0f, true},                 // unsigned: all three
        {"u16", 32, 32.0f, true},
        {"u32", 10000, 10000.0f, true},
        {"u64", 1ull << 40, 1099511627776.0f, true},
        {"i8", 5, 5.0f, true},                 // non-negative signed behaves like unsigned
        {"i64", 7, 7.0f, true},
        {"i32_zero", 0, 0.0f, false},
        {"i16_neg", std::nullopt, std::nullopt, std::nullopt},  // a negative integer is never a number
        {"i32_neg", std::nullopt, std::nullopt, std::nullopt},
        {"i64_neg", std::nullopt, std::nullopt, std::nullopt},
        {"f32", std::nullopt, 32.0f, std::nullopt},  // a float never satisfies an integer request
        {"f64", std::nullopt, 1000000.0f, std::nullopt},
        {"f64_big", std::nullopt, inf, std::nullopt},  // narrowed to f32
        {"bool_t", std::nullopt, std::nullopt, true},
        {"bool_f", std::nullopt, std::nullopt, false},
        {"str", std::nullopt, std::nullopt, std::nullopt},
        {"arr", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        // Each getter is compared on its own line, so a failure names both the getter and the key.
        EXPECT_EQ(get_gguf_u64(f, r.key), r.u) << r.key;
        EXPECT_EQ(get_gguf_f32(f, r.key), r.f) << r.key;
        EXPECT_EQ(get_gguf_bool(f, r.key), r.b) << r.key;
    }

    EXPECT_EQ(get_gguf_string(f, "str"), "1");
    EXPECT_EQ(get_gguf_string(f, "empty"), "");  // an empty string is present
    EXPECT_EQ(get_gguf_string(f, "u8"), std::nullopt);
    EXPECT_EQ(get_gguf_string(f, "arr"), std::nullopt);
    // get_gguf_array gives the array for an array key, and `count` is its element count; a string
    // key is not returned as an array.
    ASSERT_TRUE(get_gguf_array(f, "arr"));
    EXPECT_EQ(get_gguf_array(f, "arr")->count, 1u);
    EXPECT_FALSE(get_gguf_array(f, "str"));
}

// get_gguf_array_of returns an array only when its element type equals the requested type; a
// missing key is absent as well.
TEST(GgufGetters, ArrayOfWrongElementTypeIsAbsent) {
    test::TempDir dir;
    GgufWriter w;
    std::vector<std::string> toks = {"a", "b"};
    w.arr_str("tokens", toks).arr_i32("ints", {1, 2});
    GgufFile f = open_or_die(w, dir);
    EXPECT_TRUE(get_gguf_array_of(f, "tokens", GgufValueType::String));
    EXPECT_FALSE(get_gguf_array_of(f, "tokens", GgufValueType::Float32));
    EXPECT_TRUE(get_gguf_array_of(f, "ints", GgufValueType::Int32));
    EXPECT_FALSE(get_gguf_array_of(f, "ints", GgufValueType::String));
    EXPECT_FALSE(get_gguf_array_of(f, "missing", GgufValueType::Int32));
    // A cursor over a non-string array yields nothing.
    GgufStringCursor c(*get_gguf_array(f, "ints"));
    EXPECT_FALSE(c.next());
}

// Each case writes its keys, then checks the architecture name and get_arch_u64("block_count").
// Without general.architecture, the name reads "unknown" and "unknown.block_count" (5) is used,
// not llama's 3. An int32 architecture also reads "unknown", but no "unknown.block_count" exists
// and the bare "block_count" (4) is not used, so the result is absent.
TEST(GgufGetters, ArchitectureKeys) {
    test::TempDir dir;
    struct Case {
        const char* what;
        void (*add)(GgufWriter&);
        std::string_view arch;
        std::optional<uint64_t> block_count;
    };
    const Case cases[] = {
        {"llama", [](GgufWriter& w) { w.str("general.architecture", "llama").u32("llama.block_count", 3); }, "llama", 3},
        {"absent: unknown prefix", [](GgufWriter& w) { w.u32("llama.block_count", 3).u32("unknown.block_count", 5); }, "unknown", 5},
        {"int32 architecture", [](GgufWriter& w) { w.i32("general.architecture", 1).u32("block_count", 4); }, "unknown", std::nullopt},
        // architecture + "." + key is 129 bytes: the bare key is looked up.
        {"126-byte name", [](GgufWriter& w) { w.str("general.architecture", std::string(126, 'a')).u32("block_count", 9); },
         std::string_view(), 9},
    };
    int i = 0;
    for (const auto& c : cases) {
        GgufWriter w;
        c.add(w);
        GgufFile f = open_or_die(w, dir, "a" + std::to_string(i++) + ".gguf");
        // An empty expected name skips the architecture check; only the long-name case uses it.
        if (!c.arch.empty()) {
            EXPECT_EQ(get_gguf_architecture(f), c.arch) << c.what;
        }
        EXPECT_EQ(get_arch_u64(f, "block_count"), c.block_count) << c.what;
    }
}

// format_arch_key joins architecture, "." and key into an ArchKeyBuffer when the result fits in
// 128 bytes. Here 100 + 1 + 28 = 129, so the bare key comes back unchanged.
TEST(GgufGetters, FormatArchKeyFitsExactly) {
    test::TempDir dir;
    GgufWriter w;
    w.str("general.architecture", std::string(100, 'x'));
    GgufFile f = open_or_die(w, dir);
    ArchKeyBuffer buf;
    std::string key27(27, 'k');  // 100 + 1 + 27 = 128: fits
    EXPECT_EQ(format_arch_key(f, buf, key27), std::string(100, 'x') + "." + key27);
    std::string key28(28, 'k');
    EXPECT_EQ(format_arch_key(f, buf, key28), key28);
}

// Names have the form "blk.<layer>.<suffix>"; the largest uint64 layer needs 20 digits. With layer
// 3 the prefix "blk.3." is 6 bytes, so an 89-byte suffix gives 95 bytes, 90 gives 96 (the most
// accepted) and 91 fails with NoSpaceLeft.
TEST(GgufGetters, LayerTensorNames) {
    LayerNameBuffer buf;
    EXPECT_EQ(format_layer_tensor_name(0, "attn_q.weight", buf), "blk.0.attn_q.weight");
    EXPECT_EQ(format_layer_tensor_name(12, "ffn_up.weight", buf), "blk.12.ffn_up.weight");
    EXPECT_EQ(format_layer_tensor_name(~0ull, "x", buf), "blk.18446744073709551615.x");
    std::string fits(96 - 7, 's');  // "blk.3." + suffix = 96 bytes
    EXPECT_EQ(format_layer_tensor_name(3, fits, buf)->size(), 95u);
    std::string exactly(96 - 6, 's');
    EXPECT_EQ(format_layer_tensor_name(3, exactly, buf)->size(), 96u);
    auto r = format_layer_tensor_name(3, exactly + "s", buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::NoSpaceLeft);
}

}  // namespace
}  // namespace orvo
