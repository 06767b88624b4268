// Images with a model on the GPU engine, through the real program and the fake driver: the
// session still gets its image encoder, which works on the CPU and says so once (not with
// --vision-cpu); the generation routine then refuses the image on the GPU with
// ImagesNotSupported, which the commands end with and the servers answer with a 400.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app_fixture.h"
#include "fake_driver_env.h"
#include "gpu_model.h"
#include "support/background_process.h"
#include "support/tiny_projector.h"
#include "vision/jpeg_fixtures.h"

namespace orvo::test {
namespace {

using json = nlohmann::json;

const std::string kWarning = "warning: GPU image encoder unavailable (Unsupported); encoding images on the CPU\n";
const std::string kProjectorMessage = "needs a Gemma 3 / MedGemma model and its mmproj file";

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string image_chat(const std::string& jpeg, bool stream) {
    json body = {{"messages", json::array({{{"role", "user"},
                                             {"content", json::array({{{"type", "text"}, {"text", "What is this?"}},
                                                                      {{"type", "image_url"},
                                                                       {"image_url", {{"url", "data:image/jpeg;base64," +
                                                                                                  base64(jpeg)}}}}})}}})},
                 {"max_tokens", 2},
                 {"temperature", 0},
                 {"stream", stream}};
    return body.dump();
}

class GpuImages : public ::testing::Test {
protected:
    // A gemma3 Q8_0 model the GPU engine takes, in the Gemma turns format (whose prompts carry
    // image ids), with a matching projector beside it and a JPEG.
    static void SetUpTestSuite() {
        dir = new TempDir();
        ::mkdir(dir->file("models").c_str(), 0755);
        ::mkdir(dir->file("home").c_str(), 0755);
        TinyModelOptions o = gpu_model_options("gemma3");
        o.weight_type = GgufTensorType::Q8_0;
        o.tensor_types.clear();
        o.extra_control_tokens = {"<start_of_turn>", "<end_of_turn>", "<start_of_image>", "<end_of_image>"};
        o.extra_metadata = [](GgufWriter& w) {
            w.str("tokenizer.chat_template", "{{ '<start_of_turn>' + role }} ... {{ '<end_of_turn>' }}");
        };
        write_tiny_model(o, dir->file("models/m.gguf"));
        TinyProjectorOptions p;
        p.projection_dim = o.n_embd;
        write_tiny_projector(p, dir->file("models/m-mmproj.gguf"));
        image = new std::string(make_jpeg(*dir, "photo.jpg", test_picture(48, 40, false), 48, 40, {}));
    }
    static void TearDownTestSuite() {
        delete image;
        delete dir;
    }
    void SetUp() override {
        if (!gpu_kernels_built()) GTEST_SKIP() << "built without GPU kernels: sessions run on the CPU";
    }
    static std::string model() { return dir->file("models/m.gguf"); }
    static std::string home() { return "HOME=" + dir->file("home"); }

    static TempDir* dir;
    static std::string* image;
};
TempDir* GpuImages::dir = nullptr;
std::string* GpuImages::image = nullptr;

TEST_F(GpuImages, CommandsEncodeOnTheCpuAndEndWithImagesNotSupported) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool warns;
        int status;
        std::string ending;  // of standard error; empty: not checked
    };
    const std::string& img = *image;
    const Case cases[] = {
        {"run --gpu --image", {"run", model(), "--gpu", "--image", img, "-p", "hi", "-n", "2", "-q"}, true, 1,
         "error: ImagesNotSupported\n"},
        {"run --gpu --image --vision-cpu",
         {"run", model(), "--gpu", "--vision-cpu", "--image", img, "-p", "hi", "-n", "2", "-q"}, false, 1,
         "error: ImagesNotSupported\n"},
        {"logits --gpu --image", {"logits", model(), "--gpu", "--image", img, "-p", "hi"}, true, 1,
         "error: ImagesNotSupported\n"},
        // The projector beside the model is loaded for run without an image too.
        {"run --gpu", {"run", model(), "--gpu", "-p", "hi", "-n", "2", "-q"}, true, 0, ""},
        {"run --cpu --image", {"run", model(), "--cpu", "--image", img, "-p", "hi", "-n", "2", "-q", "-t", "1"}, false,
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_orvo_with_driver(c.args, fake_driver_dir("full"), {home()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, kWarning), c.warns ? 1u : 0u) << r.err;
        EXPECT_EQ(r.err.find(kProjectorMessage), std::string::npos) << r.err;
        if (!c.ending.empty()) {
            EXPECT_TRUE(r.err.ends_with(c.ending)) << r.err;
        }
        if (&c == &cases[0]) {
            // The image was encoded before generation refused it: its rows are in the cache.
            const std::string cache = dir->file("home/.orvo/cache/images");
            size_t files = 0;
            if (std::filesystem::is_directory(cache)) {
                for (const auto& e : std::filesystem::directory_iterator(cache)) files += e.path().extension() == ".emb";
            }
            EXPECT_EQ(files, 1u);
        }
    }
}

// serve with --gpu, and app with a model loaded on the GPU: an image part is encoded, then the
// request is answered with a 400 that names ImagesNotSupported, before any stream starts; text
// requests go on being served.
TEST_F(GpuImages, ServersAnswerAnImageOnTheGpuWith400) {
    const std::string jpeg = read_file_bytes(*image);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool load;  // the app: load the model on the GPU first
    };
    const Case cases[] = {
        {"serve", {"serve", model(), "--gpu"}, false},
        {"app", {"app", "--no-open", "--models-dir", dir->file("models")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSpec spec;
        spec.argv = {ORVO_BINARY};
        spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
        spec.argv.insert(spec.argv.end(), {"--port", "0"});
        spec.env_set = {home()};
        BackgroundProcess server(spec);
        ASSERT_TRUE(server.wait_for_output("http://")) << server.err();
        const uint16_t port = port_in_url(server.out());
        if (c.load) {
            auto loaded = ask(port, http_post("/api/load", R"({"name":"m.gguf","gpu":true})", "X-Orvo-App: 1\r\n",
                                              "127.0.0.1"));
            ASSERT_EQ(loaded.body, R"({"ok":true})");
        }
        for (bool stream : {false, true}) {
            auto r = ask(port, http_post("/v1/chat/completions", image_chat(jpeg, stream), "", "127.0.0.1"));
            EXPECT_EQ(r.status, 400) << stream;
            auto body = json::parse(r.body, nullptr, false);
            ASSERT_FALSE(body.is_discarded()) << r.body;
            const std::string message = body["error"]["message"];
            EXPECT_NE(message.find("ImagesNotSupported"), std::string::npos) << message;
            EXPECT_EQ(message.find("mmproj"), std::string::npos) << message;
        }
        auto text = ask(port, http_post("/v1/chat/completions",
                                        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})", "", "127.0.0.1"));
        EXPECT_EQ(text.status, 200) << text.body;
        EXPECT_EQ(count_of(server.err(), kWarning), 1u) << server.err();
    }
}

}  // namespace
}  // namespace orvo::test
