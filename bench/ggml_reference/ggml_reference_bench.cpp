// A ggml reference run of the Qwen3-0.6B shape on this machine, to put next to
// bench/qwen3_decode: the same model shape with random weights (hidden 1024, 28 layers, 16 query and
// 8 KV heads of 128, MLP 3072, vocabulary 151,936, q/k RMS norm per head, NeoX RoPE with base 1e6,
// SwiGLU, separate output head), a 512-token prompt in one batch, then greedy decoding to 128 tokens.
// Decode speed counts from the second generated step, as in bench/qwen3_decode.
//
//   ggml_reference_bench [--case q4_0|f16] [--runs N] [--threads N] [--tiny]
//
// It runs ggml the way a default CPU deployment does: Q4_0 or F16 matrices (norms f32, KV cache
// F16), matrices in the CPU backend's repacking buffer type where ggml offers one for the type
// (Q4_0 on AVX2), flash attention with an F16 causal mask, a graph built per step that writes the
// KV cache through views, a persistent thread pool, and the output head on the last token only.
// One line per case, the median of --runs runs (each run's line goes to stderr):
//   decode model=qwen3-0.6b quant=q4_0 prompt=512 gen=128 prefill_tps=... decode_tps=...
// --tiny runs a small shape (2 layers, vocabulary 1000, prompt 16, 4 tokens) to check the program.
// The logits must be finite and the greedy tokens not all the same, or it exits with 1.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  int layers = 28;
  int hidden = 1024;
  int heads = 16;
  int kv_heads = 8;
  int head_dim = 128;
  int mlp = 3072;
  int vocab = 151936;
  int prompt = 512;
  int generate = 128;
};

constexpr float kNormEps = 1e-6f;
constexpr float kRopeBase = 1e6f;
constexpr int kRopeContext = 40960;
constexpr int kKvPad = 256;  // the KV length attention reads grows in these steps

struct Layer {
  ggml_tensor *attn_norm, *q_norm, *k_norm, *ffn_norm;  // f32
  ggml_tensor *wq, *wk, *wv, *wo, *gate, *up, *down;    // weight type
  ggml_tensor *k_cache, *v_cache;                       // f16, one token's heads per row
};

struct Model {
  Shape shape;
  int kv_size = 0;
  ggml_tensor *embed = nullptr, *out_norm = nullptr, *head = nullptr;
  std::vector<Layer> layers;
};

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Uniform in [-a, a].
float random_float(uint64_t& s, float a) {
  return (static_cast<float>(next_random(s) >> 40) / 16777216.0f * 2.0f - 1.0f) * a;
}

// Random values of about the spread of trained weights; Q4_0 blocks are written directly (a
// scale and 32 random 4-bit codes), other types go through f32.
void fill_random(ggml_tensor* t, uint64_t seed, float spread, float offset) {
  uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
  std::vector<uint8_t> bytes(ggml_nbytes(t));
  const int64_t n = ggml_nelements(t);
  if (t->type == GGML_TYPE_Q4_0) {
    const size_t block = ggml_type_size(GGML_TYPE_Q4_0);  // an f16 scale, then 16 bytes of codes
    for (size_t at = 0; at < bytes.size(); at += block) {
      const ggml_fp16_t d = ggml_fp32_to_fp16(spread / 4.3f * (0.5f + std::fabs(random_float(s, 1.0f))));
      std::memcpy(&bytes[at], &d, sizeof d);
      for (size_t i = sizeof d; i < block; ++i) {  // codes 1..15: weights -7d..7d, mean zero
        const uint64_t r = next_random(s);
        bytes[at + i] = uint8_t(1 + (r & 0xffff) % 15 + ((1 + (r >> 16 & 0xffff) % 15) << 4));
      }
    }
  } else {
    std::vector<float> values(n);
    for (auto& v : values) v = offset + random_float(s, spread * 1.73f);
    if (t->type == GGML_TYPE_F32) {
      std::memcpy(bytes.data(), values.data(), bytes.size());
    } else if (t->type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
    } else {
      std::fprintf(stderr, "no random fill for %s\n", ggml_type_name(t->type));
      std::exit(1);
    }
  }
  ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());  // a repacking buffer repacks here
}

