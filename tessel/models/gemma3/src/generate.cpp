/*
 * Runs greedy generation for a loaded Gemma3Text by describing it to the shared text-generation
 * driver. The description carries each layer's attention window, a callback that starts from
 * ready-made embeddings, and the prompt-cache binding; the driver then does the decoding.
 */
#include "tessel/models/gemma3/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::gemma3 {

Result<std::vector<ProbeStep>> generate_greedy(const Gemma3Text& model, GenerateArgs& args) {
  TextFamily family =
      text_family_of(model, args.device, family::Family::Gemma3, "gemma3", "tessel_models::gemma3::generate");
  family.kv_sizing = KvSizing::OverrideCapacity;
  family.exact_path_label = "exact";
  family.layer_windows.reserve(model.layers.size());
  for (const auto& layer : model.layers) {
    // A window of 0 marks a layer with global attention.
    family.layer_windows.push_back(layer.self_attn.is_sliding ? layer.self_attn.sliding_window : 0);
  }
  const mlx::Device device = args.device;
  // The model is captured by reference, which holds because generation finishes before this
  // function returns.
  family.forward_embeddings = [&model, device](const PromptEmbeddings& input,
                                               std::vector<kv_quant::KvCache>& caches) -> Result<mlx::Array> {
    const int32_t length = input.embeddings.shape().at(1);
    // forward_h consumes its array while the input is const, hence the clone.
    mlx::Array h = TRY(input.embeddings.try_clone());
    return model.forward_h(std::move(h), length, &caches, device);
  };
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::gemma3
