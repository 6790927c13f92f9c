// The head-budget recipe (head_budgets.json v1): per layer and KV head, the fewest keys whose
// squared norms carry the mass threshold of every prefix of each calibration prompt, read back
// from the dense keys of an unquantized cache after one prefill per prompt.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/float_format.h"
#include "common/half.h"
#include "common/log.h"
#include "common/sha256.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "calibration_text.h"
#include "tessel/loader/config.h"
#include "tessel/loader/head_budgets.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using calibration_text::Clock;
using calibration_text::one_decimal;
using calibration_text::seconds_since;
using common::LogField;

// Log target for the records of this recipe; user-facing progress goes to the output stream
// instead.
constexpr const char* kTarget = "tessel::commands::kv_calibrate";
constexpr const char* kPrefix = "kv-calibrate --recipe head_budget: ";
constexpr size_t kTokenCap = 768;

CommandError fail_text(std::string text) { return CommandError(std::move(text)); }

// A layer's dense keys as floats [kv_heads, cap, d]; the error text is the measurement's own.
common::Result<std::vector<float>, std::string> k_to_host_f32(const mlx::Array& k, size_t kv_heads, size_t cap,
                                                              size_t d) {
  // MLX arrays are lazy, so the keys are evaluated here first. That way a failed computation is
  // reported under its own step and not as a failed read.
  if (auto evaluated = k.eval(); !evaluated.ok()) return common::fail("k.eval: " + evaluated.error().display());
  auto bytes = k.to_bytes();
  if (!bytes.ok()) return common::fail("k.to_bytes: " + bytes.error().display());
  // Counts elements, not bytes: 2 heads with cap 10 and d 4 make 80 floats, which need 160 bytes
  // as BF16 or 320 as F32. The spare rows up to cap are included, because the caller indexes heads
  // by cap.
  const size_t n = cap * d * kv_heads;
  std::vector<float> out(n);
  if (k.dtype() == mlx::Dtype::Bf16) {
    // Only a short buffer is an error. A longer one passes, and whatever follows the first n
    // elements is ignored.
    if (bytes->size() < n * 2) {
      return common::fail("head_budget: BF16 K buffer too small (" + std::to_string(bytes->size()) + " < " +
                          std::to_string(n * 2) + ")");
    }
    // Each value is stored low byte first, so the bytes 0x80 0x3F join to 0x3F80, which is 1.0 in
    // bf16.
    for (size_t i = 0; i < n; ++i)
      out[i] = common::bf16_to_f32(static_cast<uint16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8)));
    return out;
  }
  if (k.dtype() == mlx::Dtype::F32) {
    if (bytes->size() < n * 4) {
      return common::fail("head_budget: F32 K buffer too small (" + std::to_string(bytes->size()) + " < " +
                          std::to_string(n * 4) + ")");
    }
    // An empty vector may hand out a null pointer, and memcpy must not be given one even for zero
    // bytes.
    if (n != 0) std::memcpy(out.data(), bytes->data(), n * 4);
    return out;
  }
  // Other dtypes are refused rather than converted, so the norms are computed from BF16 or F32
  // keys alone.
  return common::fail(std::string("head_budget: unsupported K dtype ") + calibration_text::dtype_name(k.dtype()));
}

// What the measurement hands back: one row per layer with one budget per query head, and the token
// count of the longest prompt, which the record stores as max_seq_len.
struct Measured {
  std::vector<std::vector<uint32_t>> table;  // widened to the query heads
  uint32_t longest = 0;
};

