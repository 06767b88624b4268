// Images in the servers through the real program: chat requests with image data URIs to
// `orvo serve`, the refusals of image parts, and the app's /api/encode with its list of at most
// 16 images.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_fixture.h"
#include "image_prompt_fixture.h"
#include "support/background_process.h"

namespace orvo {
namespace {

using json = nlohmann::json;

std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string data_uri(const std::string& bytes) { return "data:image/jpeg;base64," + base64(bytes); }

// The same picture with different bytes: a comment segment after the start of image.
std::string with_comment(const std::string& jpeg, int n) {
    const std::string text = "copy " + std::to_string(n);
    std::string seg = {'\xFF', '\xFE', 0, static_cast<char>(text.size() + 2)};
    return jpeg.substr(0, 2) + seg + text + jpeg.substr(2);
}

std::string image_chat(const std::string& url, const std::string& text = "What is this?") {
    json body = {{"messages", json::array({{{"role", "user"},
                                             {"content", json::array({{{"type", "text"}, {"text", text}},
                                                                      {{"type", "image_url"}, {"image_url", {{"url", url}}}}})}}})},
                 {"max_tokens", 4},
                 {"temperature", 0}};
    return body.dump();
}

// `orvo WORD ARGS... --port 0` in the background with the scratch HOME; the port of its banner.
struct Server {
    std::unique_ptr<test::BackgroundProcess> process;
    uint16_t port = 0;
    Server(const test::VisionModelFiles& f, std::vector<std::string> args, std::vector<std::string> env = {}) {
        test::RunSpec spec;
        spec.argv = {test::orvo_binary()};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.argv.insert(spec.argv.end(), {"--port", "0"});
        spec.cwd = f.dir.path();
        spec.env_set = {"HOME=" + f.home};
        spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
        process = std::make_unique<test::BackgroundProcess>(spec);
        EXPECT_TRUE(process->wait_for_output("http://")) << process->err();
        port = test::port_in_url(process->out());
    }
    test::Answer chat(const std::string& body) {
        return test::ask(port, test::http_post("/v1/chat/completions", body, "", "127.0.0.1"));
    }
};

std::string error_message(const test::Answer& a) {
    auto j = json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.contains("error")) return "<" + a.body + ">";
    return j["error"].is_string() ? j["error"].get<std::string>() : j["error"]["message"].get<std::string>();
}

TEST(ImageChat, ServeAnswersImagePartsAndRefusesWhatItCannotUse) {
    test::VisionModelFiles f;
    Server s(f, {"serve", f.model});
    ASSERT_NE(s.port, 0);
    const std::string jpeg = test::read_file_bytes(f.image);

    auto ok = s.chat(image_chat(data_uri(jpeg)));
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto reply = json::parse(ok.body);
    EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
    EXPECT_GT(reply["usage"]["prompt_tokens"].get<int>(), 16);  // the image's 16 rows are in the prompt
    // The same image again: found in the list, the same greedy reply.
    auto again = s.chat(image_chat(data_uri(jpeg)));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["choices"][0]["message"]["content"], reply["choices"][0]["message"]["content"]);

    struct Case {
        std::string url;
        std::string message;
    };
    const Case refused[] = {
        {"https://example.com/a.jpg", "images must be inline data: URIs with base64 data; remote URLs are not fetched"},
        {"data:image/jpeg," + base64(jpeg), "invalid image data URI"},
        {"data:image/jpeg;base64,@@@@", "invalid image data URI"},
        {data_uri(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), "could not decode the image (only JPEG is supported)"},
        // A second scan of the one component, refused after one pass over the frame.
        {data_uri(test::kSoi + test::one_code_tables() + test::jpeg_sof(0xC0, 64, 64, {{1, 0x11, 0}}) +
                  test::jpeg_sos({1}) + test::jpeg_sos({1}) + test::kEoi),
         "could not decode the image (only JPEG is supported)"},
        // 8192 x 8192 declared, no entropy-coded data: refused without decoding the frame.
        {data_uri(test::kSoi + test::one_code_tables() +
                  test::jpeg_sof(0xC0, 8192, 8192, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}}) +
                  test::jpeg_sos({1, 2, 3}) + test::kEoi),
         "could not decode the image (only JPEG is supported)"},
        // The same frame with no scan at all.
        {data_uri(test::kSoi + test::jpeg_sof(0xC0, 8192, 8192, {{1, 0x11, 0}}) + test::kEoi),
         "could not decode the image (only JPEG is supported)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url.substr(0, 40));
        auto r = s.chat(image_chat(c.url));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_message(r), c.message);
    }
    // One image was encoded: one cache file under the scratch HOME (refused images store none).
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.cache_dir())) files += e.path().extension() == ".emb";
    EXPECT_EQ(files, 1u);
}

