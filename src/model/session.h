#pragma once

// Loading a model into a runnable ModelSession and taking it apart again.
//
// `load_session` maps the GGUF file, builds the tokenizer, sets up exactly one engine (the CPU
// model, the CPU model split across link workers, or the GPU engine with a fall-back to the
// CPU), chooses the chat-template family and loads an assistant drafter and an image encoder
// found beside the model. Engines of other subsystems (GPU, vision, link) plug in through the
// factories of `SessionPlugins`, so this subsystem does not depend on them.
//
// Ownership: the session owns everything it holds; destroying it (free_session) releases
// the drafter, the image encoder, the CPU model, the link workers, the GPU engine, the pool,
// the tokenizer and the file, in that order. Threads: load and free run on the calling thread;
// the session is then used by one generating thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cpu/worker_pool.h"
#include "model/chat_template.h"
#include "model/cpu_model.h"
#include "model/draft_model.h"
#include "model/gguf.h"
#include "model/tokenizer.h"

namespace orvo {

// A GPU engine built by the GPU subsystem. Destroying it releases the device.
class GpuEngine {
public:
    virtual ~GpuEngine() = default;
    virtual uint64_t context_length() const = 0;
    // One forward pass (output modes as the CPU pass; mode 2 for at most 8 ids); errors such
    // as ContextFull, NotSupported, CudaError.
    virtual Status forward(const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) = 0;
    // The last row's logits of the last pass in mode 1.
    virtual std::span<float> logits() = 0;
    // Row `row` (below 8) of the logits of the last pass in mode 2.
    virtual std::span<float> logits_row(uint64_t row) = 0;
};

// An image encoder built by the vision subsystem. Destroying it frees the encoder (and the
// pool it owns, if any). One call at a time (it shares the session's pool).
class VisionEncoder {
public:
    virtual ~VisionEncoder() = default;
    // Width of the projected embedding rows (compared with the model's n_embd).
    virtual uint64_t projection_width() const = 0;
    // Rows of one encoded image: its number of image tokens.
    virtual uint64_t image_tokens() const = 0;
    // Sets the on-disk image-embedding cache directory (empty: caching off).
    virtual void set_cache_dir(std::string dir) = 0;
    // The image_tokens() x projection_width() embedding rows of one image file's bytes: from
    // the on-disk cache when a valid file exists, else decoded, letterboxed, encoded and
    // stored. Errors: UnsupportedPlatform (not a JPEG the decoder takes), the projector's
    // tensor errors, OutOfMemory.
    virtual Result<std::vector<float>> embed_image(std::span<const uint8_t> bytes) = 0;
    // The duration of the last embed_image that returned rows, and whether those came from the
    // cache (false after a failed call).
    virtual uint64_t last_encode_ns() const = 0;
    virtual bool last_from_cache() const = 0;
};

// One connected link worker (built by the link subsystem). Destroying it sends the end message
// unless the link has failed, then closes the connection.
class LinkPeer {
public:
    virtual ~LinkPeer() = default;
};

struct SessionPlugins {
    // Builds the GPU engine; null means this build has none (the attempt fails with
    // NoCudaDevice).
    Result<std::unique_ptr<GpuEngine>> (*gpu_engine_init)(const IoContext& io, const GgufFile& file, uint64_t ctx) =
        nullptr;
    // Starts an image encoder for a projector file, borrowing `pool` (null: the encoder starts
    // its own); `warn_gpu`: the session runs on the GPU engine, whose images are encoded on the
    // CPU all the same, and the encoder says so once. Null: no vision support.
    Result<std::unique_ptr<VisionEncoder>> (*vision_encoder_init)(const IoContext& io, const std::string& path,
                                                                  WorkerPool* pool, bool warn_gpu) = nullptr;
    // Connects to one link worker and completes the set-up exchange for layers
    // [first, end); null: a build without the link (a split load fails with NotSupported).
    // Errors are the link's (BadAddress, CannotConnect, PeerRejected, PeerError, BadFrame, ...);
    // `failure_text` receives the text of the "Orvo Link: ..." line.
    Result<std::unique_ptr<LinkPeer>> (*link_connect)(const IoContext& io, const GgufFile& file,
                                                       const std::string& address, const std::array<uint8_t, 16>& key,
                                                       uint64_t delay_ns, uint64_t ctx, uint64_t first, uint64_t end,
                                                       bool fp16, std::string& failure_text) = nullptr;
    // Installed as the CPU model's remote-forward function when the model is split.
    Status (*link_forward)(void* context, float* x, uint64_t count, uint64_t n, uint64_t position, uint8_t mode,
                           bool image, const RemoteForwardExtras& extras) = nullptr;
};

struct SessionOptions {
    std::string model_path;
    uint64_t ctx = 0;      // 0: context_length capped at 4096
    uint64_t threads = 0;  // 0: the CPUs of the affinity mask
    std::optional<std::string> draft_path;
    std::optional<std::string> mmproj_path;
    std::vector<std::string> link_peers;     // "host:port", in chain order
    std::vector<uint64_t> link_boundaries;   // empty: an even split
    uint64_t link_delay_ns = 0;
    std::array<uint8_t, 16> link_key{};
    bool link_fp16 = false;
    bool link_enabled = false;
    std::string* link_message = nullptr;     // receives the text of a link set-up failure
    std::optional<std::string> image_cache_dir;
    bool gpu = false;
    uint8_t gpu_fp16 = 0;      // 0 auto, 1 on, 2 off
    uint8_t compact = 0;       // 0 off, 1 on, 2 auto
    uint8_t compact_mask = 3;  // carried
    bool no_pack = false;      // carried
    bool raw = false;          // no chat template
    bool load_drafter = false; // look for a drafter beside the model
    bool load_vision = false;  // look for a projector beside the model
    bool vision_cpu = false;   // --vision-cpu: no GPU image-encoder warning
    SessionPlugins plugins;
};

enum class EngineKind : uint8_t { cpu = 0, gpu = 1 };

// The workers of a split model: the hook context of the CPU model's remote forward.
struct LinkPeerList {
    std::vector<std::unique_ptr<LinkPeer>> peers;
};

// Members are declared in the reverse of their release order.
struct ModelSession {
    GgufFile gguf;
    Tokenizer tokenizer;
    std::unique_ptr<WorkerPool> pool;            // null on the GPU engine
    std::unique_ptr<GpuEngine> gpu_engine;
    std::unique_ptr<LinkPeerList> peer_list;     // set when `linked`
    std::unique_ptr<CpuModel> cpu_model;
    std::unique_ptr<VisionEncoder> vision;
    std::unique_ptr<DraftModel> drafter;
    EngineKind engine_kind = EngineKind::cpu;
    uint64_t local_layer_end = 0;
    bool linked = false;
    ChatTemplateFamily template_family = ChatTemplateFamily::raw;

