// Loading the vision tower: every tensor converted to f32, the 3-D patch convolution flattened
// into one matrix.

#include <cmath>
#include <cstring>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/load_util/shard_tensors.h"
#include "tessel/models/qwen3_vl_moe/vision.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

// Builds the whole vision tower from a model folder. The configuration is checked, the shards are
// opened, and a small reader then fetches each tensor by its full name as f32. The patch weight is
// reordered and flattened, the position table is copied to host memory, and the blocks and mergers
// are filled in name order. A failed read ends the load through TRY, so the caller gets either a
// complete tower or an error.
constexpr const char* kTarget = "tessel_models::qwen3_vl_moe::vision";
constexpr const char* kWhat = "qwen3_vl_moe vision";

// Keeps a reference to the shards, so it must not outlive them. The one eps given here goes into
// every LayerNorm it builds.
class TowerReader {
 public:
  TowerReader(ShardTensors& shards, float eps) : shards_(shards), eps_(eps) {}

  Result<mlx::Array> f32(const std::string& name) { return shards_.load_f32(name, kWhat); }

  Result<VisionLinear> linear(const std::string& x) {
    VisionLinear out{TRY(f32(x + ".weight")), std::nullopt};
    // An absent bias is accepted and stays nullopt, but one that is present and fails to load is
    // an error. norm() has no such check and needs both tensors.
    if (shards_.has(x + ".bias")) out.bias = TRY(f32(x + ".bias"));
    return out;
  }

  Result<layers::LayerNorm> norm(const std::string& x) {
    return layers::LayerNorm{TRY(f32(x + ".weight")), TRY(f32(x + ".bias")), eps_};
  }

  Result<PatchMerger> merger(const std::string& x, int32_t merged_dim, bool norm_after_merge) {
    PatchMerger m;
    m.norm = TRY(norm(x + ".norm"));
    m.fc1 = TRY(linear(x + ".linear_fc1"));
    m.fc2 = TRY(linear(x + ".linear_fc2"));
    m.merged_dim = merged_dim;
    m.norm_after_merge = norm_after_merge;
    return m;
  }

 private:
  ShardTensors& shards_;
  float eps_;
};

}  // namespace

Result<Qwen3VlMoeVision> load_vision_tower(const std::filesystem::path& model_dir,
                                           const Qwen3VlMoeVisionConfig& config) {
  // Runs before the division by num_heads and before the folder is opened, so a refused
  // configuration costs no file access.
  TRY_VOID(config.check_buildable());
  ShardTensors shards = TRY(ShardTensors::open(model_dir));
  Qwen3VlMoeVision tower;
  tower.config = config;
  tower.head_dim = config.hidden_size / config.num_heads;
  // The position table is treated as a square grid, so 2304 embeddings give a side of 48. Rounding
  // avoids losing one when the floating-point root lands just below a whole number.
  tower.num_grid_per_side =
      static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(config.num_position_embeddings))));
  common::log(common::LogLevel::Info, kTarget, "qwen3_vl_moe: loading vision tower (f32, LayerNorm+bias, GELU-tanh MLP)",
              {{"depth", std::to_string(config.depth)}, {"hidden", std::to_string(config.hidden_size)},
               {"intermediate", std::to_string(config.intermediate_size)},
               {"num_heads", std::to_string(config.num_heads)}, {"head_dim", std::to_string(tower.head_dim)},
               {"out_hidden", std::to_string(config.out_hidden_size)},
               {"num_grid_per_side", std::to_string(tower.num_grid_per_side)},
               {"deepstack", std::to_string(config.deepstack_visual_indexes.size())}});
  TowerReader read(shards, config.layer_norm_eps);
  const mlx::Device load = mlx::Device::Cpu;

  mlx::Array pe = TRY(read.f32("vision_tower.patch_embed.proj.weight"));
  // Taken before the transpose. Axis 0 stays in place and the product of the other axes does not
  // depend on their order, so these numbers also fit the transposed array.
  const std::vector<int32_t> stored = pe.shape();
  // [out, T, kh, kw, C] as stored by the converter; the patch rows run channel, frame, row, column.
  if (stored.size() == 5) pe = TRY(pe.transpose({0, 4, 1, 2, 3}, load));
  // With [out, 2, 16, 16, 3] this gives 2 * 16 * 16 * 3 = 1536 columns. A weight that is already
  // two-dimensional skips the transpose and keeps its own column count.
  int32_t flat = 1;
  for (size_t i = 1; i < stored.size(); ++i) flat *= stored[i];
  // The reshape must follow the transpose. In the other order the shape would be the same, but the
  // columns would no longer line up with the samples of a patch row, and no error would show it.
  tower.patch_embed.weight = TRY(TRY(pe.reshape({stored.at(0), flat}, load)).contiguous());
  tower.patch_embed.bias = TRY(read.f32("vision_tower.patch_embed.proj.bias"));
  std::string shape_text = "[";
  for (size_t i = 0; i < stored.size(); ++i) shape_text += (i ? ", " : "") + std::to_string(stored[i]);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3_vl_moe vision: patch_embed Conv3d -> flat matmul weight",
             {{"pe_shape", shape_text + "]"}, {"flat", std::to_string(flat)}});

  const mlx::Array pos = TRY(read.f32("vision_tower.pos_embed.weight"));
  const auto bytes = TRY(pos.to_bytes());
  // The element count is bytes divided by four, which holds because the reader has already
  // converted the table to f32.
  tower.pos_embed.resize(bytes.size() / sizeof(float));
  std::memcpy(tower.pos_embed.data(), bytes.data(), bytes.size());

  // One over the square root of the head size, shared by all blocks: a head size of 64 gives
  // 0.125.
  const float scale = std::pow(static_cast<float>(tower.head_dim), -0.5f);
  for (uint64_t i = 0; i < config.depth; ++i) {
    const std::string b = "vision_tower.blocks." + std::to_string(i);
    VisionBlock block;
    block.norm1 = TRY(read.norm(b + ".norm1"));
    block.norm2 = TRY(read.norm(b + ".norm2"));
    block.qkv = TRY(read.linear(b + ".attn.qkv"));
    block.proj = TRY(read.linear(b + ".attn.proj"));
    block.fc1 = TRY(read.linear(b + ".mlp.linear_fc1"));
    block.fc2 = TRY(read.linear(b + ".mlp.linear_fc2"));
    block.num_heads = static_cast<int32_t>(config.num_heads);
    block.head_dim = static_cast<int32_t>(tower.head_dim);
    block.scale = scale;
    tower.blocks.push_back(std::move(block));
  }
  // Width of one merge group laid end to end: hidden size 1152 with a merge size of 2 gives 4608.
  const auto merged = static_cast<int32_t>(config.hidden_size * config.spatial_merge_size * config.spatial_merge_size);
  tower.merger = TRY(read.merger("vision_tower.merger", merged, false));
  // The tensor name uses the position in the list, not the layer index stored there: indexes 8, 16
  // and 24 would read entries 0, 1 and 2.
  for (size_t j = 0; j < config.deepstack_visual_indexes.size(); ++j) {
    tower.deepstack_mergers.push_back(
        TRY(read.merger("vision_tower.deepstack_merger_list." + std::to_string(j), merged, true)));
  }
  common::log(common::LogLevel::Info, kTarget, "qwen3_vl_moe: vision tower loaded",
              {{"total_blocks", std::to_string(tower.blocks.size())},
               {"deepstack_mergers", std::to_string(tower.deepstack_mergers.size())}});
  return tower;
}

}  // namespace tessel::models::qwen3_vl_moe
