/*
 * Generates a few tokens from a loaded model and judges from them whether its output is broken.
 * run_smoke_probe resolves a BOS id from the model folder, settles the prompt, collects the steps
 * that greedy generation reports through a callback, and hands them to classify_smoke. The
 * classifier reads nothing but the steps, so it can run without a model. Setup and generation
 * failures come back as errors, except a stop on NaN, which becomes a verdict.
 */
#include "tessel/models/arch/smoke.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/json_record.h"
#include "common/json_strict.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"

namespace tessel::models::arch {
namespace {

constexpr const char* kTarget = "tessel_models::arch::loader";

// Takes a token written as a plain string or as an object with a string "content". A missing key,
// a null or another type gives nullopt, and the caller then skips that candidate.
std::optional<std::string> config_token(const nlohmann::ordered_json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto c = it->find("content");
    if (c != it->end() && c->is_string()) return c->get<std::string>();
  }
  return std::nullopt;
}

constexpr std::string_view kMarker = "\xE2\x96\x81";

// The piece without its word-boundary marker, when that is exactly one character.
std::optional<std::string_view> single_char_core(std::string_view piece) {
  // substr clamps, so a piece shorter than the marker is simply kept whole. Marker plus comma goes
  // from 4 bytes to 1; the marker alone leaves an empty core, rejected below.
  std::string_view core = piece.substr(0, kMarker.size()) == kMarker ? piece.substr(kMarker.size()) : piece;
  if (core.empty()) return std::nullopt;
  if (common::utf8_sequence_length(core, 0) != core.size()) return std::nullopt;
  return core;
}

// Compares whole byte strings, so a piece still carrying its marker never matches: strip it with
// single_char_core first.
bool is_punctuation(std::string_view c) {
  static constexpr std::string_view set[] = {"!", "\"", "'", ",", "-", ".", ":", ";", "?",
                                             "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\xA6"};
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

SmokeVerdict punct_loop(std::string piece, uint64_t distinct) {
  SmokeVerdict v;
  v.kind = SmokeVerdict::Kind::BrokenPunctLoop;
  v.dominant_piece = std::move(piece);
  v.distinct_ids = distinct;
  return v;
}

}  // namespace

// An ok result does not mean a token was found: when the tokenizer knows none of the candidates,
// token stays unset and id means nothing. Callers must check token, as resolve_bos_id does.
Result<BosLookup> find_bos_token(const std::filesystem::path& model_dir) {
  auto text = common::read_whole_file(model_dir / "tokenizer_config.json");
  if (!text.ok()) return common::fail(Error::model("cannot read tokenizer_config.json: " + text.error().message()));
  auto doc = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!doc.ok()) return common::fail(Error::model("malformed tokenizer_config.json: " + doc.error().text()));
  auto tok = tokenizer::Tokenizer::from_file(model_dir / "tokenizer.json");
  if (!tok.ok()) return common::fail(Error::model("cannot load tokenizer.json: " + tok.error().message));

  BosLookup lookup;
  if (auto bos = config_token(*doc, "bos_token")) lookup.tried.push_back(*bos);
  lookup.tried.push_back("<bos>");
  lookup.tried.push_back("<|im_start|>");
  if (auto eos = config_token(*doc, "eos_token")) lookup.tried.push_back(*eos);
  lookup.tried.push_back("<|endoftext|>");
  // The first candidate with an id wins, so the order above is the priority: the configured EOS
  // token is used only if the configured BOS and both fixed names before it miss.
  for (const auto& c : lookup.tried) {
    if (auto id = (*tok)->token_to_id(c)) {
      lookup.token = c;
      lookup.id = *id;
      break;
    }
  }
  return lookup;
}

std::string candidate_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::json::debug_quoted(items[i]);
  }
  return out + "]";
}

Result<uint32_t> resolve_bos_id(const std::filesystem::path& model_dir) {
  const BosLookup lookup = TRY(find_bos_token(model_dir));
  if (!lookup.token)
    return common::fail(Error::model("cannot resolve BOS token in " + model_dir.string() + ": tried " +
                                     candidate_list_text(lookup.tried)));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "resolve_bos_id: resolved",
             {{"token", *lookup.token}, {"id", std::to_string(lookup.id)}});
  return lookup.id;
}

Result<std::vector<uint32_t>> smoke_prompt_ids(const tokenizer::Tokenizer& tokenizer, uint32_t bos_id) {
  auto ids = tokenizer.encode(kSmokeSeed);
  if (!ids.ok()) return common::fail(Error::model("smoke_prompt_ids: encode failed: " + ids.error().message));
  std::vector<uint32_t> out;
  out.reserve(ids->size() + 1);
  out.push_back(bos_id);
  out.insert(out.end(), ids->begin(), ids->end());
  return out;
}

uint64_t count_distinct_ids(std::span<const ProbeStep> steps) {
  std::unordered_set<uint32_t> ids;
  for (const auto& s : steps) ids.insert(s.token_id);
  return ids.size();
}

