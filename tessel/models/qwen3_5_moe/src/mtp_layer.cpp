/*
 * Assembles one decoder layer, with a full-attention mixer and an expert block, from the tensors
 * of a sidecar shard set. load builds one callback for linears and one for norms and passes them
 * to the shared assembly helpers, which append the part names to the stems. The callbacks look
 * tensors up through SidecarTensors, so a missing required tensor ends the load with its name in
 * the error.
 */
#include "tessel/models/qwen3_5_moe/mtp_layer.h"

#include "tessel/models/layers/quant.h"
#include "tessel/models/load_util/load_util.h"

#include "loader_parts.h"

namespace tessel::models::qwen3_5_moe {
namespace {

Error refuse(std::string text) { return Error::model("MtpLayer: " + std::move(text)); }

// The sidecar's tensors by name over its shards, in the set's order.
class SidecarTensors {
 public:
  // Keeps a reference, so the shard set must outlive this object.
  explicit SidecarTensors(const loader::ShardSet& shards) : shards_(shards) {}

  // The first shard that holds the name wins. A header that fails to parse ends the search with an
  // error, even if a later shard has the tensor.
  Result<mlx::Array> array(const std::string& name) const {
    for (const auto& [file, handle] : shards_.shards) {
      auto header = handle.safetensors();
      if (!header.ok()) return common::fail(refuse("safetensors: " + std::string(header.error().text())));
      if (auto view = header->find(name)) {
        return array_from_mapped(
            loader::MappedTensor{name, view->dtype, std::vector<uint64_t>(view->shape.begin(), view->shape.end()),
                                 view->data});
      }
    }
    return common::fail(refuse("tensor '" + name + "' not found"));
  }

  // Lets the loader probe for optional tensors, where array() would turn absence into an error.
  bool has(const std::string& name) const {
    for (const auto& [file, handle] : shards_.shards) {
      auto header = handle.safetensors();
      if (header.ok() && header->entry(name) != nullptr) return true;
    }
    return false;
  }

 private:
  const loader::ShardSet& shards_;
};

// The configuration's attention sizes as the family's attention assembly reads them.
Qwen3_5MoeConfig attention_sizes(const MtpLayerConfig& c) {
  // Fields not set here keep their defaults, so the result is fit for attention_constants but not
  // for choosing layer kinds or sizing other blocks.
  Qwen3_5MoeConfig out;
  out.num_attention_heads = c.num_attention_heads;
  out.num_key_value_heads = c.num_key_value_heads;
  out.head_dim = c.head_dim;
  out.rotary_dim = c.rotary_dim;
  out.rope_theta = c.rope_theta;
  out.rms_norm_eps = c.rms_norm_eps;
  return out;
}

}  // namespace

Result<DecoderLayer> MtpLayer::load(const loader::ShardSet& shards, const std::string& prefix,
                                    const MtpLayerConfig& config) {
  const SidecarTensors tensors(shards);
  const layers::QuantParams defaults{config.quant_mode, static_cast<int32_t>(config.group_size),
                                     static_cast<int32_t>(config.bits)};
  // Empty, so each linear is resolved from the sidecar's defaults alone.
  const std::map<std::string, layers::QuantParams> no_overrides;
  auto linear = [&](const std::string& x) -> Result<Linear> {
    mlx::Array weight = TRY(tensors.array(x + ".weight"));
    // The presence of scales is what marks a linear as quantized, so dense and quantized linears
    // can be mixed in one sidecar.
    if (!tensors.has(x + ".scales")) return Linear::dense(std::move(weight));
    layers::QuantizedMatrix matrix;
    matrix.weight = std::move(weight);
    matrix.scales = TRY(tensors.array(x + ".scales"));
    // Biases are optional, and resolve_quant is told whether they exist when it settles the
    // parameters.
    const bool has_biases = tensors.has(x + ".biases");
    if (has_biases) matrix.biases = TRY(tensors.array(x + ".biases"));
    const layers::QuantParams params = TRY(layers::resolve_quant(x, has_biases, defaults, no_overrides));
    matrix.mode = layers::quant_mode_from(params.mode);
    matrix.group_size = params.group_size;
    matrix.bits = params.bits;
    return Linear::quantized(std::move(matrix));
  };
  auto norm = [&](const std::string& x) -> Result<layers::RmsNorm> {
    return layers::RmsNorm{TRY(tensors.array(x + ".weight")), config.rms_norm_eps};
  };

  const Qwen3_5MoeConfig sizes = attention_sizes(config);
  AttnBlock attention = TRY(load_attention(sizes, prefix + ".self_attn", linear, norm));
  SparseMoeBlock moe = TRY(load_sparse_moe(prefix + ".mlp", config.num_experts, config.num_experts_per_tok,
                                           config.norm_topk_prob, linear));
  layers::RmsNorm input_norm = TRY(norm(prefix + ".input_layernorm"));
  layers::RmsNorm post_norm = TRY(norm(prefix + ".post_attention_layernorm"));
  // The layer is built directly, not by load_layer, because its mixer kind is fixed and needs no
  // layer index.
  return DecoderLayer{std::move(attention), MlpBlock(std::move(moe)), std::move(input_norm), std::move(post_norm)};
}

}  // namespace tessel::models::qwen3_5_moe
