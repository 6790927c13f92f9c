// Task adapters: reading every factor pair at load time, and attaching one task's pairs to the
// text layers and the projector by sharing handles.

#include "tessel/models/jina_v4/lora.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/loader/tensors.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models::jina_v4 {
namespace {

// Turns the adapter folder into a table of factor pairs keyed by layer, projection and task, then
// puts one task's pairs onto the model. load fills the table for every task up front, so a later
// switch reads no file. apply_task builds weights that carry the dense matrix and the scaled B
// factor side by side, which project_fused multiplies in one pass. apply_projector only attaches
// its pair, and the delta is computed during the forward pass. Both share handles, so the table
// stays usable for the next switch.
constexpr const char* kDecoderPrefix = "base_model.model.model.language_model.layers.";
constexpr const char* kProjectorPrefix = "base_model.model.multi_vector_projector";

// A text in the debug form of an optional string: None, or Some("...") with quotes and
// backslashes escaped.
std::string debug_optional(const std::optional<std::string>& s) {
  // Keeps an absent value apart from an empty one: None against Some(""). The text a"b becomes
  // Some("a\"b").
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

Result<mlx::Array> adapter_array(const loader::ShardHeader& header, const std::string& name) {
  const auto view = header.find(name);
  if (!view) {
    return common::fail(Error::loader("jina-v4: adapter tensor '" + name +
                                      "' not found: no such tensor in adapter_model.safetensors"));
  }
  loader::MappedTensor mapped{name, view->dtype, std::vector<uint64_t>(view->shape.begin(), view->shape.end()),
                              view->data};
  auto made = array_from_mapped(mapped);
  if (!made) return common::fail(classify_load_oom(std::move(made).error()));
  return std::move(made).value();
}

// The task name is part of the tensor name, as in prefix.lora_A.code.weight. A is [r, in] and B is
// [out, r]; later code reads the rank from A's first dimension.
Result<FactorPair> load_pair(const loader::ShardHeader& header, const std::string& prefix, JinaV4Task task) {
  const std::string t(task_name(task));
  mlx::Array a = TRY(adapter_array(header, prefix + ".lora_A." + t + ".weight"));
  mlx::Array b = TRY(adapter_array(header, prefix + ".lora_B." + t + ".weight"));
  return FactorPair{std::move(a), std::move(b)};
}

Result<void> attach(Linear& linear, const FactorPair& pair, float scale) {
  // Sharing can fail, so it comes before any change to linear. The fused field is not touched:
  // Linear::forward reads lora and adds the delta itself.
  FactorPair shared = TRY(pair.share());
  linear.lora.reset();
  linear.lora = std::move(shared);
  linear.lora_scale = scale;
  return {};
}

}  // namespace

// These strings are also parts of tensor names in the adapter file, so changing one makes load
// look for tensors under another name.
std::string_view task_name(JinaV4Task task) {
  switch (task) {
    case JinaV4Task::Retrieval: return "retrieval";
    case JinaV4Task::TextMatching: return "text-matching";
    case JinaV4Task::Code: return "code";
  }
  return "retrieval";
}

// The match is exact and case-sensitive: "code" is found, "Code" gives nullopt.
std::optional<JinaV4Task> task_from_name(std::string_view name) {
  for (JinaV4Task task : kTasks) {
    if (task_name(task) == name) return task;
  }
  return std::nullopt;
}

// Must pair each ProjId with the same module as projection below, or factors read for one matrix
// would be attached to another.
std::string_view module_path(ProjId proj) {
  switch (proj) {
    case ProjId::QProj: return "self_attn.q_proj";
    case ProjId::KProj: return "self_attn.k_proj";
    case ProjId::VProj: return "self_attn.v_proj";
    case ProjId::OProj: return "self_attn.o_proj";
    case ProjId::GateProj: return "mlp.gate_proj";
    case ProjId::UpProj: return "mlp.up_proj";
    case ProjId::DownProj: return "mlp.down_proj";
  }
  return "self_attn.q_proj";
}

// The reference points into layer itself; apply_task keeps its address until the commit.
Linear& projection(DecoderLayer& layer, ProjId proj) {
  switch (proj) {
    case ProjId::QProj: return layer.self_attn.q_proj;
    case ProjId::KProj: return layer.self_attn.k_proj;
    case ProjId::VProj: return layer.self_attn.v_proj;
    case ProjId::OProj: return layer.self_attn.o_proj;
    case ProjId::GateProj: return layer.mlp.gate_proj;
    case ProjId::UpProj: return layer.mlp.up_proj;
    case ProjId::DownProj: return layer.mlp.down_proj;
  }
  return layer.self_attn.q_proj;
}

Result<JinaV4Adapters> JinaV4Adapters::load(const std::filesystem::path& model_dir, uint64_t layer_count) {
  const std::filesystem::path folder = model_dir / "adapters";
  const loader::Json config = TRY(read_json_file(folder / "adapter_config.json", "adapter_config.json"));
  JinaV4Adapters adapters;
  // A key without a usable count keeps the member's default.
  adapters.r = config_keys::count_of(config_keys::member(config, "r")).value_or(adapters.r);
  adapters.lora_alpha = config_keys::count_of(config_keys::member(config, "lora_alpha")).value_or(adapters.lora_alpha);
  // Used only in the error text below; it does not decide which tensors are read.
  if (const loader::Json* ex = config_keys::member(config, "exclude_modules"); ex != nullptr && ex->is_string()) {
    adapters.exclude_modules = ex->get<std::string>();
  }
  if (adapters.r == 0) return common::fail(Error::config("jina-v4: adapter_config.json has r = 0"));

  const loader::ShardHandle handle = TRY(loader::ShardHandle::open(folder, "adapter_model.safetensors"));
  const loader::ShardHeader header = TRY(handle.safetensors());
  size_t visual = 0;
  for (std::string_view name : header.names()) visual += name.find("visual") != std::string_view::npos ? 1 : 0;
  // Factors are attached only to text layers and the projector, so vision factors would otherwise
  // be dropped silently.
  if (visual != 0) {
    return common::fail(Error::loader("jina-v4: adapter unexpectedly contains " + std::to_string(visual) +
                                      " visual.* LoRA tensors (exclude_modules=" +
                                      debug_optional(adapters.exclude_modules) + " says there should be none)"));
  }
  // Layer 0, QProj and Code give the prefix
  // base_model.model.model.language_model.layers.0.self_attn.q_proj, to which load_pair adds the
  // factor and task.
  for (uint64_t i = 0; i < layer_count; ++i) {
    for (ProjId proj : kProjections) {
      const std::string prefix = kDecoderPrefix + std::to_string(i) + "." + std::string(module_path(proj));
      for (JinaV4Task task : kTasks) adapters.decoder.emplace(Key{i, proj, task}, TRY(load_pair(header, prefix, task)));
    }
  }
  for (JinaV4Task task : kTasks) adapters.projector.emplace(task, TRY(load_pair(header, kProjectorPrefix, task)));
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: parsed multi-task LoRA adapters (3 tasks)",
              {common::LogField::number("decoder_pairs", adapters.decoder.size()),
               common::LogField::number("projector_pairs", adapters.projector.size()),
               common::LogField::number("r", adapters.r), common::LogField::number("lora_alpha", adapters.lora_alpha),
               common::LogField::number("scaling", adapters.scaling())});
  return adapters;
}

