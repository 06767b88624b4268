/*
 * Builds the starting inputs of every fuzz target and writes them as files under dir/<target>/,
 * along with the model file the link session's worker opens. Each generator returns a map from
 * file name to bytes. Model files come from the test GGUF writer and JPEGs from an external
 * encoder through make_jpeg. HTTP, JSON and maths inputs are literals, MIDI files come from a
 * track builder, and link inputs are records or frames sealed over a socket pair with the link
 * target's session keys. write_seeds writes the model first, then makes the JPEGs, then writes the
 * targets one by one, stopping at the first failure.
 */
#include "seeds.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "link/channel.h"
#include "link/messages.h"
#include "link_records.h"
#include "music/midi_bytes.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_model.h"
#include "vision/jpeg_fixtures.h"

namespace orvo::fuzz {
namespace {

using Seeds = std::map<std::string, std::string>;  // file name -> content

// Metadata-only model files (no tensor data: what the parser, the configuration and the
// tokenizer read), one per vocabulary kind and prompt format, and one with a tensor.
Seeds gguf_seeds() {
    struct Case {
        const char* name;
        const char* arch;
        test::TinyVocab vocab;
        const char* chat_template;
    };
    // Each case pairs an architecture with a vocabulary kind and a chat template. The empty
    // template of the last case writes no tokenizer.chat_template key at all, so one seed lacks
    // it.
    const Case cases[] = {
        {"llama-spm", "llama", test::TinyVocab::Spm, "[INST] <<SYS>> {{ messages }} [/INST]"},
        {"qwen2-bpe", "qwen2", test::TinyVocab::Bpe, "<|im_start|>{{ role }}<|im_end|>"},
        {"qwen3-bpe", "qwen3", test::TinyVocab::Bpe, "<|start_header_id|>{{ role }}<|eot_id|>"},
        {"gemma3-spm", "gemma3", test::TinyVocab::Spm, "<start_of_turn>{{ role }}<end_of_turn>"},
        {"gemma4-spm", "gemma4", test::TinyVocab::Spm, "<|turn>{{ role }}<turn|>"},
        {"qwen35-bpe", "qwen35", test::TinyVocab::Bpe, ""},
    };
    Seeds seeds;
    for (const Case& c : cases) {
        test::TinyModelOptions o;
        o.arch = c.arch;
        o.vocab = c.vocab;
        o.n_embd = 16;
        o.n_head = 2;
        o.n_head_kv = 1;
        o.n_ff = 32;
        o.n_layers = 2;
        o.full_attention_interval = 2;
        o.ssm_inner_size = 16;
        o.extra_control_tokens = {"<start_of_turn>", "<end_of_turn>"};
        // Every tensor the tiny model would carry is omitted, so the file holds metadata and the
        // tensor-free layout only.
        for (const test::TinyTensor& t : test::tiny_model_tensors(o)) o.omit_tensors.insert(t.name);
        const std::string chat_template = c.chat_template;
        o.extra_metadata = [chat_template](test::GgufWriter& w) {
            // The key is written only for a non-empty template, which is why the empty string
            // stands for "no template" rather than an empty value.
            if (!chat_template.empty()) w.str("tokenizer.chat_template", chat_template);
        };
        seeds[std::string(c.name) + ".gguf"] = test::tiny_model_writer(o).bytes();
    }
    // One file that does carry data: two f32 tensors of 16 values each, one shaped {16} and one
    // {4, 4}, both from the same 16-value vector.
    test::GgufWriter w;
    const std::vector<float> norm(16, 1.0f);
    w.str("general.architecture", "llama").u32("llama.block_count", 1).u32("general.alignment", 64);
    // The data alignment matches the general.alignment of 64 written above, so the declared
    // alignment and the tensor offsets agree.
    w.data_alignment(64).tensor_f32("output_norm.weight", {16}, norm).tensor_f32("blk.0.attn_norm.weight", {4, 4}, norm);
    seeds["tensors.gguf"] = w.bytes();
    return seeds;
}

// Fails when any picture cannot be encoded (make_jpeg returns an empty path). The temporary
// directory holds the encoder's files only until the bytes are read.
bool jpeg_seeds(Seeds& seeds) {
    test::TempDir dir;
    struct Case {
        const char* name;
        uint64_t width, height;
        std::vector<std::string> args;
    };
    // The cases cover 4:2:0, 4:4:4 and 4:2:2 sampling, greyscale, progressive scans, restart
    // markers with optimized tables, and a 17 x 9 frame whose sides are not multiples of 8.
    const Case cases[] = {
        {"baseline-420.jpg", 16, 16, {"-quality", "75"}},
        {"odd-size-444.jpg", 17, 9, {"-sample", "1x1"}},
        {"grey.jpg", 8, 8, {"-grayscale"}},
        {"progressive.jpg", 24, 16, {"-progressive"}},
        {"restarts-optimized.jpg", 32, 16, {"-restart", "1", "-optimize"}},
        {"sampled-422.jpg", 16, 8, {"-sample", "2x1"}},
    };
    for (const Case& c : cases) {
        const std::string path = test::make_jpeg(dir, c.name, test::test_picture(c.width, c.height, true), c.width,
                                                 c.height, c.args);
        if (path.empty()) return false;
        seeds[c.name] = test::read_file_bytes(path);
    }
    return true;
}

// In the chunked seed, "5;ext=1" carries the 5 bytes {"nam. Then "A" (hex, 10) carries the 10
// bytes e":"tiny"}, and "0" ends the body before a trailer line. The other seeds cover pipelining,
// HTTP/1.0 with keep-alive and Expect, and bare LF line ends after a leading empty line.
Seeds http_seeds() {
    return {
        {"get.txt", "GET /v1/models?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n\r\n"},
        {"post-length.txt",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Content-Length: 13\r\n\r\n{\"messages\":1}"},
        {"post-chunked.txt",
         "POST /api/models/load HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\n{\"nam\r\nA\r\ne\":\"tiny\"}\r\n0\r\nTrailer: x\r\n\r\n"},
        {"pipelined.txt",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD /app HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"expect-http10.txt",
         "PUT /api/x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\nContent-Encoding: gzip\r\n"
         "Connection: keep-alive\r\n\r\nhi"},
        {"options-bare-lf.txt", "\r\nOPTIONS * HTTP/1.1\nHost: a\nOrigin: http://x\n\n"},
    };
}

// The options seed gives numbers as strings, a float top_k and an exponent seed. The parts seed
// has base64 with a space and CRLF inside, and a null content.
Seeds chat_seeds() {
    return {
        {"plain.json", R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})"},
        {"options.json",
         R"({"messages":[{"role":"user","content":"x"}],"max_tokens":"16","temperature":0.5,"top_p":"0.9","top_k":4.0,"seed":1e3,"stream":true,"stream_options":{"include_usage":true}})"},
        {"parts.json",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4AAQ SkZJ\r\nRg=="}}]},{"role":"assistant","content":null}]})"},
        {"image-string.json",
         R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:;base64,AAEC"}]}]})"},
    };
}

Seeds app_seeds() {
    return {
        {"load.json", R"({"name":"tiny.gguf","gpu":false,"ctx":4096})"},
        {"history.json", R"({"on":true,"clear":null,"other":[1,{"a":2}]})"},
        {"download.json", R"({"url":"https://example.org/m.gguf","name":"m.gguf","total":4.096e3})"},
    };
}

Seeds midi_seeds() {
    using test::Track;
    Track piano;
    // Delta times are in ticks. The pedal events sit between the note-ons and note-offs so held
    // notes overlap a sustain.
    piano.tempo(0, 500000).program(0, 0).on(0, 60, 90).on(0, 64, 80).pedal(120, 127).off(240, 60).off(0, 64);
    piano.pedal(0, 0).on(10, 67, 100).raw({0x00, 0x48, 0x40}).off(480, 67).off(0, 72);  // running status
    piano.ev(0, {0xFF, 0x2F, 0x00});
    Track drums;
    // The last argument picks the channel, so this track mixes channel 9 and channel 1 events. The
    // F0 ... F7 bytes are a system exclusive event.
    drums.program(0, 25, 1).on(0, 36, 100, 9).on(0, 50, 70, 1).off(60, 36, 9).ev(0, {0xF0, 0x02, 0x7E, 0xF7});
    drums.tempo(100, 400000).off(200, 50, 1).ev(0, {0xFF, 0x2F, 0x00});
    Track text;
    // FF 03 with length 4 is a track-name meta event, and FF 2F 00 ends each track.
    text.ev(0, {0xFF, 0x03, 0x04, 'n', 'a', 'm', 'e'}).on(5, 40, 1, 2).off(5, 40, 2).ev(0, {0xFF, 0x2F, 0x00});
    return {
        {"one-track.mid", test::as_string(test::midi_file({piano}))},
        {"three-tracks.mid", test::as_string(test::midi_file({piano, drums, text}, 96))},
        {"smpte.mid", test::as_string(test::midi_file({text}, 0xE728))},
    };
}

// Frames as a link peer sends them, sealed with the fuzz target's session keys.
std::string sealed(const std::vector<std::pair<LinkMessageType, std::string>>& messages) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    auto writer = LinkConnection::create(Socket(fds[0]), "seed");
    if (!writer) return {};
    (*writer)->install_keys({0x11, 0x22, 0x33}, {0x44, 0x55, 0x66});
    for (const auto& [type, payload] : messages)
        (void)(*writer)->send(type, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    // Everything is sent before anything is read, so all frames must fit in the socket buffer. The
    // writer is released first so the read loop below can end.
    writer->reset();
    std::string out;
    char buf[4096];
    // Reads until read returns 0 or an error, collecting the whole sealed stream.
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[1]);
    return out;
}

Seeds link_seeds() {
    LinkSetup setup;
    setup.context = 256;
    setup.end_layer = 2;
    // The width of 8 matches the row width the link target assumes when it checks rows payloads.
    setup.layer_count = 2;
    setup.width = 8;
    const auto setup_bytes = encode_link_setup(setup);
    const auto header = encode_forward_header({.n = 2, .start = 0, .mode = 1, .flags = kForwardTokenIds});
    std::string forward(header.begin(), header.end());
    // The forward payload is the header, then 2 rows of 8 f32 zeros (64 bytes), then the token ids
    // 1 and 2 as little-endian u32.
    forward.append(2 * 8 * 4, '\0');
    forward.append("\x01\0\0\0\x02\0\0\0", 8);
    // Both rows payloads are 36 bytes. For count 1 with f32 values the size is 4 + 1*8*4 = 36, and
    // for count 2 with f16 values it is 4 + 2*8*2 = 36. So each matches exactly one of the two
    // value sizes the target tries.
    std::string rows = std::string("\x01\0\0\0", 4) + std::string(8 * 4, '\x3f');
    std::string rows_f16 = std::string("\x02\0\0\0", 4) + std::string(2 * 8 * 2, '\x3c');
    std::string status = std::string("\x04\0\0\0\x00\x01\0\0", 8) + "4 threads, model tiny";

    const std::vector<std::pair<LinkMessageType, std::string>> session = {
        {LinkMessageType::setup, std::string(setup_bytes.begin(), setup_bytes.end())},
        {LinkMessageType::ready, ""},
        {LinkMessageType::forward, forward},
        {LinkMessageType::rows, rows},
        {LinkMessageType::rows, rows_f16},
        {LinkMessageType::refusal, "bad layer range"},
        {LinkMessageType::status_query, ""},
        {LinkMessageType::status_reply, status},
        {LinkMessageType::end, ""},
    };
    // Mode 2: the records the target seals itself.
    std::string records = "\x02";
    for (const auto& [type, payload] : session) records += link_record(type, payload);
    // "\x00" selects mode 0, followed by "ORL1" and a 32-byte public key. The explicit length
    // keeps the leading NUL.
    std::string hello = std::string("\x00ORL1", 5) + std::string(32, '\x09');
    return {
        {"records.bin", records},
        {"sealed-frames.bin", "\x01" + sealed(session)},
        {"handshake.bin", hello + std::string("\x20\0\0\0", 4) + std::string(32, 'x')},
    };
}

// The link session's model (llama, 64 wide, two layers, K/V 32 wide) and set-ups with forward
// requests.
constexpr uint64_t kSessionWidth = 64;

std::string session_model() {
    test::TinyModelOptions o = test::tiny_arch_options("llama");
    // The model's context of 64 leaves room for the set-ups below, which ask for a context of 32.
    o.context_length = 64;
    return test::tiny_model_writer(o).bytes();
}

Seeds link_session_seeds() {
    // Builds a forward payload: the header, then n rows of 64 values of value_bytes each, then the
    // tail. For example, n = 2 with f32 gives 2*64*4 = 512 bytes of 0x01 after the header.
    auto forward = [](LinkForwardHeader h, uint64_t value_bytes, const std::string& tail) {
        const auto head = encode_forward_header(h);
        return std::string(head.begin(), head.end()) + std::string(h.n * kSessionWidth * value_bytes, '\x01') + tail;
    };
    Seeds seeds;
    for (bool f16 : {false, true}) {
        LinkSetup setup;
        setup.context = 32;
        // The worker is set up to serve layer 1 of 2. The fingerprint stays default because the
        // target replaces it with the worker's own.
        setup.first_layer = 1;
        setup.end_layer = 2;
        setup.layer_count = 2;
        setup.width = kSessionWidth;
        setup.f16 = f16 ? 1 : 0;
        const auto s = encode_link_setup(setup);
        const uint64_t es = f16 ? 2 : 4;
        // The set-up goes in bare, not as a record, because link_session reads its first
        // kLinkSetupSize bytes directly.
        std::string in(s.begin(), s.end());
        in += link_record(LinkMessageType::forward, forward({.n = 2, .start = 0, .mode = 2, .flags = 0}, es, ""));
        in += link_record(LinkMessageType::forward,
                          forward({.n = 1, .start = 2, .mode = 1, .flags = kForwardTokenIds}, es, std::string("\x05\0\0\0", 4)));
        // Layer 0's K/V entries for positions 3 and 4.
        in += link_record(LinkMessageType::forward,
                          forward({.n = 2, .start = 3, .mode = 0, .flags = kForwardSharedKv}, es,
                                  std::string("\x01\0\0\0\0", 5) + std::string(2 * 2 * 32 * es, '\x02')));
        in += link_record(LinkMessageType::end, "");
        seeds[f16 ? "f16-rows.bin" : "f32-rows.bin"] = in;
    }
    return seeds;
}

// The .txt seeds are not JSON, so they only reach the expression path. expression.json reaches
// both the expression path, as raw text, and the request path.
Seeds maths_seeds() {
    return {
        {"arithmetic.txt", "1 + 2 * 3 - -(4 / 5) ^ 2"},
        {"functions.txt", "sqrt(2) * sin(pi / 2) + ln(e) + max(1, pow(2, 0.5)) - abs(-3e-2)"},
        {"fluorescence.json",
         R"({"tool":"fluorescence_snr","signal_electrons":1000,"background_electrons":200,"read_noise_electrons_rms":2,"reference_exposure_ms":100,"exposures_ms":[50,100],"minimum_snr":10,"minimum_fps":5})"},
        {"camera.json",
         R"({"tool":"camera_array_throughput","cameras":4,"width_pixels":1920,"height_pixels":1080,"bits_per_pixel":12,"frames_per_second":30,"link_gigabits_per_second":10,"overhead_percent":5,"packing":"packed"})"},
        {"expression.json", R"({"tool":"expression","expression":"(1+2)*3"})"},
    };
}

// One-shot SHA-256 through OpenSSL, where len comes back as 32. Each byte becomes two lowercase
// hex digits, high nibble first, so 0xA5 becomes "a5".
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The files the pack target's directory holds: "model.onnx" ("weights") and "sub/tokens.txt".
Seeds pack_seeds() {
    // The checksums hash the same contents pack_target writes into its directory, so verify_pack
    // can accept these manifests.
    const std::string model = sha256_hex("weights"), tokens = sha256_hex("a 1\nb 2\n");
    return {
        {"recognition.json", R"({"schema_version":1,"type":"speech-recognition","files":{"model":"model.onnx","tokens":"sub/tokens.txt"},"checksums":{"model.onnx":")" +
                                 model + R"(","sub/tokens.txt":")" + tokens + R"("}})"},
        {"synthesis.json", R"({"schema_version":1,"type":"speech-synthesis","files":{"model":"./model.onnx"},"checksums":{"model.onnx":")" +
                               model + R"("}})"},
    };
}

