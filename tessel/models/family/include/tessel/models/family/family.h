#pragma once
// One row per model family this build loads: the config.json names that load it, the words that
// name it, how its output marks reasoning and tool calls, its default KV cache type, how its
// prompt cache reuses and spills snapshots, and the media towers its folders may carry. Every
// per-family decision outside the family folders reads these rows; a row that leaves a fact out
// does not compile, and the table covers the Family enum exactly (static_assert below).
//
// Adding a family: an enumerator, its names array and its row here, then the family folder (its
// model, loader and a generate entry over the shared driver, whose prompt cache is the family's
// by its row) and its rows in the architecture table (models/arch) and testkit's folder writer,
// which the compiler asks for in turn.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/enum_rows.h"

namespace tessel::models::family {

// Declaration order is part of the contract (rows below follow it); Count stays last.
enum class Family : uint8_t { Gemma4, Gemma3, Qwen2, Qwen3, Laguna, Qwen3_5Moe, Qwen3VlMoe, BitNet, Count };

// How the family's output marks its reasoning.
enum class ThinkStyle : uint8_t {
  None = 0,
  ThinkTags = 1,       // "<think>" … "</think>"
  ChannelMarkers = 2,  // "<|channel>" … "<channel|>"
};

// The tool-call syntaxes the streaming parser reads.
enum class ToolCallFormat : uint8_t { Xml = 0, Hermes = 1, Gemma = 2 };

// The rule that picks a configuration's KV cache type when the user names none.
enum class KvDefault : uint8_t {
  K8V8,
  K8V8OrMixedAt2Bits,  // 8-bit keys, 4-bit values (group 64) over 2-bit weights
  Planar,
  ByGemma4Width,       // by hidden size, mixture-of-experts and rotation-quantized weights
  K8V4WhenParoQuant,   // rotation-quantized weights take 4-bit values
  Unquantized,
};

// How far a cached snapshot serves beyond an identical prompt.
enum class ReusePolicy : uint8_t { Partial = 0, ExactOnly = 1 };

struct Reuse {
  ReusePolicy policy = ReusePolicy::ExactOnly;
  // A snapshot serves a longer prompt as its prefix (and the fallback scan looks for one): every
  // snapshot under Partial; under ExactOnly only snapshots read back from disk.
  bool prefix_reuse = false;
  // Cutting a snapshot back to an earlier position.
  bool block_prefix = false;
};

// The vision and audio towers a folder of the family may carry beside its text weights.
enum class Vision : uint8_t { None, Gemma3, Gemma4, Qwen3Vl };
enum class Audio : uint8_t { None, Gemma4 };

// How an image prompt reaches the model: its soft tokens spliced into the text prompt's
// embeddings, or the family's own image generation over the whole prompt (Qwen3-VL).
enum class ImagePath : uint8_t { SplicedEmbeddings, FamilyImageRun };

// One config.json name and what may differ between the names of one family.
struct Name {
  common::Required<std::string_view> name;
  common::Required<KvDefault> kv_default;
  // The syntax tool calls take when the chat template does not show one.
  common::Required<std::optional<ToolCallFormat>> tool_calls;
  common::Required<Reuse> reuse;
  // The SSD tier spills and hydrates the prompt cache of folders of this name.
  common::Required<bool> ssd_spill;
  // How this name's output marks its reasoning when it differs from the family's (a Llama-style
  // checkpoint trained to think in tags); nothing: the family's.
  common::Required<std::optional<ThinkStyle>> think;
};

struct FamilyRow {
  common::Required<Family> family;
  common::Required<std::string_view> word;        // "Qwen3", as messages name the family
  common::Required<std::string_view> model_type;  // "qwen3", the prefill-chunk table's name
  // The names that load the family; the first is the family's own, which its prompt cache and
  // the SSD tier key by.
  common::Required<std::span<const Name>> names;
  common::Required<ThinkStyle> think;
  // Caches stay unquantized unless the request or the server names a type.
  common::Required<bool> pins_unquantized_kv;
  // Every attention layer has the configuration's KV heads and head size (Gemma 4's full layers
  // and Laguna's per-layer heads differ), so the SSD tier checks a block's layers against them.
  common::Required<bool> uniform_layers;
  common::Required<Vision> vision;
  common::Required<Audio> audio;
  common::Required<ImagePath> image_path;
  // Prompt tokens per prefill chunk when neither the server nor the environment names a size.
  common::Required<size_t> prefill_chunk;
  // Under a constraint, the first token after the prefill is masked only when the constraint asks
  // for a mask (as every later token is); false: whenever a constraint is present.
  common::Required<bool> first_mask_asks_engine;
  // Every decode step's logits are read back and checked for NaN (not only the prefill's).
  common::Required<bool> checks_every_step;
  // A speculative verify pass gives the bits of one-row decode steps over the caches plain greedy
  // generation makes, so the greedy pair loop starts as that generation does.
  common::Required<bool> verifies_as_plain_greedy;