// The buffer type a matrix of this type goes to: the first of the CPU backend's extra (repacking)
// buffer types whose product takes it, else plain CPU memory.
ggml_backend_buffer_type_t matrix_buffer_type(ggml_type type, int rows, int cols) {
  ggml_backend_reg_t reg = ggml_backend_cpu_reg();
  ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, 0);
  auto extra_types = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  if (extra_types) {
    ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, cols, rows);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, 1);
    ggml_tensor* product = ggml_mul_mat(ctx, w, x);
    for (ggml_backend_buffer_type_t* buft = extra_types(dev); buft && *buft; ++buft) {
      ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(*buft, 0);
      w->buffer = probe;
      const bool takes = ggml_backend_dev_supports_op(dev, product);
      w->buffer = nullptr;
      ggml_backend_buffer_free(probe);
      if (takes) {
        ggml_free(ctx);
        return *buft;
      }
    }
    ggml_free(ctx);
  }
  return ggml_backend_cpu_buffer_type();
}

struct Weights {
  ggml_context* matrices = nullptr;  // layer matrices and the output head
  ggml_context* rest = nullptr;      // embedding, norms, KV cache
  std::vector<ggml_backend_buffer_t> buffers;

  ~Weights() {
    for (auto b : buffers) ggml_backend_buffer_free(b);
    if (matrices) ggml_free(matrices);
    if (rest) ggml_free(rest);
  }
};

void build_model(Model& m, Weights& w, ggml_type type) {
  const Shape& s = m.shape;
  m.kv_size = (s.prompt + s.generate + kKvPad - 1) / kKvPad * kKvPad;
  const size_t meta = (16 * s.layers + 8) * ggml_tensor_overhead();
  w.matrices = ggml_init({meta, nullptr, true});
  w.rest = ggml_init({meta, nullptr, true});
  auto matrix = [&](int rows, int cols) { return ggml_new_tensor_2d(w.matrices, type, cols, rows); };
  auto vector = [&](int n) { return ggml_new_tensor_1d(w.rest, GGML_TYPE_F32, n); };
  m.embed = ggml_new_tensor_2d(w.rest, type, s.hidden, s.vocab);
  m.out_norm = vector(s.hidden);
  m.head = matrix(s.vocab, s.hidden);
  const int q_width = s.heads * s.head_dim, kv_width = s.kv_heads * s.head_dim;
  for (int i = 0; i < s.layers; ++i) {
    Layer l;
    l.attn_norm = vector(s.hidden);
    l.q_norm = vector(s.head_dim);
    l.k_norm = vector(s.head_dim);
    l.ffn_norm = vector(s.hidden);
    l.wq = matrix(q_width, s.hidden);
    l.wk = matrix(kv_width, s.hidden);
    l.wv = matrix(kv_width, s.hidden);
    l.wo = matrix(s.hidden, q_width);
    l.gate = matrix(s.mlp, s.hidden);
    l.up = matrix(s.mlp, s.hidden);
    l.down = matrix(s.hidden, s.mlp);
    l.k_cache = ggml_new_tensor_1d(w.rest, GGML_TYPE_F16, int64_t(kv_width) * m.kv_size);
    l.v_cache = ggml_new_tensor_1d(w.rest, GGML_TYPE_F16, int64_t(kv_width) * m.kv_size);
    m.layers.push_back(l);
  }
  w.buffers.push_back(ggml_backend_alloc_ctx_tensors_from_buft(w.matrices, matrix_buffer_type(type, 1024, 1024)));
  w.buffers.push_back(ggml_backend_alloc_ctx_tensors_from_buft(w.rest, ggml_backend_cpu_buffer_type()));
  std::fprintf(stderr, "matrices in %s buffers\n", ggml_backend_buffer_name(w.buffers[0]));

  uint64_t seed = 1;
  fill_random(m.embed, seed++, 1.0f, 0.0f);
  fill_random(m.out_norm, seed++, 0.1f, 1.0f);
  fill_random(m.head, seed++, 0.02f, 0.0f);
  for (auto& l : m.layers) {
    for (ggml_tensor* t : {l.attn_norm, l.q_norm, l.k_norm, l.ffn_norm}) fill_random(t, seed++, 0.1f, 1.0f);
    for (ggml_tensor* t : {l.wq, l.wk, l.wv, l.wo, l.gate, l.up, l.down}) fill_random(t, seed++, 0.02f, 0.0f);
  }
}

// Inputs of one step's graph.
struct StepInputs {
  ggml_tensor *tokens, *positions, *mask;
};

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, kNormEps), weight);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int dims) {
  return ggml_rope_ext(ctx, x, positions, nullptr, dims, GGML_ROPE_TYPE_NEOX, kRopeContext, kRopeBase, 1.0f, 0.0f,
                       1.0f, 32.0f, 1.0f);
}

