/*
 * Turns a model folder's config.json into a JinaV4Config and refuses one whose head counts or
 * patch sizes could not be divided by later. read_config is the whole path: read_json_file loads
 * and parses the file, from_json lays the keys it finds over the config's defaults, and
 * check_runnable then tests the resulting numbers. Parsing is lenient: only a root that is not an
 * object, or a missing text_config or vision_config, stops from_json. It does not call
 * check_runnable itself, so a caller that parses JSON directly must run that check before using
 * the numbers as divisors.
 */
#include "tessel/models/jina_v4/config.h"

#include "common/json_strict.h"
#include "common/read_file.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::jina_v4 {
namespace {

using config_keys::count_or;
using config_keys::member;
using config_keys::number_or;

// Token ids keep the low 32 bits of the integer.
uint32_t token_id(const loader::Json& object, const char* key, uint32_t fallback) {
  // The cast wraps instead of failing: 4294967301 (2^32 + 5) becomes token 5. The fallback is used
  // only when the key gives no count.
  const auto v = config_keys::count_of(member(object, key));
  return v ? static_cast<uint32_t>(*v) : fallback;
}

// The non-negative integers of a list, in order; nothing when the value is not a list.
std::optional<std::vector<uint64_t>> counts(const loader::Json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& e : *v) {
    // An element that is no count is dropped, not reported, so the result can be shorter than the
    // list: [128, -1, 256] gives {128, 256}. An empty list gives an empty vector, which callers
    // treat as a value, unlike nullopt.
    if (auto c = config_keys::count_of(&e)) out.push_back(*c);
  }
  return out;
}

JinaV4TextConfig text_from_json(const loader::Json& t) {
  JinaV4TextConfig c;
  c.hidden_size = count_or(t, "hidden_size", c.hidden_size);
  c.num_hidden_layers = count_or(t, "num_hidden_layers", c.num_hidden_layers);
  c.num_attention_heads = count_or(t, "num_attention_heads", c.num_attention_heads);
  c.num_key_value_heads = count_or(t, "num_key_value_heads", c.num_key_value_heads);
  // The quotient is only a fallback for a missing head_dim: 2048 / 16 gives 128. Zero heads yield
  // 0 here to avoid dividing by zero, and check_runnable refuses that head count afterwards.
  const uint64_t derived = c.num_attention_heads == 0 ? 0 : c.hidden_size / c.num_attention_heads;
  c.head_dim = count_or(t, "head_dim", derived);
  c.rms_norm_eps = number_or(t, "rms_norm_eps", c.rms_norm_eps);
  c.rope_theta = number_or(t, "rope_theta", c.rope_theta);
  c.vocab_size = count_or(t, "vocab_size", c.vocab_size);
  c.intermediate_size = count_or(t, "intermediate_size", c.intermediate_size);
  c.sliding_window = config_keys::count_of(member(t, "sliding_window"));
  c.use_sliding_window = config_keys::bool_of(member(t, "use_sliding_window")).value_or(false);
  c.max_position_embeddings = count_or(t, "max_position_embeddings", c.max_position_embeddings);
  // Without a rope_scaling list the sections stay unset, and mrope_params supplies its own split
  // when an image is embedded.
  if (const loader::Json* scaling = member(t, "rope_scaling")) c.mrope_section = counts(member(*scaling, "mrope_section"));
  return c;
}

JinaV4VisionConfig vision_from_json(const loader::Json& v) {
  JinaV4VisionConfig c;
  c.depth = count_or(v, "depth", c.depth);
  c.hidden_size = count_or(v, "hidden_size", c.hidden_size);
  c.num_heads = count_or(v, "num_heads", c.num_heads);
  c.out_hidden_size = count_or(v, "out_hidden_size", c.out_hidden_size);
  // A list in the file replaces the default block indexes as a whole, and an empty list clears
  // them; only a missing or non-list value keeps the default.
  if (auto full = counts(member(v, "fullatt_block_indexes"))) c.fullatt_block_indexes = std::move(*full);
  c.window_size = count_or(v, "window_size", c.window_size);
  c.patch_size = count_or(v, "patch_size", c.patch_size);
  c.spatial_patch_size = count_or(v, "spatial_patch_size", c.spatial_patch_size);
  c.temporal_patch_size = count_or(v, "temporal_patch_size", c.temporal_patch_size);
  c.spatial_merge_size = count_or(v, "spatial_merge_size", c.spatial_merge_size);
  // The inner call is the fallback of the outer one, so in_channels wins over in_chans when both
  // are present, and the default applies when neither is.
  c.in_channels = count_or(v, "in_channels", count_or(v, "in_chans", c.in_channels));
  c.intermediate_size = count_or(v, "intermediate_size", c.intermediate_size);
  return c;
}

