// The GPU forward pass against the fake driver: the launch sequence of a step per
// architecture, the graph cache, the forward entry's splitting and refusals, and the mat-vec
// launcher's grouping and shapes.

#include <gtest/gtest.h>

#include <thread>

#include "cuda/forward.h"
#include "cuda/launch.h"
#include "cuda/settings.h"
#include "gpu_model.h"
#include "launch_log.h"

namespace orvo::test {
namespace {

// One decode step (one token, logits of it) per architecture. llama: fused q/k/v and gate/up,
// residual adds in the mat-vecs; qwen2 with v and up of other types: q/k and v in two launches,
// gate and up apart with k_act_mul, biases in k_prep; qwen3: q/k norms; gemma3: embedding scale,
// sliding-window layers, post-norms fused with the residual add and the next pre-norm.
const std::vector<std::string> kDecodeLlama = {
    "k_embed 1x1 256 embd ids->x n=256 scale=1",
    "k_norm_quant 1x1 256 x w=L0.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L0.wq->q/256 L0.wk->k/128 L0.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=0 kv=128 off=0 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=0 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L0.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L0.gate->gate_out/512 L0.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L1.wq->q/256 L1.wk->k/128 L1.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=0 kv=128 off=32768 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=32768 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L1.gate->gate_out/512 L1.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=output_norm n=256",
    "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq xds tok=1 k=256 n_mat=1 gelu=0",
};
// The qwen2 grids follow rows / 4 for the r1_n1 shape: 96 = (256 + 128) / 4 for q and k, 32 = 128
// / 4 for v, and 74 is 295 / 4 rounded up. Layer 1's off=32768 is consistent with the 256-position
// context times the kv width of 128.
const std::vector<std::string> kDecodeQwen2 = {
    "k_embed 1x1 256 embd ids->x n=256 scale=1",
    "k_norm_quant 1x1 256 x w=L0.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 96x1 128 [L0.wq->q/256 L0.wk->k/128] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_mq_q8_0_store_r1_n1 32x1 128 [L0.wv->v/128] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=L0.bq,L0.bk,L0.bv norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=0 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=0 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L0.ffn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L0.gate->gate_out/512] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_mq_q6k_store_r1_n1 128x1 128 [L0.up->up_out/512] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_act_mul 1x1 256 gate_out*up_out count=512 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 96x1 128 [L1.wq->q/256 L1.wk->k/128] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_mq_q8_0_store_r1_n1 32x1 128 [L1.wv->v/128] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=L1.bq,L1.bk,L1.bv norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=32768 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=32768 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.ffn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L1.gate->gate_out/512] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_mq_q6k_store_r1_n1 128x1 128 [L1.up->up_out/512] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_act_mul 1x1 256 gate_out*up_out count=512 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=output_norm n=256",
    "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq xds tok=1 k=256 n_mat=1 gelu=0",
};
// This list matches kDecodeLlama except that k_prep gets the q/k norm weights and neox=1.
const std::vector<std::string> kDecodeQwen3 = {
    "k_embed 1x1 256 embd ids->x n=256 scale=1",
    "k_norm_quant 1x1 256 x w=L0.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L0.wq->q/256 L0.wk->k/128 L0.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=L0.q_norm,L0.k_norm rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=0 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=0 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L0.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L0.gate->gate_out/512 L0.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L0.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L1.wq->q/256 L1.wk->k/128 L1.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=0",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=L1.q_norm,L1.k_norm rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=32768 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=0 off=32768 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.wo->x/256] xq xds tok=1 k=256 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=L1.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L1.gate->gate_out/512 L1.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=0",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_add_r1_n1 64x1 128 [L1.down->x/256] xq xds tok=1 k=512 n_mat=1 gelu=0",
    "k_norm_quant 1x1 256 x w=output_norm n=256",
    "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq xds tok=1 k=256 n_mat=1 gelu=0",
};
// Every mat-vec here carries gelu=1. The wo and down outputs go to xn, and k_addnorm_quant adds
// them into the residual, alternating x → x_alt → x. Attention uses window=8 with the rope_swa
// table. The embedding scale of 16 is the square root of the width 256.
const std::vector<std::string> kDecodeGemma3 = {
    "k_embed 1x1 256 embd ids->x n=256 scale=16",
    "k_norm_quant 1x1 256 x w=L0.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L0.wq->q/256 L0.wk->k/128 L0.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=1",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=L0.q_norm,L0.k_norm rope=rope_swa pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=0 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=8 off=0 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_store_r1_n1 64x1 128 [L0.wo->xn/256] xq xds tok=1 k=256 n_mat=1 gelu=1",
    "k_addnorm_quant 1x1 256 xn w1=L0.post_attn_norm res=x->x_alt w2=L0.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L0.gate->gate_out/512 L0.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=1",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_store_r1_n1 64x1 128 [L0.down->xn/256] xq xds tok=1 k=512 n_mat=1 gelu=1",
    "k_addnorm_quant 1x1 256 xn w1=L0.post_ffn_norm res=x_alt->x w2=L1.attn_norm n=256",
    "k_mq_q4k_store_r1_n1 128x1 128 [L1.wq->q/256 L1.wk->k/128 L1.wv->v/128] xq xds tok=1 k=256 n_mat=3 gelu=1",
    "k_prep 8x1 128 smem=256 q=q k=k v=v bias=0,0,0 norm=L1.q_norm,L1.k_norm rope=rope_swa pos=ids heads=4/2 hd=64 rot=64 neox=1 kv=128 off=32768 eps=1e-05",
    "k_attn 4x1 256 smem=1280 q=q ->att heads=4/2 window=8 off=32768 scale=0.125",
    "k_norm_quant 1x1 256 att w=0 n=256",
    "k_mq_q4k_store_r1_n1 64x1 128 [L1.wo->xn/256] xq xds tok=1 k=256 n_mat=1 gelu=1",
    "k_addnorm_quant 1x1 256 xn w1=L1.post_attn_norm res=x->x_alt w2=L1.ffn_norm n=256",
    "k_mq_q4k_gateup_r1_n1 128x1 128 [L1.gate->gate_out/512 L1.up->gate_out/512] xq xds tok=1 k=256 n_mat=2 gelu=1",
    "k_norm_quant 2x1 256 gate_out w=0 n=512",
    "k_mq_q4k_store_r1_n1 64x1 128 [L1.down->xn/256] xq xds tok=1 k=512 n_mat=1 gelu=1",
    "k_addnorm_quant 1x1 256 xn w1=L1.post_ffn_norm res=x_alt->x w2=output_norm n=256",
    "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq xds tok=1 k=256 n_mat=1 gelu=1",
};
// A 20-token prefill step with the fp16 copies (mode 1): GEMMs, the attention block of 2 * D
// threads, the logits of the last row only.
const std::vector<std::string> kPrefillLlama = {
    "k_embed 1x20 256 embd ids->x n=256 scale=1",
    "k_rmsnorm 20x1 256 x w=L0.attn_norm ->xn,x_half n=256",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L0.wq.f16->q m=20 n=256 k=256 ldc=256 acc=0",
    "k_gemm_wg 1x1 256 smem=132096 x_half*L0.wk.f16->k m=20 n=128 k=256 ldc=128 acc=0",
    "k_gemm_wg 1x1 256 smem=132096 x_half*L0.wv.f16->v m=20 n=128 k=256 ldc=128 acc=0",
    "k_prep 8x20 128 smem=256 q=q k=k v=v bias=0,0,0 norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=0 kv=128 off=0 eps=1e-05",
    "k_attn 4x20 128 smem=1280 q=q ->att heads=4/2 window=0 off=0 scale=0.125",
    "k_to_half 5x1 256 att->x_half count=5120",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L0.wo.f16->x m=20 n=256 k=256 ldc=256 acc=1",
    "k_rmsnorm 20x1 256 x w=L0.ffn_norm ->xn,x_half n=256",
    "k_gemm_wg 4x1 256 smem=132096 x_half*L0.gate.f16->gate_out m=20 n=512 k=256 ldc=512 acc=0",
    "k_gemm_wg 4x1 256 smem=132096 x_half*L0.up.f16->up_out m=20 n=512 k=256 ldc=512 acc=0",
    "k_act_mul 10x1 256 gate_out*up_out count=10240 gelu=0",
    "k_to_half 10x1 256 gate_out->x_half count=10240",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L0.down.f16->x m=20 n=256 k=512 ldc=256 acc=1",
    "k_rmsnorm 20x1 256 x w=L1.attn_norm ->xn,x_half n=256",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L1.wq.f16->q m=20 n=256 k=256 ldc=256 acc=0",
    "k_gemm_wg 1x1 256 smem=132096 x_half*L1.wk.f16->k m=20 n=128 k=256 ldc=128 acc=0",
    "k_gemm_wg 1x1 256 smem=132096 x_half*L1.wv.f16->v m=20 n=128 k=256 ldc=128 acc=0",
    "k_prep 8x20 128 smem=256 q=q k=k v=v bias=0,0,0 norm=0,0 rope=rope pos=ids heads=4/2 hd=64 rot=64 neox=0 kv=128 off=32768 eps=1e-05",
    "k_attn 4x20 128 smem=1280 q=q ->att heads=4/2 window=0 off=32768 scale=0.125",
    "k_to_half 5x1 256 att->x_half count=5120",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L1.wo.f16->x m=20 n=256 k=256 ldc=256 acc=1",
    "k_rmsnorm 20x1 256 x w=L1.ffn_norm ->xn,x_half n=256",
    "k_gemm_wg 4x1 256 smem=132096 x_half*L1.gate.f16->gate_out m=20 n=512 k=256 ldc=512 acc=0",
    "k_gemm_wg 4x1 256 smem=132096 x_half*L1.up.f16->up_out m=20 n=512 k=256 ldc=512 acc=0",
    "k_act_mul 10x1 256 gate_out*up_out count=10240 gelu=0",
    "k_to_half 10x1 256 gate_out->x_half count=10240",
    "k_gemm_wg 2x1 256 smem=132096 x_half*L1.down.f16->x m=20 n=256 k=512 ldc=256 acc=1",
    "k_norm_quant 1x1 256 x+19456 w=output_norm n=256",
    "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq xds tok=1 k=256 n_mat=1 gelu=0",
};

class Forward : public EngineTest {
protected:
    void build(const TinyModelOptions& o, uint8_t fp16_policy = 2) {
        // The policy applies only while the engine is built. Policy 2 leaves out the fp16 weight
        // copies and policy 1 makes them, as LongBatchesAreSplitIntoSteps shows.
        ScopedFp16Policy policy(fp16_policy);
        write_model(o);
        ASSERT_TRUE(init()) << error_name(error);
        // The names are built from this engine so that device addresses in launches print as
        // buffer and tensor names.
        names.emplace(*engine);
    }
    // Runs cuda_forward and returns the launches it made.
    std::vector<std::string> step(std::vector<uint32_t> ids, uint64_t position, uint8_t mode) {
        // The count is recorded first so that only this step's launches are described, replayed
        // ones included.
        const size_t from = fake().launches.size();
        auto s = cuda_forward(*engine, ids.data(), ids.size(), position, mode);
        EXPECT_TRUE(s.has_value()) << error_name(s.error());
        return names->describe_since(fake(), from);
    }
    std::optional<LaunchNames> names;
};

TEST_F(Forward, DecodeStepPerArchitecture) {
    struct Case {
        const char* arch;
        bool mixed_types;
        const std::vector<std::string>* golden;
    };
    const Case cases[] = {{"llama", false, &kDecodeLlama},
                          {"qwen2", true, &kDecodeQwen2},
                          {"qwen3", false, &kDecodeQwen3},
                          {"gemma3", false, &kDecodeGemma3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch);
        fake_cuda::reset();
        TinyModelOptions o = gpu_model_options(c.arch);
        // The other types break the fusion: q/k and v become separate launches, and gate and up
        // become separate launches joined by k_act_mul.
        if (c.mixed_types) {
            o.tensor_types["attn_v.weight"] = GgufTensorType::Q8_0;
            o.tensor_types["ffn_up.weight"] = GgufTensorType::Q6_K;
        }
        build(o);
        EXPECT_EQ(step({5}, 0, 1), *c.golden);
        // The engine is torn down before the next case, which resets the fake and builds its own
        // engine.
        cuda_engine_deinit(*engine);
        engine.reset();
    }
}

TEST_F(Forward, PrefillStepWithTheFp16Copies) {
    build(gpu_model_options(), 1);
    std::vector<uint32_t> ids(20);
    // The ids are 5 through 24.
    for (uint32_t i = 0; i < 20; ++i) ids[i] = 5 + i;
    EXPECT_EQ(step(ids, 0, 1), kPrefillLlama);
}

// A device of compute capability 9.0 whose driver builds the kernel image from its compute_80
// PTX (one too old for the sm_90a code) gets the empty k_gemm_wg: it is never launched, the
// prefill products go through k_gemm. With the sm_90a code loaded the GEMMs are k_gemm_wg.
TEST_F(Forward, PrefillNeverLaunchesTheEmptyGemmEntry) {
    const std::string banner = "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights on\n";
    struct Case {
        bool from_ptx;
        const char* gemm;
        std::string info;
    };
    const Case cases[] = {
        {false, "k_gemm_wg", ""},
        {true, "k_gemm",
         "info: k_gemm_wg not used: the driver built the kernel image from its compute_80 PTX, where k_gemm_wg is "
         "empty; prefill GEMMs use k_gemm\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gemm);
        fake_cuda::reset();
        // This must be set before build, because the kernel attribute is queried during engine
        // init (one cuFuncGetAttribute is expected).
        config().image_from_ptx = c.from_ptx;
        ::testing::internal::CaptureStderr();
        build(gpu_model_options(), 1);
        // The info line comes before the banner only when the image was built from PTX.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.info + banner);
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ(fake().occurrences["cuFuncGetAttribute"], 1u);
        // The engine keeps no k_gemm_wg handle when the image came from PTX.
        EXPECT_EQ(engine->k_gemm_wg != nullptr, !c.from_ptx);
        std::vector<uint32_t> ids(20);
        for (uint32_t i = 0; i < 20; ++i) ids[i] = 5 + i;
        const size_t from = fake().launches.size();
        step(ids, 0, 1);
        size_t gemms = 0, chosen = 0;
        for (size_t i = from; i < fake().launches.size(); ++i) {
            const std::string& k = fake().launches[i].kernel;
            gemms += k == "k_gemm" || k == "k_gemm_wg";
            chosen += k == c.gemm;
        }
        EXPECT_EQ(gemms, 14u);  // seven projections in each of the two layers
        EXPECT_EQ(chosen, gemms);
        cuda_engine_deinit(*engine);
        engine.reset();
        names.reset();
    }
}

// Calls of the fake since `from`, by name.
std::vector<std::string> calls_since(const fake_cuda::State& st, size_t from) {
    // The calls are copied by value so that later calls do not change the result.
    return {st.calls.begin() + static_cast<ptrdiff_t>(from), st.calls.end()};
}

TEST_F(Forward, DecodeStepsReplayTheirGraph) {
    build(gpu_model_options());
    // gpu_forward_steps is a process-wide counter, so the test compares differences from this
    // baseline.
    const uint64_t steps = gpu_forward_steps.load();
    // First step of its shape: a direct run, then a capture that only records.
    EXPECT_EQ(step({5}, 0, 1).size(), kDecodeLlama.size());
    ASSERT_NE(engine->graph_execs[4], nullptr);  // one token, mode 1: slot 3 * 1 + 1
    // After instantiation only the executable remains and the graph itself is destroyed, hence one
    // exec and no graph.
    EXPECT_EQ(fake().graph_execs, 1);
    EXPECT_EQ(fake().graphs, 0);
    // The replayed graph copies the logits too: whatever the output launch left in the logits
    // buffer reaches the host row.
    auto* logits = reinterpret_cast<float*>(engine->logits_dev);
    // In the fake, device memory is host memory. Writing i * 0.5 into the logits buffer lets the
    // test check that the replay copies it back: row element 7 must become 3.5.
    for (size_t i = 0; i < engine->logits_row.size(); ++i) logits[i] = static_cast<float>(i) * 0.5f;
    const size_t calls = fake().calls.size();
    // The second step has the same shape, so it reuses slot 4. Only the ids upload, the graph
    // launch and a synchronization happen.
    const auto replayed = step({9}, 1, 1);
    EXPECT_EQ(calls_since(fake(), calls),
              (std::vector<std::string>{"cuCtxSetCurrent", "cuMemcpyHtoDAsync", "cuGraphLaunch", "cuStreamSynchronize"}));
    EXPECT_EQ(replayed, kDecodeLlama);
    for (size_t i = fake().launches.size() - replayed.size(); i < fake().launches.size(); ++i)
        EXPECT_TRUE(fake().launches[i].replayed);
    EXPECT_EQ(engine->logits_row[7], 3.5f);
    const auto* ids = reinterpret_cast<const uint32_t*>(engine->ids_dev);
    // ids_dev holds the position first and then the tokens.
    EXPECT_EQ(ids[0], 1u);  // the position the kernels read
    EXPECT_EQ(ids[1], 9u);
    // Two steps are counted, the direct run and the replay. The capture does not count as a step.
    EXPECT_EQ(gpu_forward_steps.load(), steps + 2);

    // Other shapes have their own slots: mode 2 with one token, mode 0 with three.
    step({4}, 2, 2);
    // The slot index is 3 * tokens + mode: one token in mode 2 gives 5, and three tokens in mode 0
    // gives 9.
    step({1, 2, 3}, 3, 0);
    EXPECT_NE(engine->graph_execs[5], nullptr);
    EXPECT_NE(engine->graph_execs[9], nullptr);
    size_t filled = 0;
    for (CUgraphExec g : engine->graph_execs) filled += g != nullptr;
    EXPECT_EQ(filled, 3u);
}

// Without the fp16 copies 20 ids run as steps of 8, 8 and 4 at their positions, only the last
// one with logits; with them, one step of 20; past 256 ids, steps of 256 (the buffers' rows).
TEST_F(Forward, LongBatchesAreSplitIntoSteps) {
    struct Case {
        uint8_t fp16_policy;
        uint64_t ids;
        std::vector<std::pair<uint32_t, uint32_t>> embeds;  // (position, tokens) per step
        uint64_t logits_copies;  // enqueued, the capture of a new shape's step included
    };
    // In the first case the final 4-token step is the first of its shape, so its logits copy is
    // enqueued in the direct run and again in its capture, giving 2. The 8-token steps copy no
    // logits.
    const Case cases[] = {
        {2, 20, {{10, 8}, {18, 8}, {26, 4}}, 2},
        {1, 20, {{10, 20}}, 1},
        {1, 300, {{10, 256}, {266, 44}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        fake_cuda::reset();
        TinyModelOptions o = gpu_model_options();
        o.context_length = 512;
        build(o, c.fp16_policy);
        std::vector<std::pair<uint32_t, uint32_t>> embeds;
        const uint32_t* ids_dev = reinterpret_cast<const uint32_t*>(engine->ids_dev);
        // This runs under the fake's lock at every launch. ids_dev[0] holds the step's position
        // and grid[1] of k_embed is its token count, so each step records (position, tokens).
        fake().on_launch = [&](const fake_cuda::Launch& l) {
            if (l.kernel == "k_embed") embeds.emplace_back(ids_dev[0], l.grid[1]);
        };
        const uint64_t steps = gpu_forward_steps.load();
        const uint64_t copies = fake().occurrences["cuMemcpyDtoHAsync"];
        std::vector<uint32_t> ids(c.ids, 7);
        ASSERT_TRUE(cuda_forward(*engine, ids.data(), ids.size(), 10, 1).has_value());
        EXPECT_EQ(embeds, c.embeds);
        // Each step launches k_embed once, so the step counter must rise by the number of embeds.
        EXPECT_EQ(gpu_forward_steps.load() - steps, c.embeds.size());
        EXPECT_EQ(fake().occurrences["cuMemcpyDtoHAsync"] - copies, c.logits_copies);
        fake().on_launch = nullptr;
        cuda_engine_deinit(*engine);
        engine.reset();
    }
}

TEST_F(Forward, RefusedBeforeAnyDriverCall) {
    build(gpu_model_options());  // ctx 256
    struct Case {
        uint64_t n, position;
        uint8_t mode;
        EngineError error;
    };
    // Position 256 is already at the end of a 256-position context, and 4 ids from 253 would end
    // at 257. UINT64_MAX checks that position plus count does not wrap to a small value. Mode 2
    // with 9 ids asks for more logit rows than the 8 the buffers hold. An empty batch is refused.
    const Case cases[] = {
        {1, 256, 1, EngineError::ContextFull},
        {4, 253, 1, EngineError::ContextFull},
        {1, UINT64_MAX, 1, EngineError::ContextFull},
        {9, 0, 2, EngineError::NotSupported},  // logits of more rows than the buffers hold
        {0, 0, 1, EngineError::NotSupported},
    };
    std::vector<uint32_t> ids(16, 3);
    for (const Case& c : cases) {
        const size_t calls = fake().calls.size();
        auto s = cuda_forward(*engine, ids.data(), c.n, c.position, c.mode);
        EXPECT_EQ(s.error(), c.error) << c.n << "@" << c.position;
        // A refusal must make no driver call at all.
        EXPECT_EQ(fake().calls.size(), calls);
    }
    // 253 + 3 = 256, which fills the context exactly and is accepted.
    EXPECT_TRUE(cuda_forward(*engine, ids.data(), 3, 253, 1).has_value());  // ends exactly at the context
    // Mode 2 with 8 ids is the largest batch the logits buffers accept.
    EXPECT_TRUE(cuda_forward(*engine, ids.data(), 8, 0, 2).has_value());
}

TEST_F(Forward, NoGraphOrTraceMeansNoCapture) {
    for (const char* var : {"ORVO_CUDA_NO_GRAPH", "ORVO_CUDA_TRACE"}) {
        SCOPED_TRACE(var);
        fake_cuda::reset();
        // The variable is set with an empty value, and its presence alone is expected to turn
        // graphs off.
        ScopedEnv env(var, "");
        build(gpu_model_options());
        ::testing::internal::CaptureStderr();
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(step({5}, p, 1).size(), kDecodeLlama.size());
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fake().occurrences["cuStreamBeginCapture"], 0u);
        // Without graphs each step synchronizes once. With the trace, each of the three steps adds
        // 19 more synchronizations.
        EXPECT_EQ(fake().occurrences["cuStreamSynchronize"], strcmp(var, "ORVO_CUDA_NO_GRAPH") == 0 ? 3u : 3u + 3 * 19);
        cuda_engine_deinit(*engine);
        engine.reset();
    }
}

// The servers run each request on another thread: the entry makes the context current there.
TEST_F(Forward, RunsFromAnotherThread) {
    build(gpu_model_options());
    Status result;
    // The new thread has no current context. The fake fails context calls with 201 unless the
    // primary context is current, so success here shows that the entry sets it.
    std::thread([&] {
        const uint32_t id = 5;
        result = cuda_forward(*engine, &id, 1, 0, 1);
    }).join();
    EXPECT_TRUE(result.has_value());
}

// ... and the session may be freed on yet another thread: the teardown still frees every block
// itself instead of leaving them to the context release.
TEST_F(Forward, TornDownOnAnotherThread) {
    build(gpu_model_options());
    ASSERT_TRUE(cuda_forward(*engine, std::vector<uint32_t>{5}.data(), 1, 0, 1).has_value());
    ::testing::internal::CaptureStderr();
    // The teardown runs on a thread that never made the context current, and it must still print
    // nothing.
    std::thread([&] { cuda_engine_deinit(*engine); }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    engine.reset();
    EXPECT_EQ(fake_cuda::leftovers(), "");
    // A failed call is logged with " -> code", so no call in the whole run may have failed.
    for (const std::string& c : fake().calls) EXPECT_EQ(c.find(" -> "), std::string::npos) << c;
}

TEST_F(Forward, FailuresInsideAStep) {
    build(gpu_model_options());
    struct Case {
        const char* call;
        uint64_t occurrence;  // counted from the start of the case
        std::string line;
    };
    // cuLaunchKernel 30 is past the 23 launches of the direct run, so it is the 7th launch
    // recorded during the capture.
    const Case cases[] = {
        {"cuLaunchKernel", 7, "error: CUDA cuLaunchKernel failed: unknown error (999)\n"},
        {"cuMemcpyDtoHAsync", 1, "error: CUDA cuMemcpyDtoHAsync failed: unknown error (999)\n"},
        {"cuStreamBeginCapture", 1, "error: CUDA cuStreamBeginCapture failed: unknown error (999)\n"},
        {"cuGraphInstantiateWithFlags", 1, "error: CUDA cuGraphInstantiateWithFlags failed: unknown error (999)\n"},
        {"cuLaunchKernel", 30, "error: CUDA cuLaunchKernel failed: unknown error (999)\n"},  // while capturing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.occurrence));
        config().fail_call = c.call;
        // occurrences keeps counting across cases, so the failing call is placed relative to the
        // calls made so far.
        config().fail_occurrence = fake().occurrences[c.call] + c.occurrence;
        const uint32_t id = 5;
        ::testing::internal::CaptureStderr();
        auto s = cuda_forward(*engine, &id, 1, 0, 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(s.error(), EngineError::CudaError);
        EXPECT_EQ(engine->graph_execs[4], nullptr);  // no slot filled: the next step tries again
        // The activation row offset must be back at 0 even after a failed step.
        EXPECT_EQ(engine->act_row_offset, 0u);
        // A failure in capture or instantiation must leave no graph or executable behind.
        EXPECT_EQ(fake().graphs, 0);
        EXPECT_EQ(fake().graph_execs, 0);
    }
    // Clearing the name stops further injected failures, and the next step captures and fills slot
    // 4.
    config().fail_call.clear();
    EXPECT_TRUE(cuda_forward(*engine, std::vector<uint32_t>{5}.data(), 1, 0, 1).has_value());
    EXPECT_NE(engine->graph_execs[4], nullptr);
}

// Gemma 3 decode steps quantize every row in the last layer's fused launch: the logits of the
// last row read the quantized rows from that row on, and the offset is 0 again afterwards.
TEST_F(Forward, Gemma3LogitsReadTheLastQuantizedRow) {
    build(gpu_model_options("gemma3"));
    // With three tokens in mode 1, only the last row's logits are computed. xq moves 2 rows × k
    // 256 = 512 bytes and xds moves 2 × 256 / 4 = 128, as in ActivationRowOffsetAndGateUp.
    const auto launches = step({1, 2, 3}, 0, 1);
    EXPECT_EQ(launches.back(),
              "k_mq_q6k_store_r1_n1 74x1 128 [out->logits/295] xq+512 xds+128 tok=1 k=256 n_mat=1 gelu=1");
    EXPECT_EQ(engine->act_row_offset, 0u);
    // Mode 2 with 4 tokens: every row from row 0, all four rows copied back.
    const auto all = step({1, 2, 3, 4}, 3, 2);
    // r2_n4 covers 8 rows per 128-thread block, so 295 rows need 37 blocks (295 / 8 rounded up).
    EXPECT_EQ(all.back(),
              "k_mq_q6k_store_r2_n4 37x1 128 [out->logits/295] xq xds tok=4 k=256 n_mat=1 gelu=1");
}

// A 6-layer gemma3: layers 0..4 slide (window and their own RoPE table), layer 5 attends to
// every position with the global table.
TEST_F(Forward, Gemma3GlobalAndSlidingLayers) {
    TinyModelOptions o = gpu_model_options("gemma3");
    o.n_layers = 6;
    build(o);
    const size_t from = fake().launches.size();
    step({5}, 0, 1);
    std::vector<uint64_t> ropes;
    std::vector<int32_t> windows;
    for (size_t i = from; i < fake().launches.size(); ++i) {
        const fake_cuda::Launch& l = fake().launches[i];
        // get reads parameter 0's recorded bytes back as the argument struct.
        if (l.kernel == "k_prep") ropes.push_back(LaunchNames::get<PrepArgs>(l, 0).rope_freq);
        if (l.kernel == "k_attn") windows.push_back(LaunchNames::get<AttnArgs>(l, 0).window);
    }
    const uint64_t swa = engine->rope_freq_swa, global = engine->rope_freq;
    EXPECT_EQ(ropes, (std::vector<uint64_t>{swa, swa, swa, swa, swa, global}));
    EXPECT_EQ(windows, (std::vector<int32_t>{8, 8, 8, 8, 8, 0}));
}

// --- the mat-vec launcher ---

class Matvec : public Forward {
protected:
    void SetUp() override {
        Forward::SetUp();
        // The base SetUp may skip the test, for instance without a usable driver. The build must
        // not run then.
        if (IsSkipped()) return;
        build(gpu_model_options());
    }
    // The plane address is only recorded in the launch arguments and never dereferenced, because
    // the fake runs no kernels. The columns are fixed at 2048.
    CudaMatrix matrix(uint32_t type, uint32_t rows, uint64_t plane = 0x1000) {
        CudaMatrix m;
        m.mat.plane0 = plane;
        m.mat.rows = rows;
        m.mat.cols = 2048;
        m.mat.type = type;
        m.host_type = type;
        return m;
    }
    std::vector<fake_cuda::Launch> launch(std::vector<MatvecTarget> targets, uint64_t k, uint64_t n_tok, uint32_t op) {
        const size_t from = fake().launches.size();
        EXPECT_TRUE(cuda_launch_matvec(*engine, targets, k, n_tok, op).has_value());
        return {fake().launches.begin() + static_cast<ptrdiff_t>(from), fake().launches.end()};
    }
};

TEST_F(Matvec, GroupsRunsOfOneType) {
    const CudaMatrix a = matrix(kWeightQ4K, 256, 0x1000), b = matrix(kWeightQ4K, 128, 0x2000),
                     c = matrix(kWeightQ6K, 64, 0x3000);
    struct Case {
        std::vector<MatvecTarget> targets;
        std::vector<std::pair<std::string, int>> launches;  // kernel, n_mat
    };
    // Only consecutive targets of one type share a launch. In the second case c, a Q6_K matrix,
    // splits the two Q4_K matrices. In the third case the same matrix may appear twice in one
    // group.
    const Case cases[] = {
        {{{&a, 1, 256}, {&b, 2, 128}, {&c, 3, 64}}, {{"k_mq_q4k_store_r1_n1", 2}, {"k_mq_q6k_store_r1_n1", 1}}},
        {{{&a, 1, 256}, {&c, 3, 64}, {&b, 2, 128}},
         {{"k_mq_q4k_store_r1_n1", 1}, {"k_mq_q6k_store_r1_n1", 1}, {"k_mq_q4k_store_r1_n1", 1}}},
        {{{&a, 1, 256}, {&b, 2, 128}, {&a, 4, 256}}, {{"k_mq_q4k_store_r1_n1", 3}}},
    };
    for (const Case& cs : cases) {
        const auto ls = launch(cs.targets, 2048, 1, kMqStore);
        ASSERT_EQ(ls.size(), cs.launches.size());
        for (size_t i = 0; i < ls.size(); ++i) {
            EXPECT_EQ(ls[i].kernel, cs.launches[i].first);
            EXPECT_EQ(LaunchNames::get<MqArgs>(ls[i], 0).n_mat, cs.launches[i].second);
        }
    }
    // Three matrices of one type: one grid over all their rows, outputs and strides in order,
    // unused slots zero.
    const auto one = launch({{&a, 0x10, 256}, {&b, 0x20, 128}}, 2048, 1, kMqStore);
    const MqArgs args = LaunchNames::get<MqArgs>(one[0], 0);
    // a and b together have 384 rows, at four rows per block for r1_n1, giving 96 blocks.
    EXPECT_EQ(one[0].grid[0], (256u + 128u) / 4);
    EXPECT_EQ(args.out[0], 0x10u);
    EXPECT_EQ(args.out[1], 0x20u);
    // Output and matrix slots past the group's size stay zero.
    EXPECT_EQ(args.out[2], 0u);
    EXPECT_EQ(args.ldo[1], 128);
    EXPECT_EQ(args.mats[1].plane0, 0x2000u);
    EXPECT_EQ(args.mats[2].plane0, 0u);
    EXPECT_EQ(args.gelu, 0);
}

TEST_F(Matvec, ShapesAndGrids) {
    const uint64_t sms = engine->driver.sm_count;  // the fake's 4
    struct Case {
        uint64_t n_tok, rows, r;
        std::string shape;
        unsigned blocks;
    };
    // With 4 SMs, 768 rows picks r2_n1 with 768 / 8 = 96 blocks, while 767 rows stays r1_n1 with
    // 192 blocks (767 / 4 rounded up). An r of 1 or 2 forces the shape, even at 100000 rows (25000
    // blocks). With 2 to 4 tokens the shape is n4, and with 5 to 8 it is n8.
    const Case cases[] = {
        {1, 192 * sms, 0, "r2_n1", 96},      // 192 rows per multiprocessor: two rows per warp
        {1, 192 * sms - 1, 0, "r1_n1", 192},  // one row fewer
        {1, 100, 0, "r1_n1", 25},
        {1, 100, 2, "r2_n1", 13},
        {1, 100000, 1, "r1_n1", 25000},
        {3, 100, 1, "r2_n4", 13},  // the switch plays no part with more tokens
        {2, 100, 0, "r2_n4", 13}, {4, 100, 0, "r2_n4", 13},
        {5, 100, 0, "r2_n8", 13}, {8, 100, 0, "r2_n8", 13},
    };
    for (const Case& c : cases) {
        // cuda_matvec_r is a global switch, and 0 lets the launcher choose. It is set back to 0
        // afterwards so later tests are not affected.
        cuda_matvec_r = c.r;
        const CudaMatrix m = matrix(kWeightQ8_0, static_cast<uint32_t>(c.rows));
        const auto ls = launch({{&m, 1, c.rows}}, 2048, c.n_tok, kMqAdd);
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_EQ(ls[0].kernel, "k_mq_q8_0_add_" + c.shape) << c.n_tok << " " << c.rows << " " << c.r;
        EXPECT_EQ(ls[0].grid[0], c.blocks);
        EXPECT_EQ(ls[0].block[0], 128u);
        EXPECT_EQ(LaunchNames::get<MqArgs>(ls[0], 0).n_tok, static_cast<int32_t>(c.n_tok));
    }
    cuda_matvec_r = 0;
}

TEST_F(Matvec, ActivationRowOffsetAndGateUp) {
    const CudaMatrix gate = matrix(kWeightQ4K, 512, 0x1000), up = matrix(kWeightQ4K, 512, 0x2000);
    // With an offset of 3 rows and k = 2048, xq moves 3 × 2048 = 6144 bytes and xds moves 3 × 2048
    // / 4 = 1536.
    engine->act_row_offset = 3;
    const auto ls = launch({{&gate, 0x10, 512}, {&up, 0x10, 512}}, 2048, 1, kMqGateUp);
    engine->act_row_offset = 0;
    ASSERT_EQ(ls.size(), 1u);
    const MqArgs a = LaunchNames::get<MqArgs>(ls[0], 0);
    EXPECT_EQ(ls[0].kernel, "k_mq_q4k_gateup_r1_n1");
    // The up matrix adds no rows to the grid: the 512 gate rows at four rows per block give 128
    // blocks.
    EXPECT_EQ(ls[0].grid[0], 128u);  // the gate's rows only
    EXPECT_EQ(a.xq, engine->xq + 6144);
    EXPECT_EQ(a.xds, engine->xds + 1536);
    EXPECT_EQ(a.n_mat, 2);
    EXPECT_EQ(a.k, 2048);
}

}  // namespace
}  // namespace orvo::test