// Runs one prefill per prompt into new caches, asks cache_key_budgets for each layer's budgets and
// keeps the largest value seen per layer and KV head. The rows are widened to query heads only at
// the end, so the merging works on KV heads. The first error from a prompt or layer ends the whole
// measurement.
common::Result<Measured, std::string> measure_head_budgets_qwen3(const models::qwen3::Qwen3Text& model,
                                                                 const std::vector<std::vector<uint32_t>>& prompts,
                                                                 float mass_threshold) {
  const size_t nq = model.config.num_attention_heads, nkv = model.config.num_key_value_heads;
  const size_t d = model.config.head_dim, layers = model.layers.size();
  // Must come before the remainder and the division below, which are undefined for a zero divisor.
  if (nkv == 0) return common::fail(std::string("head_budget: the model has no KV heads (n_kv_heads=0)"));
  if (nq % nkv != 0) {
    return common::fail("head_budget: GQA mismatch \u2014 n_q_heads=" + std::to_string(nq) +
                        ", n_kv_heads=" + std::to_string(nkv));
  }
  // How many query heads share one KV head: 32 query heads over 8 KV heads give 4.
  const size_t group = nq / nkv;
  Measured m;
  // Budgets start at 1, so a layer that yields no measurement for any prompt still ends with a
  // usable budget of one key per head.
  std::vector<std::vector<uint32_t>> table(layers, std::vector<uint32_t>(nkv, 1));
  for (size_t r = 0; r < prompts.size(); ++r) {
    const std::vector<uint32_t>& ids = prompts[r];
    m.longest = std::max<uint32_t>(m.longest, static_cast<uint32_t>(ids.size()));
    std::vector<kv_quant::KvCache> caches;
    caches.reserve(layers);
    // One cache per layer, in layer order, because the loop after the prefill reads caches[l] as
    // layer l. Each is sized to this prompt's length and left unquantized, since the budgets are
    // read from dense keys.
    for (size_t l = 0; l < layers; ++l) {
      auto cache = kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant::Kind::None, static_cast<uint32_t>(ids.size()));
      if (!cache.ok()) return common::fail("prefill prompt " + std::to_string(r) + ": " + cache.error().display());
      caches.push_back(std::move(cache).value());
    }
    const auto start = Clock::now();
    auto logits = model.forward_seq_with_cache(ids, &caches, mlx::Device::Gpu);
    // Evaluating the logits makes the lazy forward pass run, so the logged time covers real work.
    // A forward error and an evaluation error are folded into one result, and both are reported
    // with the prompt number.
    auto evaluated = logits.ok() ? logits->eval() : Result<void>(common::fail(std::move(logits).error()));
    if (!evaluated.ok()) return common::fail("prefill prompt " + std::to_string(r) + ": " + evaluated.error().display());
    common::log(common::LogLevel::Info, kTarget, "head_budget: prompt prefill complete",
                {LogField::number("prompt_idx", r), LogField::number("seq", ids.size()),
                 LogField::number("prefill_secs", seconds_since(start))});

    for (size_t l = 0; l < layers; ++l) {
      const std::optional<std::vector<uint32_t>> best = TRY(cache_key_budgets(caches[l], l, nkv, d, mass_threshold));
      // An empty answer means there was nothing to measure in this layer, so the budgets found by
      // earlier prompts stand.
      if (!best) continue;
      // The budget has to suffice for every prompt, so the largest wins: prompts that need 12 and
      // 30 keys leave 30, in either order.
      for (size_t h = 0; h < nkv; ++h) table[l][h] = std::max(table[l][h], (*best)[h]);
    }
  }
  for (const auto& row : table) {
    std::vector<uint32_t> wide;
    wide.reserve(nq);
    // Repeats each KV head's budget for the query heads that share it, keeping them adjacent: with
    // a group of 2, the row 3, 5 becomes 3, 3, 5, 5.
    for (uint32_t budget : row) wide.insert(wide.end(), group, budget);
    m.table.push_back(std::move(wide));
  }
  return m;
}

}  // namespace

// Bridges a layer's cache to the plain arithmetic of key_norm_budgets. A cache without dense keys
// is an error, while one that has keys but holds no tokens gives an empty optional, which the
// caller skips.
common::Result<std::optional<std::vector<uint32_t>>, std::string> cache_key_budgets(const kv_quant::KvCache& cache,
                                                                                      size_t layer, size_t kv_heads,
                                                                                      size_t head_dim,
                                                                                      float mass_threshold) {
  using Budgets = std::optional<std::vector<uint32_t>>;
  const std::optional<mlx::Array>& dense = cache.prefill_k() ? cache.prefill_k() : cache.decode_fp16_k();
  if (!dense) {
    return common::fail("head_budget: layer " + std::to_string(layer) +
                        " has no bf16 K accumulator (KvQuant::None expected)");
  }
  // The offset is signed; without the clamp, a negative one would turn into a huge size_t and pass
  // for a long sequence.
  const auto t = static_cast<size_t>(std::max(cache.offset(), 0));
  if (t == 0) return Budgets();
  const std::vector<int32_t> shape = dense->shape();
  // Axis 2 is the token capacity of the key array. An array with fewer than three axes counts as
  // capacity 0 and so as nothing to measure.
  const size_t cap = shape.size() >= 3 ? static_cast<size_t>(shape[2]) : 0;
  if (cap == 0) return Budgets();
  const std::vector<float> keys = TRY(k_to_host_f32(*dense, kv_heads, cap, head_dim));
  // Rows beyond the offset hold no token of the prompt and are left out; the bound by cap keeps
  // the reads inside the copied buffer.
  return Budgets(key_norm_budgets(keys.data(), kv_heads, cap, head_dim, std::min(t, cap), mass_threshold));
}

