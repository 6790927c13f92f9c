/*
 * Turns the audio part of a model's config.json into the settings of the conformer tower and of
 * the unified variant. read_model_config does the file reading and parsing and can fail; the two
 * from_config_json functions then take the parsed document and cannot, because a missing or
 * unusable value leaves the default already held by the struct. Sizes that parse but cannot be
 * built from are caught apart from that, by check_buildable, which load_audio_tower runs before it
 * opens a tensor.
 */
#include "tessel/models/gemma4_audio/config.h"

#include <limits>

#include "common/json_strict.h"
#include "common/read_file.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma4::audio {
namespace {

using config_keys::member;

// Lives at namespace scope because section_of hands out a reference to it.
const loader::Json kEmpty = loader::Json::object();

// The result refers into `config` or to kEmpty, so `config` must outlive it. An audio_config that
// is not an object counts as absent.
const loader::Json& section_of(const loader::Json& config) {
  const loader::Json* section = member(config, "audio_config");
  return section != nullptr && section->is_object() ? *section : kEmpty;
}

// Callers pass the field's current value as `fallback`, which is how struct defaults survive.
uint64_t count(const loader::Json& object, const char* key, uint64_t fallback) {
  return config_keys::count_of(member(object, key)).value_or(fallback);
}

float number(const loader::Json& object, const char* key, float fallback) {
  return config_keys::number_of(member(object, key)).value_or(fallback);
}

// Looked up at the top level, not inside audio_config. The range check comes before the cast,
// which would otherwise turn 4294967296 into token 0.
uint32_t token_id(const loader::Json& config) {
  const auto id = config_keys::count_of(member(config, "audio_token_id"));
  return id && *id <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*id) : kDefaultAudioTokenId;
}

Result<void> refuse(const std::string& what) { return common::fail(Error::config("gemma4 audio: " + what)); }

}  // namespace

Gemma4AudioConfig Gemma4AudioConfig::from_config_json(const loader::Json& config) {
  Gemma4AudioConfig c;
  c.audio_token_id = token_id(config);
  const loader::Json& a = section_of(config);
  if (const loader::Json* channels = member(a, "subsampling_conv_channels"); channels && channels->is_array()) {
    std::vector<uint64_t> kept;
    // Entries that are not counts are dropped one by one, so [128, "x", 32] is read as [128, 32].
    for (const loader::Json& v : *channels) {
      if (auto n = config_keys::count_of(&v)) kept.push_back(*n);
    }
    // A list with nothing usable in it leaves the default channels in place.
    if (!kept.empty()) c.subsampling_conv_channels = std::move(kept);
  }
  // Has no fallback: an empty optional tells load_audio_tower to leave out the output projection.
  c.output_proj_dims = config_keys::count_of(member(a, "output_proj_dims"));
  c.hidden_size = count(a, "hidden_size", c.hidden_size);
  c.num_hidden_layers = count(a, "num_hidden_layers", c.num_hidden_layers);
  c.num_attention_heads = count(a, "num_attention_heads", c.num_attention_heads);
  c.conv_kernel_size = count(a, "conv_kernel_size", c.conv_kernel_size);
  c.attention_chunk_size = count(a, "attention_chunk_size", c.attention_chunk_size);
  c.attention_context_left = count(a, "attention_context_left", c.attention_context_left);
  c.attention_context_right = count(a, "attention_context_right", c.attention_context_right);
  c.residual_weight = number(a, "residual_weight", c.residual_weight);
  c.attention_logit_cap = number(a, "attention_logit_cap", c.attention_logit_cap);
  c.attention_invalid_logits_value = number(a, "attention_invalid_logits_value", c.attention_invalid_logits_value);
  c.use_clipped_linears = config_keys::bool_of(member(a, "use_clipped_linears")).value_or(c.use_clipped_linears);
  c.rms_norm_eps = number(a, "rms_norm_eps", c.rms_norm_eps);
  c.gradient_clipping = number(a, "gradient_clipping", c.gradient_clipping);
  return c;
}

Result<void> Gemma4AudioConfig::check_buildable() const {
  if (num_attention_heads == 0) return refuse("num_attention_heads must be at least 1");
  // With at least one head ensured above, this also refuses a hidden_size of 0.
  if (hidden_size < num_attention_heads) {
    return refuse("hidden_size (" + std::to_string(hidden_size) + ") leaves no head width for " +
                  std::to_string(num_attention_heads) + " attention heads");
  }
  if (attention_chunk_size == 0) return refuse("attention_chunk_size must be at least 1");
  // The loader computes conv_kernel_size - 1 unsigned, which would wrap at 0.
  if (conv_kernel_size == 0) return refuse("conv_kernel_size must be at least 1");
  // Sizes beyond the runtime's 32-bit dimensions would wrap in every shape built from them.
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max() / 4;
  // The limit is 536870911, a quarter of the int32 range, so sums fit too: chunk, left and right
  // context at their largest add up to 1610612733, still below 2147483647.
  for (uint64_t v : {hidden_size, attention_chunk_size, attention_context_left, attention_context_right,
                     conv_kernel_size}) {
    if (v > kMax) return refuse("size " + std::to_string(v) + " is beyond the runtime's dimensions");
  }
  return {};
}

UnifiedAudioConfig UnifiedAudioConfig::from_config_json(const loader::Json& config) {
  UnifiedAudioConfig c;
  c.audio_token_id = token_id(config);
  const loader::Json& a = section_of(config);
  c.audio_embed_dim = count(a, "audio_embed_dim", c.audio_embed_dim);
  c.audio_samples_per_token = count(a, "audio_samples_per_token", c.audio_samples_per_token);
  c.output_proj_dims = count(a, "output_proj_dims", c.output_proj_dims);
  c.rms_norm_eps = number(a, "rms_norm_eps", c.rms_norm_eps);
  return c;
}

// `family` only prefixes the error texts.
Result<loader::Json> read_model_config(const std::filesystem::path& model_dir, std::string_view family) {
  const auto path = model_dir / "config.json";
  auto text = common::read_whole_file(path);
  if (!text) {
    return common::fail(Error::config(std::string(family) + ": cannot read " + path.string() + ": " +
                                      text.error().message()));
  }
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return common::fail(Error::config(std::string(family) + ": malformed config.json at " + path.string() + ": " +
                                      parsed.error().text()));
  }
  return std::move(parsed).value();
}

// Tests for the key alone, whatever kind of value it holds.
bool has_audio_section(const loader::Json& config) { return config.is_object() && config.contains("audio_config"); }

}  // namespace tessel::models::gemma4::audio