// A chat request empties the image list once it holds 16 images. Until then an image found in
// the list keeps the list's rows, even when its cache file has changed on disk; after that the
// image is embedded anew, from the disk cache.
TEST(ImageChat, SeventeenthImageEmptiesTheList) {
    test::VisionModelFiles f;
    const std::string jpeg = test::read_file_bytes(f.image);
    const std::string file = f.cache_dir() + "/" + f.cache_name(jpeg);
    auto content = [](const test::Answer& a) {
        EXPECT_EQ(a.status, 200) << a.body;
        auto j = json::parse(a.body, nullptr, false);
        return j.is_discarded() ? "<" + a.body + ">" : j["choices"][0]["message"]["content"].dump();
    };
    std::string listed, from_disk;
    {
        Server s(f, {"serve", f.model});
        ASSERT_NE(s.port, 0);
        listed = content(s.chat(image_chat(data_uri(jpeg))));
        // The cache file now holds other rows (a valid file of zeros).
        const std::string good = test::read_file_bytes(file);
        ASSERT_EQ(good.size(), 4112u);
        test::write_test_file(f.dir, "zeros", good.substr(0, 16) + std::string(good.size() - 16, '\0'));
        std::filesystem::copy_file(f.dir.file("zeros"), file, std::filesystem::copy_options::overwrite_existing);

        for (int i = 1; i <= 14; ++i) content(s.chat(image_chat(data_uri(with_comment(jpeg, i)))));
        EXPECT_EQ(content(s.chat(image_chat(data_uri(jpeg)))), listed);  // 15 images: found in the list
        content(s.chat(image_chat(data_uri(with_comment(jpeg, 15)))));
        from_disk = content(s.chat(image_chat(data_uri(jpeg))));  // 16: emptied, read from the file
    }
    // A fresh server reads the same file: the reply the emptied list gave.
    Server fresh(f, {"serve", f.model});
    ASSERT_NE(fresh.port, 0);
    EXPECT_EQ(content(fresh.chat(image_chat(data_uri(jpeg)))), from_disk);
    EXPECT_NE(from_disk, listed);
}

// A chat with `count` distinct copies of the picture after the text.
std::string many_images_chat(const std::string& jpeg, int count, const std::string& text) {
    json content = json::array({{{"type", "text"}, {"text", text}}});
    for (int i = 0; i < count; ++i)
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_uri(with_comment(jpeg, i))}}}});
    json body = {{"messages", json::array({{{"role", "user"}, {"content", content}}})}, {"max_tokens", 2}, {"temperature", 0}};
    return body.dump();
}

size_t cache_files(const test::VisionModelFiles& f) {
    size_t n = 0;
    if (!std::filesystem::exists(f.cache_dir())) return 0;
    for (const auto& e : std::filesystem::directory_iterator(f.cache_dir())) n += e.path().extension() == ".emb";
    return n;
}