Result<void> positive(uint64_t value, const char* key) {
  if (value != 0) return {};
  return common::fail(Error::config(std::string("jina-v4: ") + key + " must be at least 1"));
}

}  // namespace

Result<JinaV4Config> JinaV4Config::from_json(const loader::Json& root) {
  if (!root.is_object()) return common::fail(Error::config("jina-v4: config.json root is not a JSON object"));
  const loader::Json* text = member(root, "text_config");
  if (text == nullptr) return common::fail(Error::config("jina-v4: missing text_config in config.json"));
  const loader::Json* vision = member(root, "vision_config");
  if (vision == nullptr) return common::fail(Error::config("jina-v4: missing vision_config in config.json"));
  JinaV4Config c;
  c.text = text_from_json(*text);
  c.vision = vision_from_json(*vision);
  if (auto dims = counts(member(root, "matryoshka_dims"))) c.matryoshka_dims = std::move(*dims);
  c.vision_start_token_id = token_id(root, "vision_start_token_id", c.vision_start_token_id);
  c.vision_end_token_id = token_id(root, "vision_end_token_id", c.vision_end_token_id);
  c.vision_token_id = token_id(root, "vision_token_id", c.vision_token_id);
  // Falls back to the vision token just read from the file, not to a default of its own, so this
  // line must stay after the vision_token_id line. image_hidden searches prompts for this id.
  c.image_token_id = token_id(root, "image_token_id", c.vision_token_id);
  c.bos_token_id = token_id(root, "bos_token_id", c.bos_token_id);
  c.eos_token_id = token_id(root, "eos_token_id", c.eos_token_id);
  if (const loader::Json* s = member(root, "single_vector_pool_strategy"); s != nullptr && s->is_string()) {
    c.single_vector_pool_strategy = s->get<std::string>();
  }
  c.multi_vector_projector_dim = count_or(root, "multi_vector_projector_dim", c.multi_vector_projector_dim);
  if (const loader::Json* names = member(root, "task_names"); names != nullptr && names->is_array()) {
    for (const auto& n : *names) {
      if (n.is_string()) c.task_names.push_back(n.get<std::string>());
    }
  }
  return c;
}

// TRY_VOID returns at the first failure, so the order matters: the key/value head count is known
// to be non-zero before the remainder below divides by it, and vision.num_heads is tested before
// the head width derived from it.
Result<void> JinaV4Config::check_runnable() const {
  TRY_VOID(positive(text.num_attention_heads, "text_config.num_attention_heads"));
  TRY_VOID(positive(text.num_key_value_heads, "text_config.num_key_value_heads"));
  TRY_VOID(positive(text.head_dim, "text_config.head_dim"));
  // Grouped-query attention shares each KV head among a whole number of query heads; any other
  // split would fail every request at its first forward pass.
  if (text.num_attention_heads % text.num_key_value_heads != 0) {
    return common::fail(Error::config("jina-v4: text_config.num_attention_heads " +
                                      std::to_string(text.num_attention_heads) +
                                      " is not a multiple of text_config.num_key_value_heads " +
                                      std::to_string(text.num_key_value_heads)));
  }
  TRY_VOID(positive(vision.num_heads, "vision_config.num_heads"));
  TRY_VOID(positive(vision.head_dim(), "vision_config.hidden_size / num_heads"));
  // compute_geometry divides by the merge size and the patch size without testing them, so they
  // must be refused here. It tests the window size itself.
  TRY_VOID(positive(vision.spatial_merge_size, "vision_config.spatial_merge_size"));
  TRY_VOID(positive(vision.patch_size, "vision_config.patch_size"));
  TRY_VOID(positive(vision.temporal_patch_size, "vision_config.temporal_patch_size"));
  return {};
}

// The argument file only names the document in the parse error; path is what gets opened. An
// unreadable file and malformed text both come back as Error::config.
Result<loader::Json> read_json_file(const std::filesystem::path& path, const std::string& file) {
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error::config("jina-v4: cannot read " + path.string() + ": " + text.error().message()));
  // A key that occurs twice is accepted, and its last value counts.
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return common::fail(
        Error::config("jina-v4: malformed " + file + " at " + path.string() + ": " + parsed.error().text()));
  }
  return std::move(parsed).value();
}

// The check runs before the config is handed out, so a folder with unusable numbers fails at load,
// not at its first request.
Result<JinaV4Config> read_config(const std::filesystem::path& model_dir) {
  const loader::Json root = TRY(read_json_file(model_dir / "config.json", "config.json"));
  JinaV4Config config = TRY(JinaV4Config::from_json(root));
  TRY_VOID(config.check_runnable());
  return config;
}

}  // namespace tessel::models::jina_v4