// The forward pass of n tokens starting at position `start`; the result holds the logits of the
// last token.
ggml_tensor* build_step(ggml_context* ctx, ggml_cgraph* graph, const Model& m, int start, int n, int kv_len,
                        StepInputs& in) {
  const Shape& s = m.shape;
  const int kv_width = s.kv_heads * s.head_dim;
  const size_t f16 = ggml_type_size(GGML_TYPE_F16);
  in.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  in.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  in.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kv_len, GGML_PAD(n, GGML_KQ_MASK_PAD));
  for (ggml_tensor* t : {in.tokens, in.positions, in.mask}) ggml_set_input(t);

  ggml_tensor* x = ggml_get_rows(ctx, m.embed, in.tokens);
  for (int il = 0; il < s.layers; ++il) {
    const Layer& l = m.layers[il];
    ggml_tensor* h = norm(ctx, x, l.attn_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wq, h), s.head_dim, s.heads, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wk, h), s.head_dim, s.kv_heads, n);
    ggml_tensor* v = ggml_mul_mat(ctx, l.wv, h);
    q = rope(ctx, norm(ctx, q, l.q_norm), in.positions, s.head_dim);
    k = rope(ctx, norm(ctx, k, l.k_norm), in.positions, s.head_dim);
    // Append this step's keys and values to the cache, then attend over its first kv_len rows.
    const size_t row = size_t(kv_width) * f16;
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, l.k_cache, int64_t(n) * kv_width, start * row)));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, l.v_cache, int64_t(n) * kv_width, start * row)));
    ggml_tensor* keys = ggml_view_3d(ctx, l.k_cache, s.head_dim, kv_len, s.kv_heads, row, s.head_dim * f16, 0);
    ggml_tensor* values = ggml_view_3d(ctx, l.v_cache, s.head_dim, kv_len, s.kv_heads, row, s.head_dim * f16, 0);
    ggml_tensor* attn = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), keys, values, in.mask,
                                            1.0f / std::sqrt(float(s.head_dim)), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
    ggml_tensor* o = ggml_mul_mat(ctx, l.wo, ggml_reshape_2d(ctx, attn, s.heads * s.head_dim, n));
    if (il == s.layers - 1 && n > 1) {  // only the last token goes on from here
      o = ggml_view_2d(ctx, o, s.hidden, 1, o->nb[1], (n - 1) * o->nb[1]);
      x = ggml_view_2d(ctx, x, s.hidden, 1, x->nb[1], (n - 1) * x->nb[1]);
    }
    x = ggml_add(ctx, x, o);
    h = norm(ctx, x, l.ffn_norm);
    ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, h)), ggml_mul_mat(ctx, l.up, h));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.down, gated));
  }
  ggml_tensor* logits = ggml_mul_mat(ctx, m.head, norm(ctx, x, m.out_norm));
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, logits);
  return logits;
}

struct Runner {
  const Model& m;
  ggml_backend_t backend;
  ggml_gallocr_t alloc;
  std::vector<uint8_t> meta;
  std::vector<float> logits;
  bool finite = true;

  // Runs n tokens from position start; returns the greedy next token.
  int step(const int32_t* tokens, int start, int n) {
    const int kv_len = std::min(m.kv_size, (start + n + kKvPad - 1) / kKvPad * kKvPad);
    ggml_context* ctx = ggml_init({meta.size(), meta.data(), true});
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 4096, false);
    StepInputs in;
    ggml_tensor* out = build_step(ctx, graph, m, start, n, kv_len, in);
    if (!ggml_gallocr_alloc_graph(alloc, graph)) {
      std::fprintf(stderr, "graph allocation failed\n");
      std::exit(1);
    }
    std::vector<int32_t> positions(n);
    for (int i = 0; i < n; ++i) positions[i] = start + i;
    // Query i sees cache rows up to its own position; padding rows see nothing.
    std::vector<ggml_fp16_t> mask(size_t(in.mask->ne[0]) * in.mask->ne[1]);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    for (int64_t i = 0; i < in.mask->ne[1]; ++i)
      for (int64_t j = 0; j < kv_len; ++j) mask[i * kv_len + j] = (i < n && j <= start + i) ? open : closed;
    ggml_backend_tensor_set(in.tokens, tokens, 0, ggml_nbytes(in.tokens));
    ggml_backend_tensor_set(in.positions, positions.data(), 0, ggml_nbytes(in.positions));
    ggml_backend_tensor_set(in.mask, mask.data(), 0, ggml_nbytes(in.mask));
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "graph compute failed\n");
      std::exit(1);
    }
    logits.resize(m.shape.vocab);
    ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
    ggml_free(ctx);
    for (float v : logits) finite = finite && std::isfinite(v);
    return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
};

// The prompt of a run: fixed random tokens, the first one differing from run to run.
std::vector<int32_t> prompt_of(const Shape& shape, int run) {
  std::vector<int32_t> prompt(shape.prompt);
  uint64_t s = 12345;
  for (auto& t : prompt) t = int32_t(next_random(s) % uint64_t(shape.vocab));
  prompt[0] = run % shape.vocab;
  return prompt;
}