// For each head, finds how many of the largest squared norms reach the threshold share in each
// prefix, and returns the maximum over the prefixes. Norms 1, 1, 1, 97 at threshold 0.9 show why
// the full prompt is not enough: the last prefix needs one key (97/100), but the third needs three
// (2/3 falls short), so the budget is 3. With zero tokens each head gets 1.
std::vector<uint32_t> key_norm_budgets(const float* keys, size_t kv_heads, size_t cap, size_t head_dim, size_t tokens,
                                       float mass_threshold) {
  std::vector<uint32_t> out(kv_heads, 1);
  std::vector<float> norms(tokens);
  std::vector<float> sorted;
  sorted.reserve(tokens);
  for (size_t h = 0; h < kv_heads; ++h) {
    for (size_t j = 0; j < tokens; ++j) {
      // Heads lie cap rows apart, not tokens rows: with cap 8 and head_dim 4, token 2 of head 1
      // starts at float (8 + 2) * 4 = 40.
      const float* row = keys + (h * cap + j) * head_dim;
      float sum = 0.0f;
      for (size_t c = 0; c < head_dim; ++c) sum += row[c] * row[c];
      norms[j] = sum;
    }
    // Each position's prefix, largest first, kept sorted by inserting one norm at a time: the
    // same order one sort per position gives (equal values are interchangeable).
    sorted.clear();
    uint32_t best = 1;
    for (size_t p = 0; p < tokens; ++p) {
      const float x = norms[p];
      if (std::isnan(x)) break;  // every later prefix holds it, so its total is not a number
      // Descending order, as the comparator says. upper_bound needs the list already sorted by it,
      // which a NaN would spoil because it compares false with everything.
      sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), x, [](float a, float b) { return a > b; }), x);
      // Summed afresh in sorted order, so the running sum below repeats the same additions and
      // ends on the same value. The last ratio is then 1, and a threshold of 1.0 is still reached
      // despite rounding.
      float total = 0.0f;
      for (float v : sorted) total += v;
      // All-zero or overflowing norms give no meaningful ratio, so such a prefix does not raise
      // the budget.
      if (!std::isfinite(total) || !(total > 0.0f)) continue;
      // Falls back to the whole prefix should no ratio reach the threshold.
      uint32_t k = static_cast<uint32_t>(p + 1);
      float running = 0.0f;
      for (size_t i = 0; i < sorted.size(); ++i) {
        running += sorted[i];
        if (running / total >= mass_threshold) {
          k = static_cast<uint32_t>(i + 1);
          break;
        }
      }
      best = std::max(best, k);
    }
    out[h] = best;
  }
  return out;
}