Result<void> JinaV4Adapters::apply_task(std::vector<DecoderLayer>& layers, size_t count, JinaV4Task task) const {
  const float s = scaling();
  // Bounds the indexing of layers below.
  count = std::min(count, layers.size());
  for (size_t i = 0; i < count; ++i) {
    for (ProjId proj : kProjections) {
      // Checks every pair before any array work, so a gap gives a named error instead of an
      // exception from decoder.at.
      if (!decoder.contains(Key{i, proj, task})) {
        return common::fail(Error::loader("jina-v4: missing LoRA delta for task " + std::string(task_name(task)) +
                                          " (layer " + std::to_string(i) + ", " + std::string(module_path(proj)) +
                                          ")"));
      }
    }
  }
  // Shared handles and fused weights are made first: a refusal then leaves every layer as it was.
  struct Staged {
    // Points into layers, which is not resized before the commit loop.
    Linear* linear;
    FactorPair pair;
    mlx::Array fused;
    mlx::Array weight;
  };
  std::vector<Staged> staged;
  staged.reserve(count * kProjections.size());
  for (size_t i = 0; i < count; ++i) {
    for (const auto& group : kInputGroups) {
      int32_t group_rank = 0;
      // Projections in a group share one input, and project_fused appends all their A products to
      // it. Each fused weight therefore needs columns for the whole group's rank.
      for (ProjId proj : group) group_rank += decoder.at(Key{i, proj, task}).a.shape().at(0);
      int32_t before = 0;
      for (ProjId proj : group) {
        const FactorPair& pair = decoder.at(Key{i, proj, task});
        const int32_t rank = pair.a.shape().at(0);
        Linear& linear = projection(layers[i], proj);
        const std::vector<int32_t> dense = linear.weight.shape();
        // The result is [W | 0 | sB | 0], with B at its own slot and zeros where the other
        // projections' products fall. With three ranks of 32 and 2048 inputs, the second has 32
        // zero columns on each side and 2144 columns in all.
        mlx::Array fused = TRY(fuse_factors(linear.weight, pair, s, before, group_rank - before - rank));
        // Cuts the dense part back out at its old shape, so the next switch starts from the base
        // weight and deltas never add up. After the commit the Linear needs no separate dense
        // array.
        mlx::Array weight = TRY(fused.slice({0, 0}, dense, {1, 1}, mlx::Device::Gpu));
        staged.push_back(Staged{&linear, TRY(pair.share()), std::move(fused), std::move(weight)});
        before += rank;
      }
    }
  }
  // Only moves and plain writes happen here, so no error can stop it halfway. lora and fused must
  // change together, since project_fused takes A from one and B from the other. Old and new
  // weights coexist until this point.
  for (Staged& st : staged) {
    st.linear->lora = std::move(st.pair);
    st.linear->lora_scale = s;
    st.linear->fused = std::move(st.fused);
    st.linear->weight = std::move(st.weight);
  }
  COMMON_LOG(common::LogLevel::Debug, kLogTarget, "jina-v4: task LoRA applied",
             {{"task", std::string(task_name(task))}, common::LogField::number("scaling", s)});
  return {};
}

Result<void> JinaV4Adapters::apply_projector(Linear& projector, JinaV4Task task) const {
  // this-> is needed because the parameter projector hides the member table of the same name.
  const auto it = this->projector.find(task);
  if (it == this->projector.end()) {
    return common::fail(Error::loader("jina-v4: missing projector LoRA delta for task " + std::string(task_name(task))));
  }
  TRY_VOID(attach(projector, it->second, scaling()));
  COMMON_LOG(common::LogLevel::Debug, kLogTarget, "jina-v4: projector LoRA applied",
             {{"task", std::string(task_name(task))}});
  return {};
}

}  // namespace tessel::models::jina_v4
