/*
 * Reads the vision settings out of a model's config.json and decides whether a tower can be built
 * from them. read_vision_section gives the raw section, from_json fills a config struct over its
 * defaults, and check_buildable then rejects values that later shapes could not work with. Parsing
 * itself does not fail on odd values, so check_buildable has to run before the numbers are used as
 * divisors. Two layouts are covered, and is_unified_arch tells from the architecture name whether
 * a model directory is of the unified kind.
 */
#include "tessel/models/gemma4/vision/config.h"

#include "common/json_strict.h"
#include "common/read_file.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma4::vision {
namespace {

using config_keys::count_or;
using config_keys::member;
using config_keys::number_or;

// `what` names the model kind and `key` the setting, so the message points at the entry to correct
// in the configuration.
Result<void> at_least_one(uint64_t value, const char* what, const char* key) {
  if (value == 0) return common::fail(Error::config(std::string(what) + ": " + key + " must be at least 1"));
  return {};
}

// A missing file and a malformed one are both errors that carry the path; there is no fallback to
// defaults at this level.
Result<loader::Json> read_config(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "config.json";
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error::config("gemma4: cannot read " + path.string() + ": " + text.error().message()));
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return common::fail(Error::config("gemma4: malformed config.json at " + path.string() + ": " + parsed.error().text()));
  }
  return std::move(parsed).value();
}

}  // namespace

// Each lookup passes the struct's current value as the fallback, so a section that holds only a
// few keys still gives a complete config.
Gemma4VisionConfig Gemma4VisionConfig::from_json(const loader::Json& v) {
  Gemma4VisionConfig c;
  c.hidden_size = count_or(v, "hidden_size", c.hidden_size);
  c.intermediate_size = count_or(v, "intermediate_size", c.intermediate_size);
  c.num_hidden_layers = count_or(v, "num_hidden_layers", c.num_hidden_layers);
  c.num_attention_heads = count_or(v, "num_attention_heads", c.num_attention_heads);
  // Falls back to the head count read one line above, not to the struct's own default, so this
  // line has to stay after it. A config with 12 attention heads and no such key gets 12 key/value
  // heads.
  c.num_key_value_heads = count_or(v, "num_key_value_heads", c.num_attention_heads);
  c.head_dim = count_or(v, "head_dim", c.head_dim);
  c.patch_size = count_or(v, "patch_size", c.patch_size);
  c.position_embedding_size = count_or(v, "position_embedding_size", c.position_embedding_size);
  c.pooling_kernel_size = count_or(v, "pooling_kernel_size", c.pooling_kernel_size);
  c.default_output_length = count_or(v, "default_output_length", c.default_output_length);
  c.rms_norm_eps = number_or(v, "rms_norm_eps", c.rms_norm_eps);
  // The rotary base sits one level deeper, in rope_parameters; without that object the default
  // remains.
  if (const loader::Json* rope = member(v, "rope_parameters")) c.rope_theta = number_or(*rope, "rope_theta", c.rope_theta);
  c.use_clipped_linears = config_keys::bool_of(member(v, "use_clipped_linears")).value_or(false);
  c.standardize = config_keys::bool_of(member(v, "standardize")).value_or(false);
  return c;
}

// Stops at the first violation. The zero checks come first because num_key_value_heads is used as
// a divisor further down.
Result<void> Gemma4VisionConfig::check_buildable() const {
  constexpr const char* what = "gemma4 vision";
  TRY_VOID(at_least_one(patch_size, what, "patch_size"));
  TRY_VOID(at_least_one(pooling_kernel_size, what, "pooling_kernel_size"));
  TRY_VOID(at_least_one(num_attention_heads, what, "num_attention_heads"));
  TRY_VOID(at_least_one(num_key_value_heads, what, "num_key_value_heads"));
  TRY_VOID(at_least_one(head_dim, what, "head_dim"));
  // The rotary embedding turns each quarter of a head: a width the quarters do not tile is no
  // tower anyone trained.
  if (head_dim % 4 != 0) {
    return common::fail(Error::config("gemma4 vision: head_dim (" + std::to_string(head_dim) +
                                      ") is not a multiple of 4"));
  }
  // Key/value heads are shared by equal groups of attention heads: 12 and 4 give groups of 3, but
  // 12 and 5 cannot be divided evenly.
  if (num_attention_heads % num_key_value_heads != 0) {
    return common::fail(Error::config("gemma4 vision: num_attention_heads (" + std::to_string(num_attention_heads) +
                                      ") is not a multiple of num_key_value_heads (" +
                                      std::to_string(num_key_value_heads) + ")"));
  }
  return {};
}

// Every key is read directly from the section, with no nested object and no fallback that depends
// on another key.
UnifiedVisionConfig UnifiedVisionConfig::from_json(const loader::Json& v) {
  UnifiedVisionConfig c;
  c.mm_embed_dim = count_or(v, "mm_embed_dim", c.mm_embed_dim);
  c.mm_posemb_size = count_or(v, "mm_posemb_size", c.mm_posemb_size);
  c.model_patch_size = count_or(v, "model_patch_size", c.model_patch_size);
  c.patch_size = count_or(v, "patch_size", c.patch_size);
  c.pooling_kernel_size = count_or(v, "pooling_kernel_size", c.pooling_kernel_size);
  c.num_soft_tokens = count_or(v, "num_soft_tokens", c.num_soft_tokens);
  c.output_proj_dims = count_or(v, "output_proj_dims", c.output_proj_dims);
  c.rms_norm_eps = number_or(v, "rms_norm_eps", c.rms_norm_eps);
  return c;
}

// Covers the three sizes that describe patches and pooling; a zero in one of them is reported by
// its key.
Result<void> UnifiedVisionConfig::check_buildable() const {
  constexpr const char* what = "gemma4_unified vision";
  TRY_VOID(at_least_one(patch_size, what, "patch_size"));
  TRY_VOID(at_least_one(pooling_kernel_size, what, "pooling_kernel_size"));
  TRY_VOID(at_least_one(model_patch_size, what, "model_patch_size"));
  return {};
}

// There are three outcomes: an error if config.json cannot be read, an empty optional if
// vision_config is missing or not an object, and otherwise the section. The section is copied out
// because the parsed document is local to this call.
Result<std::optional<loader::Json>> read_vision_section(const std::filesystem::path& model_dir) {
  const loader::Json config = TRY(read_config(model_dir));
  const loader::Json* section = member(config, "vision_config");
  if (section == nullptr || !section->is_object()) return std::optional<loader::Json>();
  return std::optional<loader::Json>(*section);
}

// Only the first entry of the architecture list counts. A config that cannot be read answers false
// and the error is dropped, so a caller that needs the reason must get it from another read.
bool is_unified_arch(const std::filesystem::path& model_dir) {
  auto config = read_config(model_dir);
  if (!config) return false;
  const loader::Json* archs = member(*config, "architectures");
  // The order of the tests matters: the first entry is touched only once the list is known to be a
  // non-empty array, and read as text only once it is known to be a string.
  return archs != nullptr && archs->is_array() && !archs->empty() && (*archs)[0].is_string() &&
         (*archs)[0].get<std::string>() == "Gemma4UnifiedForConditionalGeneration";
}

}  // namespace tessel::models::gemma4::vision