// Runs the recipe from checks to saved file. The settings, the prompt set and the usable prompts
// are all dealt with before the model is loaded, so a mistake in them is reported without paying
// for the load.
CommandResult<void> run_head_budget(const fs::path& model, const std::optional<fs::path>& out_path,
                                    const std::optional<fs::path>& prompts_path, float mass_threshold,
                                    const CalibrationEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  std::error_code ec;
  if (!fs::is_regular_file(model / "config.json", ec))
    return common::fail(fail_text(std::string(kPrefix) + model.string() + " is missing config.json"));
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(mass_threshold >= 0.5f && mass_threshold <= 1.0f)) {
    return common::fail(fail_text(std::string(kPrefix) + "--mass-threshold must be in [0.50, 1.00], got " +
                                  common::format_f32_plain(mass_threshold)));
  }
  std::optional<fs::path> prompts = prompts_path;
  // An explicit path wins; the search for the default set happens only when none was given.
  if (!prompts) prompts = resolve_prompts_path(model, "calibration_default.json");
  if (!prompts) {
    return common::fail(fail_text(std::string(kPrefix) +
                                  "no --prompts supplied and prompts/calibration_default.json not found by walking up "
                                  "from cwd"));
  }
  const LoadedPromptSet set = TRY(read_prompt_set(*prompts));
  if (set.set.prompts.empty()) return common::fail(fail_text(std::string(kPrefix) + "prompt set is empty"));
  // Hashes the bytes of the prompt set as read, not the prompts left after filtering, so the
  // record identifies the set itself.
  const std::string sha = common::sha256_hex(set.bytes);
  const fs::path output = out_path ? *out_path : model / "head_budgets.json";
  out << "tessel kv-calibrate --recipe head_budget:\n  model:     " << model.string() << "\n  prompts:   "
      << prompts->string() << " (" << set.set.prompts.size() << " prompts)\n  threshold: "
      << common::format_f32_plain(mass_threshold) << "\n  output:    " << output.string() << "\n\n";
  if (!set.set.description.empty()) out << "  description: " << set.set.description << "\n\n";
  // Flushed so that the settings are visible while the slow steps run.
  out.flush();

  const std::vector<std::vector<uint32_t>> usable = TRY(usable_prompts(model, set.set, kTokenCap, "head_budget"));

  const auto load_start = Clock::now();
  const models::arch::Architecture loaded = TRY(load_qwen3_for_calibration(model, env));
  const double load_secs = seconds_since(load_start);
  const models::qwen3::Qwen3Text& qwen = *loaded.model_if<models::qwen3::Qwen3Text>();
  const auto& c = qwen.config;
  common::log(common::LogLevel::Info, kTarget, "head_budget: model loaded",
              {LogField::number("load_secs", load_secs), LogField::number("num_layers", qwen.layers.size()),
               LogField::number("num_heads", c.num_attention_heads),
               LogField::number("num_kv_heads", c.num_key_value_heads)});
  out << "model loaded (" << one_decimal(load_secs) << "s): layers=" << qwen.layers.size()
      << " q_heads=" << c.num_attention_heads << " kv_heads=" << c.num_key_value_heads << " head_dim=" << c.head_dim
      << "\n";
  out.flush();

  const auto measure_start = Clock::now();
  auto measured = measure_head_budgets_qwen3(qwen, usable, mass_threshold);
  if (!measured.ok()) return common::fail(fail_text("measure_head_budgets_qwen3: " + measured.error()));
  const double measure_secs = seconds_since(measure_start);
  common::log(common::LogLevel::Info, kTarget, "head_budget: measurement complete",
              {LogField::number("measure_secs", measure_secs), LogField::number("prompts", usable.size()),
               LogField::number("max_seq_len", measured->longest)});

  loader::HeadBudgets record;
  record.version = 1;
  record.model_name = budget_model_name(model);
  record.num_layers = measured->table.size();
  // The rows are already widened, so this counts query heads, not KV heads; a table without layers
  // records 0.
  record.num_heads = measured->table.empty() ? 0 : measured->table.front().size();
  record.calibration.method = "softmax_mass";
  record.calibration.prompt_set_sha256 = sha;
  record.calibration.num_prompts = static_cast<uint32_t>(usable.size());
  record.calibration.max_seq_len = measured->longest;
  record.calibration.mass_threshold = mass_threshold;
  record.per_layer_per_head_budget = measured->table;
  // A failed write returns here, so the "Saved" text below appears only once the file has been
  // written.
  const WrittenBudgets written = TRY(write_budget_file(output, record, "head_budget: head_budgets.json written", load_secs, measure_secs));
  const double size_kb = written.size_kb;
  const BudgetSummary& summary = written.summary;
  out << "\nSaved " << output.string() << " (" << one_decimal(size_kb) << " KB)\n  num_layers=" << record.num_layers
      << ", num_heads=" << record.num_heads << "\n  budget stats: median=" << summary.median
      << ", min=" << summary.min << ", max=" << summary.max << "\n  measurement secs: " << one_decimal(measure_secs)
      << "\n";
  out.flush();
  return {};
}

}  // namespace tessel::commands