// Writes one file per seed under dir/target. A seed with no bytes counts as a failure, and the
// first failure returns false, leaving any files already written.
bool write_all(const std::string& dir, const std::string& target, const Seeds& seeds) {
    const std::filesystem::path d = std::filesystem::path(dir) / target;
    std::filesystem::create_directories(d);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(d / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out || bytes.empty()) {
            std::fprintf(stderr, "cannot write the seed %s/%s\n", target.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// The model goes first, because link_session's worker opens it through $ORVO_FUZZ_LINK_MODEL.
bool write_seeds(const std::string& dir) {
    std::filesystem::create_directories(dir);
    {
        const std::string model = session_model();
        std::ofstream out(std::filesystem::path(dir) / "link-worker-model.gguf", std::ios::binary | std::ios::trunc);
        out.write(model.data(), static_cast<std::streamsize>(model.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write the link worker's model\n");
            return false;
        }
    }
    // The JPEGs are made before any seed directory is written, since only they depend on an
    // outside encoder.
    Seeds jpeg;
    if (!jpeg_seeds(jpeg)) {
        std::fprintf(stderr, "cannot make the JPEG seeds (cjpeg missing?)\n");
        return false;
    }
    // The && chain stops at the first target that cannot be written.
    return write_all(dir, "gguf_model", gguf_seeds()) && write_all(dir, "jpeg_image", jpeg) &&
           write_all(dir, "http_request", http_seeds()) && write_all(dir, "chat_body", chat_seeds()) &&
           write_all(dir, "app_body", app_seeds()) && write_all(dir, "midi_file", midi_seeds()) &&
           write_all(dir, "link_frames", link_seeds()) && write_all(dir, "link_session", link_session_seeds()) &&
           write_all(dir, "maths_request", maths_seeds()) &&
           write_all(dir, "pack_manifest", pack_seeds());
}

}  // namespace orvo::fuzz