  constexpr std::string_view name() const { return names->front().name; }
};

namespace names {
// Plain attention: the first n positions of every layer's keys and values are exactly what a
// prefill of the first n tokens writes, so a snapshot (in RAM, or a block read back from disk)
// serves a longer prompt as it is, and one that goes past where the prompt leaves it serves cut
// back there. The next turn of a chat prefills only what is new.
inline constexpr Reuse kPlainAttention{ReusePolicy::Partial, true, true};

inline constexpr Name kGemma4[] = {
    {.name = "Gemma4ForConditionalGeneration", .kv_default = KvDefault::ByGemma4Width, .tool_calls = std::nullopt,
     .reuse = Reuse{ReusePolicy::Partial, true, true}, .ssd_spill = true, .think = std::nullopt},
    {.name = "Gemma4UnifiedForConditionalGeneration", .kv_default = KvDefault::ByGemma4Width,
     .tool_calls = std::nullopt, .reuse = Reuse{}, .ssd_spill = true, .think = std::nullopt},
};
// Its sliding layers keep rings, which a snapshot carries whole: it serves a longer prompt as it
// is, and is cut back only while its rings have not filled their windows.
inline constexpr Name kGemma3[] = {
    {.name = "Gemma3ForConditionalGeneration", .kv_default = KvDefault::Planar, .tool_calls = std::nullopt,
     .reuse = Reuse{ReusePolicy::Partial, true, true}, .ssd_spill = true, .think = std::nullopt},
};
// The dense decoder (tessel/models/dense) runs these names, each a variant row there that says
// which of its options the config sets and which config keys it accepts; SmolLM3 also reasons
// between <think> tags.
inline constexpr Name kQwen2[] = {
    {.name = "Qwen2ForCausalLM", .kv_default = KvDefault::K8V8, .tool_calls = std::nullopt,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
    {.name = "LlamaForCausalLM", .kv_default = KvDefault::K8V8, .tool_calls = std::nullopt,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
    {.name = "SmolLM3ForCausalLM", .kv_default = KvDefault::K8V8, .tool_calls = ToolCallFormat::Hermes,
     .reuse = kPlainAttention, .ssd_spill = true, .think = ThinkStyle::ThinkTags},
};
inline constexpr Name kQwen3[] = {
    {.name = "Qwen3ForCausalLM", .kv_default = KvDefault::K8V8OrMixedAt2Bits, .tool_calls = ToolCallFormat::Xml,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
};
inline constexpr Name kLaguna[] = {
    {.name = "LagunaForCausalLM", .kv_default = KvDefault::K8V8, .tool_calls = std::nullopt,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
};
inline constexpr Name kQwen3_5Moe[] = {
    {.name = "Qwen3_5MoeForConditionalGeneration", .kv_default = KvDefault::K8V8, .tool_calls = ToolCallFormat::Xml,
     .reuse = Reuse{ReusePolicy::ExactOnly, true, false}, .ssd_spill = true, .think = std::nullopt},
    {.name = "Qwen3_5ForConditionalGeneration", .kv_default = KvDefault::K8V4WhenParoQuant,
     .tool_calls = std::nullopt, .reuse = Reuse{}, .ssd_spill = false, .think = std::nullopt},
};
inline constexpr Name kQwen3VlMoe[] = {
    {.name = "Qwen3VLMoeForConditionalGeneration", .kv_default = KvDefault::Unquantized, .tool_calls = std::nullopt,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
};
inline constexpr Name kBitNet[] = {
    {.name = "BitNetForCausalLM", .kv_default = KvDefault::K8V8, .tool_calls = std::nullopt,
     .reuse = kPlainAttention, .ssd_spill = true, .think = std::nullopt},
};
}  // namespace names

inline constexpr FamilyRow kFamilies[] = {
    {.family = Family::Gemma4, .word = "Gemma4", .model_type = "gemma4", .names = std::span(names::kGemma4),
     .think = ThinkStyle::ChannelMarkers, .pins_unquantized_kv = false, .uniform_layers = false,
     .vision = Vision::Gemma4, .audio = Audio::Gemma4, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 1024, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = true},
    {.family = Family::Gemma3, .word = "Gemma3", .model_type = "gemma3", .names = std::span(names::kGemma3),
     .think = ThinkStyle::None, .pins_unquantized_kv = false, .uniform_layers = true, .vision = Vision::Gemma3,
     .audio = Audio::None, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 256, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = false},
    {.family = Family::Qwen2, .word = "Qwen2", .model_type = "qwen2", .names = std::span(names::kQwen2),
     .think = ThinkStyle::None, .pins_unquantized_kv = false, .uniform_layers = true, .vision = Vision::None,
     .audio = Audio::None, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 256, .first_mask_asks_engine = false, .checks_every_step = false,
     .verifies_as_plain_greedy = true},
    {.family = Family::Qwen3, .word = "Qwen3", .model_type = "qwen3", .names = std::span(names::kQwen3),
     .think = ThinkStyle::ThinkTags, .pins_unquantized_kv = false, .uniform_layers = true, .vision = Vision::None,
     .audio = Audio::None, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 256, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = true},
    {.family = Family::Laguna, .word = "Laguna", .model_type = "laguna", .names = std::span(names::kLaguna),
     .think = ThinkStyle::None, .pins_unquantized_kv = false, .uniform_layers = false, .vision = Vision::None,
     .audio = Audio::None, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 256, .first_mask_asks_engine = true, .checks_every_step = true,
     .verifies_as_plain_greedy = false},
    {.family = Family::Qwen3_5Moe, .word = "Qwen3_5Moe", .model_type = "qwen3_5_moe",
     .names = std::span(names::kQwen3_5Moe), .think = ThinkStyle::ThinkTags, .pins_unquantized_kv = false,
     .uniform_layers = true, .vision = Vision::None, .audio = Audio::None,
     .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 2048, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = false},
    {.family = Family::Qwen3VlMoe, .word = "Qwen3VlMoe", .model_type = "qwen3_vl_moe",
     .names = std::span(names::kQwen3VlMoe), .think = ThinkStyle::None, .pins_unquantized_kv = true,
     .uniform_layers = true, .vision = Vision::Qwen3Vl, .audio = Audio::None,
     .image_path = ImagePath::FamilyImageRun,
     .prefill_chunk = 512, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = false},
    {.family = Family::BitNet, .word = "BitNet", .model_type = "bitnet", .names = std::span(names::kBitNet),
     .think = ThinkStyle::None, .pins_unquantized_kv = false, .uniform_layers = true, .vision = Vision::None,
     .audio = Audio::None, .image_path = ImagePath::SplicedEmbeddings,
     .prefill_chunk = 64, .first_mask_asks_engine = true, .checks_every_step = false,
     .verifies_as_plain_greedy = false},
};

namespace detail {
constexpr bool every_row_named() {
  for (const FamilyRow& f : kFamilies) {
    if (f.names->empty()) return false;
  }
  return true;
}
}  // namespace detail
static_assert(common::rows_cover_enum(kFamilies, &FamilyRow::family) && detail::every_row_named(),
              "kFamilies holds one row per Family, in declaration order, each with at least one name");

constexpr const FamilyRow& row(Family family) { return kFamilies[static_cast<size_t>(family)]; }

// A config.json name with the family it loads.
struct Named {
  const FamilyRow* family;
  const Name* name;
};

// The family row and name row of a config.json architecture name; nothing for a name no family
// loads.
constexpr std::optional<Named> find(std::string_view architecture) {
  for (const FamilyRow& f : kFamilies) {
    for (const Name& n : *f.names) {
      if (*n.name == architecture) return Named{&f, &n};
    }
  }
  return std::nullopt;
}

// How output of the config.json architecture name marks its reasoning: the name's own style, else
// its family's; None for a name no family loads.
constexpr ThinkStyle think_style(std::string_view architecture) {
  const auto named = find(architecture);
  if (!named) return ThinkStyle::None;
  return named->name->think->value_or(*named->family->think);
}

}  // namespace tessel::models::family