// The last decode step's logits against those of the prompt and the generated tokens run as one
// batch: the cache writes, mask and positions of the steps must add up to the same forward pass.
bool matches_one_batch(Runner& r, std::vector<int32_t> tokens, const std::vector<int32_t>& out,
                       const std::vector<float>& stepped) {
  tokens.insert(tokens.end(), out.begin(), out.end() - 1);
  const int next = r.step(tokens.data(), 0, int(tokens.size()));
  float diff = 0, top = 0;
  for (size_t i = 0; i < stepped.size(); ++i) {
    const float d = std::fabs(stepped[i] - r.logits[i]);
    if (!(d <= diff)) diff = d;  // a NaN stays, and fails the comparison below
    top = std::max(top, std::fabs(stepped[i]));
  }
  std::fprintf(stderr, "one batch against steps: token %d/%d, largest logit difference %g of %g\n", next,
               out.back(), diff, top);
  if (next == out.back() && diff <= 1e-3f * top) return true;
  std::fprintf(stderr, "the steps do not match one batch\n");
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ggml's warnings and errors only (it logs every repacked matrix).
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

int usage() {
  std::fprintf(stderr, "usage: ggml_reference_bench [--case q4_0|f16] [--runs N] [--threads N] [--tiny]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases = {"q4_0", "f16"};
  int runs = 1, threads = 8;
  Shape shape;
  bool tiny = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--case" && i + 1 < argc) {
      cases = {argv[++i]};
      if (cases[0] != "q4_0" && cases[0] != "f16") return usage();
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--tiny") {
      tiny = true;
      shape.layers = 2;
      shape.vocab = 1000;
      shape.prompt = 16;
      shape.generate = 4;
    } else {
      return usage();
    }
  }

  ggml_log_set(quiet_log, nullptr);
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
  ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
  ggml_backend_cpu_set_n_threads(backend, threads);
  ggml_backend_cpu_set_threadpool(backend, pool);
  int status = 0;
  for (const std::string& name : cases) {
    Model m;
    m.shape = shape;
    Weights w;
    build_model(m, w, name == "q4_0" ? GGML_TYPE_Q4_0 : GGML_TYPE_F16);
    Runner r{m, backend, ggml_gallocr_new(ggml_backend_cpu_buffer_type()),
             std::vector<uint8_t>(8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false)), {}};
    std::vector<double> prefill, decode;
    std::vector<int32_t> out;
    std::vector<float> last_logits;
    bool varied = false;
    for (int run = 0; run < runs; ++run) {
      const std::vector<int32_t> prompt = prompt_of(shape, run);
      std::vector<Clock::time_point> stamps;
      out.clear();
      const auto start = Clock::now();
      out.push_back(r.step(prompt.data(), 0, shape.prompt));
      stamps.push_back(Clock::now());
      while (int(out.size()) < shape.generate) {
        out.push_back(r.step(&out.back(), shape.prompt + int(out.size()) - 1, 1));
        stamps.push_back(Clock::now());
      }
      last_logits = r.logits;
      varied = varied || std::any_of(out.begin(), out.end(), [&](int32_t t) { return t != out[0]; });
      prefill.push_back(shape.prompt / std::chrono::duration<double>(stamps.front() - start).count());
      decode.push_back(double(stamps.size() - 2) / std::chrono::duration<double>(stamps.back() - stamps[1]).count());
      std::fprintf(stderr, "run %d: prefill_tps=%.1f decode_tps=%.1f tokens", run, prefill.back(), decode.back());
      for (size_t i = 0; i < std::min<size_t>(out.size(), 8); ++i) std::fprintf(stderr, " %d", out[i]);
      std::fprintf(stderr, "\n");
    }
    if (tiny && !matches_one_batch(r, prompt_of(shape, runs - 1), out, last_logits)) status = 1;
    ggml_gallocr_free(r.alloc);
    const std::string threads_note = threads == 8 ? "" : " threads=" + std::to_string(threads);
    std::printf("decode model=qwen3-0.6b quant=%s%s%s prompt=%d gen=%d prefill_tps=%.1f decode_tps=%.1f\n",
                name.c_str(), tiny ? " shape=tiny" : "", threads_note.c_str(), shape.prompt, shape.generate,
                median(prefill), median(decode));
    if (!r.finite || !varied) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), r.finite ? "every greedy token is the same" : "logits not finite");
      status = 1;
    }
  }
  ggml_backend_free(backend);
  ggml_threadpool_free(pool);
  return status;
}