// The image parts of a request are counted, and their tokens with the text against the context,
// before any image is decoded or encoded: what cannot be served is refused without encoding
// anything (no cache file appears). Both servers take the same path.
TEST(ImageChat, ManyImagesAreRefusedBeforeAnyIsEncoded) {
    struct ServerCase {
        const char* name;
        bool app;
    };
    for (const ServerCase sc : {ServerCase{"serve", false}, ServerCase{"app", true}}) {
        SCOPED_TRACE(sc.name);
        test::VisionModelFiles f;
        std::vector<std::string> args = {"serve", f.model};
        if (sc.app) args = {"app", "--no-open", "--models-dir", f.dir.file("models")};
        Server s(f, args);
        ASSERT_NE(s.port, 0);
        if (sc.app) {
            auto load = test::ask(s.port, test::http_post("/api/load", R"({"name":"m.gguf","gpu":false})",
                                                          "X-Orvo-App: 1\r\n", "127.0.0.1"));
            ASSERT_EQ(load.body, R"({"ok":true})");
        }
        const std::string jpeg = test::read_file_bytes(f.image);

        // A text that fits the 512-token context alone, but not beside 16 images of 16 rows.
        std::string long_text;
        for (int i = 0; i < 70; ++i) long_text += "w" + std::to_string(i) + " ";
        auto text_only = s.chat(many_images_chat(jpeg, 0, long_text));
        ASSERT_EQ(text_only.status, 200) << text_only.body;
        const int text_tokens = json::parse(text_only.body)["usage"]["prompt_tokens"].get<int>();
        ASSERT_LT(text_tokens, 512);
        ASSERT_GE(text_tokens + 16 * 16, 512);

        struct Case {
            const char* name;
            int images;
            std::string text;
            std::string message;
        };
        const Case refused[] = {
            {"one image over the limit", 17, "hi", "too many images in one request (at most 16)"},
            {"a thousand images", 1000, "hi", "too many images in one request (at most 16)"},
            {"images past the context", 16, long_text, "the prompt is too long for the model's context"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            auto r = s.chat(many_images_chat(jpeg, c.images, c.text));
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(error_message(r), c.message);
            EXPECT_EQ(cache_files(f), 0u);
        }
        // At the limit, with room in the context: all sixteen are encoded.
        auto ok = s.chat(many_images_chat(jpeg, 16, "hi"));
        ASSERT_EQ(ok.status, 200) << ok.body;
        EXPECT_GE(json::parse(ok.body)["usage"]["prompt_tokens"].get<int>(), 16 * 16);
        EXPECT_EQ(cache_files(f), 16u);
    }
}

TEST(ImageChat, ModelWithoutProjectorRefusesImageParts) {
    test::VisionModelFiles f(false);
    Server s(f, {"serve", f.model});
    ASSERT_NE(s.port, 0);
    // Refused before the URL is looked at.
    auto r = s.chat(image_chat("https://example.com/a.jpg"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r),
              "this model does not take image input (load a Gemma 3 / MedGemma model together with its mmproj file)");
}

TEST(ImageChat, AppEncodeKeepsAtMostSixteenImages) {
    test::VisionModelFiles f;
    // Without the disk cache, "cached" is true only for an image found in the model's list.
    Server s(f, {"app", "--no-open", "--models-dir", f.dir.file("models")}, {"ORVO_NO_IMAGE_CACHE=1"});
    ASSERT_NE(s.port, 0);
    ASSERT_EQ(test::ask(s.port, test::http_post("/api/load", R"({"name":"m.gguf","gpu":false})", "X-Orvo-App: 1\r\n",
                                                "127.0.0.1"))
                  .body,
              R"({"ok":true})");
    const std::string jpeg = test::read_file_bytes(f.image);
    auto encode = [&](const std::string& bytes) {
        return test::ask(s.port, test::http_post("/api/encode", json{{"url", data_uri(bytes)}}.dump(), "X-Orvo-App: 1\r\n",
                                                 "127.0.0.1"));
    };
    auto cached_of = [](const test::Answer& a) {
        auto j = json::parse(a.body, nullptr, false);
        return !j.is_discarded() && j.value("ok", false) && j.value("cached", false);
    };
    auto first = encode(jpeg);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(cached_of(first));
    EXPECT_EQ(encode(jpeg).body, R"({"ok":true,"cached":true,"ms":0})");
    for (int i = 1; i <= 14; ++i) EXPECT_FALSE(cached_of(encode(with_comment(jpeg, i)))) << i;
    // 15 images: nothing is trimmed.
    EXPECT_EQ(encode(jpeg).body, R"({"ok":true,"cached":true,"ms":0})");
    EXPECT_FALSE(cached_of(encode(with_comment(jpeg, 15))));
    // 16 images: the next call empties the list first, so the first image is encoded again.
    auto after_trim = encode(jpeg);
    EXPECT_EQ(after_trim.status, 200);
    EXPECT_FALSE(cached_of(after_trim));
    // A chat that carries it finds it in the list again.
    auto chat = s.chat(image_chat(data_uri(jpeg)));
    EXPECT_EQ(chat.status, 200) << chat.body;

    auto png = encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(png.status, 400);
    EXPECT_EQ(png.body, R"x({"error":"could not decode the image (only JPEG is supported)"})x");
}

}  // namespace
}  // namespace orvo
