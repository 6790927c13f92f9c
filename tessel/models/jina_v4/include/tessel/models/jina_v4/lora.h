#pragma once
// The task adapters of the embedding model: low-rank factor pairs for every adapted projection
// of every text layer and for the multi-vector projector, for each of three tasks, all read at
// load time so that a task switch can never meet a missing file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/jina_v4/model.h"

namespace tessel::models::jina_v4 {

enum class JinaV4Task : uint8_t { Retrieval, TextMatching, Code };
inline constexpr std::array<JinaV4Task, 3> kTasks = {JinaV4Task::Retrieval, JinaV4Task::TextMatching,
                                                     JinaV4Task::Code};
// "retrieval", "text-matching", "code".
std::string_view task_name(JinaV4Task task);
// The task of a name as task_name writes it.
std::optional<JinaV4Task> task_from_name(std::string_view name);

enum class ProjId : uint8_t { QProj, KProj, VProj, OProj, GateProj, UpProj, DownProj };
inline constexpr std::array<ProjId, 7> kProjections = {ProjId::QProj,    ProjId::KProj,  ProjId::VProj,
                                                       ProjId::OProj,    ProjId::GateProj, ProjId::UpProj,
                                                       ProjId::DownProj};
// The projections of a layer that read the same input, in the order the forward stacks their
// products: a task switch lays out their fused weights' factor slots in this order.
inline constexpr std::array<std::span<const ProjId>, 4> kInputGroups = {
    std::span<const ProjId>(kProjections.data(), 3), std::span<const ProjId>(kProjections.data() + 3, 1),
    std::span<const ProjId>(kProjections.data() + 4, 2), std::span<const ProjId>(kProjections.data() + 6, 1)};
// The module path in adapter tensor names: "self_attn.q_proj", ..., "mlp.down_proj".
std::string_view module_path(ProjId proj);
// The projection of a layer that a ProjId names.
Linear& projection(DecoderLayer& layer, ProjId proj);

struct JinaV4Adapters {
  using Key = std::tuple<uint64_t, ProjId, JinaV4Task>;  // layer, projection, task

  std::map<Key, FactorPair> decoder;
  std::map<JinaV4Task, FactorPair> projector;
  uint64_t r = 32;
  uint64_t lora_alpha = 32;
  std::optional<std::string> exclude_modules;

  // lora_alpha / r in f32.
  float scaling() const { return static_cast<float>(lora_alpha) / static_cast<float>(r); }

  // adapters/adapter_config.json and adapters/adapter_model.safetensors of the folder, every
  // task's factors for layer_count layers and the projector.
  static Result<JinaV4Adapters> load(const std::filesystem::path& model_dir, uint64_t layer_count);

  // Attaches the task's factors to all seven projections of the first `count` layers and
  // rebuilds their fused weights (each dense weight copied once, the new factors beside it);
  // every factor is checked and every fused weight built before any layer changes, so a
  // failure leaves the layers as they were. While it runs the old and the new fused weights
  // are both held.
  Result<void> apply_task(std::vector<DecoderLayer>& layers, size_t count, JinaV4Task task) const;
  // Attaches the task's projector factors.
  Result<void> apply_projector(Linear& projector, JinaV4Task task) const;
};

}  // namespace tessel::models::jina_v4