SmokeVerdict classify_smoke(std::span<const ProbeStep> steps) {
  // NaN is checked before the step count: a run that stopped on NaN at its first step must report
  // BrokenNan at step 0, not Inconclusive.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].nan_count != 0) {
      SmokeVerdict v;
      v.kind = SmokeVerdict::Kind::BrokenNan;
      v.at_step = i;
      return v;
    }
  }
  if (steps.size() < 2) {
    SmokeVerdict v;
    v.kind = SmokeVerdict::Kind::Inconclusive;
    v.reason = "only " + std::to_string(steps.size()) + " step(s) generated";
    return v;
  }
  size_t run = 1;
  for (size_t i = 1; i < steps.size(); ++i) {
    // Counts equal ids in a row, whatever their text. For ids 7 9 9 9 9 9 9 the run restarts at
    // index 1 and reaches 6 at index 6, which ends the check.
    run = steps[i].token_id == steps[i - 1].token_id ? run + 1 : 1;
    if (run == 6) return punct_loop(steps[i].piece, count_distinct_ids(steps));
  }
  const uint64_t distinct = count_distinct_ids(steps);
  if (distinct < 3) {
    std::unordered_map<uint32_t, size_t> counts;
    for (const auto& s : steps) ++counts[s.token_id];
    // Starting from the first step's id and replacing it only on a strictly larger count makes
    // ties independent of hash order: ids 5 9 5 9 give 5. It also keeps best a key already in the
    // map, so counts[best] never inserts during the iteration.
    uint32_t best = steps[0].token_id;
    for (const auto& [id, n] : counts) {
      if (n > counts[best]) best = id;
    }
    const auto first = std::find_if(steps.begin(), steps.end(), [&](const ProbeStep& s) { return s.token_id == best; });
    auto core = single_char_core(first->piece);
    if (core && is_punctuation(*core)) return punct_loop(first->piece, distinct);
  }
  std::unordered_map<std::string, size_t> piece_counts;
  for (const auto& s : steps) {
    // Keyed by the full piece, so a character with the marker and the same one without it are
    // counted apart.
    if (single_char_core(s.piece)) ++piece_counts[s.piece];
  }
  const std::string* top = nullptr;
  size_t top_n = 0;
  for (const auto& [piece, n] : piece_counts) {
    if (n > top_n) {
      top = &piece;
      top_n = n;
    }
  }
  // Six equal single-character pieces are enough, whether or not they are adjacent or punctuation:
  // a a b a a b a a has no run above 2, yet counts six.
  if (top != nullptr && top_n > 5) return punct_loop(*top, distinct);
  return SmokeVerdict{};
}

Result<std::vector<ProbeStep>> run_smoke_steps(const Architecture& model, const tokenizer::Tokenizer& tokenizer,
                                               std::span<const uint32_t> prompt, mlx::Device device,
                                               std::optional<kv_quant::KvQuant> kv_quant,
                                               std::optional<int32_t> max_ctx, uint64_t prompt_cache_slots) {
  std::vector<ProbeStep> seen;
  StepCallback collect = [&](const ProbeStep& s) {
    seen.push_back(s);
    return std::optional<uint32_t>();
  };
  GenerateArgs args;
  args.tokenizer = &tokenizer;
  args.prompt = prompt;
  // Eight steps leave room for the six repeats that classify_smoke looks for.
  args.max_tokens = 8;
  args.device = device;
  args.max_ctx_override = max_ctx;
  args.prompt_cache_slots = prompt_cache_slots;
  args.on_step = &collect;
  std::vector<uint32_t> out_ids;
  args.out_ids = &out_ids;
  auto steps = model.generate_greedy(args, kv_quant);
  // The steps come from the callback rather than from this result, because on an error the result
  // holds none while seen keeps those already reported.
  if (!steps.ok()) {
    // A NaN stop has already shown its step; anything else is a real failure of the probe.
    const bool nan_stop = !seen.empty() && seen.back().nan_count != 0;
    if (!nan_stop) return common::fail(std::move(steps).error());
  }
  return seen;
}

Result<SmokeVerdict> run_smoke_probe(const Architecture& model, const std::filesystem::path& model_dir,
                                     mlx::Device device, std::optional<kv_quant::KvQuant> kv_quant,
                                     std::optional<int32_t> max_ctx, std::optional<std::vector<uint32_t>> templated,
                                     uint64_t prompt_cache_slots) {
  // Resolved even when a templated prompt will be used, so a folder without a usable BOS token
  // fails the probe either way.
  const uint32_t bos = TRY(resolve_bos_id(model_dir));
  common::log(common::LogLevel::Info, kTarget, "run_smoke_probe: resolved BOS token id", {{"bos_id", std::to_string(bos)}});
  auto tok = tokenizer::Tokenizer::from_file(model_dir / "tokenizer.json");
  if (!tok.ok()) return common::fail(Error::model("run_smoke_probe: load tokenizer: " + tok.error().message));
  // An empty templated prompt counts as absent and falls back to the BOS id plus the encoded seed.
  const bool use_template = templated && !templated->empty();
  std::vector<uint32_t> prompt = use_template ? std::move(*templated) : TRY(smoke_prompt_ids(**tok, bos));
  common::log(common::LogLevel::Info, kTarget, "run_smoke_probe: seeded smoke prompt",
              {{"prompt_len", std::to_string(prompt.size())}, {"templated", use_template ? "true" : "false"},
               {"seed", std::string(kSmokeSeed)}});
  const std::vector<ProbeStep> steps =
      TRY(run_smoke_steps(model, **tok, prompt, device, kv_quant, max_ctx, prompt_cache_slots));
  return classify_smoke(steps);
}

}  // namespace tessel::models::arch