    bool has_cpu() const { return cpu_model != nullptr; }
    bool has_gpu() const { return gpu_engine != nullptr; }
};

// Process-wide fp16 weight-cache policy of the GPU engine (0 auto, 1 on, 2 off), written by
// the loader on the GPU path before the engine is built.
extern uint8_t gpu_fp16_policy;

// Loads the session. Errors: those of open_gguf, build_tokenizer, worker_pool_init,
// load_cpu_model, the link set-up (BadSplit and the link's codes), an explicit drafter or
// projector; ProjectorMismatch; OutOfMemory. Warning lines go to standard error. On failure
// nothing remains.
Result<std::unique_ptr<ModelSession>> load_session(IoContext& io, const SessionOptions& options);

// Releases the session (the same as destroying it; kept for the callers' symmetry).
void free_session(std::unique_ptr<ModelSession> session);

// The default compute thread count: the CPUs in the calling process's affinity mask (queried
// with a 1024-CPU mask), or 4 when the query fails.
uint64_t session_default_threads();

// The directory searched for companions of a model: the path without its last component
// ("/" for a file in the root), "." when there is none.
std::string model_directory(const std::string& model_path);

// The link coordinator set-up: validates the split, connects the workers and loads the local
// layers into `session` (cpu_model, peer_list, local_layer_end, linked). On failure the text
// goes to options.link_message and the error log line "Orvo Link: <text>" is written (not for
// failures of the local load). Internal to load_session; exposed for tests.
Status setup_link_coordinator(IoContext& io, const SessionOptions& options, ModelSession& session);

// The layer boundaries of a split of `n_layers` layers over `peers` workers, or BadSplit with
// its failure text.
Result<std::vector<uint64_t>> link_boundaries(uint64_t n_layers, uint64_t peers, const std::vector<uint64_t>& given,
                                              std::string& failure_text);

}  // namespace orvo
