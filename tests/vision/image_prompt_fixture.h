#pragma once

// A tiny gemma3 model in the Gemma turns chat format with an image projector beside it (16
// image tokens of width 64), a JPEG to show it and a scratch HOME, for the black-box tests of
// the image paths of the commands and the servers.

#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_fixtures.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tiny_projector.h"
#include "vision/encoder.h"
#include "vision/image_key.h"

namespace orvo::test {

struct VisionModelFiles {
    TempDir dir;
    std::string model, mmproj, image, other_image, home;

    // `with_projector`: the projector lies beside the model (found there).
    explicit VisionModelFiles(bool with_projector = true) {
        TinyModelOptions o;
        o.arch = "gemma3";
        o.n_embd = 64;
        o.n_head = 4;
        o.n_head_kv = 2;
        o.n_ff = 128;
        o.context_length = 512;
        o.sliding_window = 8;   // image rows (16) longer than the window on sliding layers
        o.gemma3_period = 2;    // layer 1 attends globally: the reply sees the image
        o.extra_control_tokens = {"<start_of_turn>", "<end_of_turn>", "<start_of_image>", "<end_of_image>"};
        o.extra_metadata = [](GgufWriter& w) {
            w.str("tokenizer.chat_template", "{{ '<start_of_turn>' + role }} ... {{ '<end_of_turn>' }}");
        };
        model = dir.file("models/m.gguf");
        ::mkdir(dir.file("models").c_str(), 0755);
        write_tiny_model(o, model);
        mmproj = dir.file("models/m-mmproj-f16.gguf");
        if (with_projector) {
            TinyProjectorOptions p;
            p.weight_type = GgufTensorType::F16;
            write_tiny_projector(p, mmproj);
        }
        image = make_jpeg(dir, "photo.jpg", test_picture(64, 48, false, 3), 64, 48, {});
        other_image = make_jpeg(dir, "other.jpg", test_picture(40, 56, true, 4), 40, 56, {});
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
    }

    // `orvo ARGS...` with HOME set to the scratch home, in the scratch directory.
    ProcessOutcome orvo(std::vector<std::string> args, std::vector<std::string> env = {}) const {
        RunSpec spec;
        spec.argv = {orvo_binary()};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.cwd = dir.path();
        spec.env_set = {"HOME=" + home};
        spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
        spec.env_unset = {"ORVO_NO_IMAGE_CACHE"};
        return run_process(spec);
    }

    std::string cache_dir() const { return home + "/.orvo/cache/images"; }

    // The cache file name of the image with these bytes under this projector.
    std::string cache_name(const std::string& image_bytes) const {
        char enc[17];
        std::snprintf(enc, sizeof enc, "%016llx", static_cast<unsigned long long>(projector_file_key(mmproj)));
        const ImageKey key = image_key({reinterpret_cast<const uint8_t*>(image_bytes.data()), image_bytes.size()});
        return image_key_hex(key) + "-" + enc + ".emb";
    }
};

}  // namespace orvo::test
