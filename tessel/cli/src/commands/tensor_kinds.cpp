/*
 * Sorts the tensors of a sharded snapshot by how they are quantized, judging from the names in the
 * shard index. base_names folds the index into a sorted set of base names, and
 * resolve_tensor_kinds then gives each base a kind from the companions stored beside it.
 * resolve_paro works apart from that pass and collects the five shard names of each prefix that
 * has a .pairs entry. It opens a shard file only when the caller gives no rotation count.
 */
#include "tessel/cli/commands/tensor_kinds.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::commands {
namespace {

constexpr const char* kTarget = "tessel::commands::info";

// Companions carry data of a base tensor stored under another name; they are no base themselves.
constexpr std::array<std::string_view, 6> kCompanionSuffixes = {".scales", ".biases",        ".qzeros",
                                                                 ".pairs",  ".theta", ".channel_scales"};
// resolve_paro fills its shard array in this order and passes the slots to ParoQuantParams by
// position, so a reordering here must be matched there.
constexpr std::array<std::string_view, 5> kParoSuffixes = {".pairs", ".theta", ".channel_scales", ".qweight",
                                                            ".qzeros"};

// The result is a view into the storage behind name, which must outlive it. A name equal to the
// suffix gives an empty stem, not nullopt.
std::optional<std::string_view> strip_suffix(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

std::optional<std::string> shard_of(const loader::ShardIndex& index, const std::string& name) {
  auto it = index.weight_map.find(name);
  if (it == index.weight_map.end()) return std::nullopt;
  return it->second;
}

// "a.weight" and "a.qweight" both give "a", which the set holds once; a name with neither ending,
// such as "a.bias", is its own base.
std::set<std::string> base_names(const loader::ShardIndex& index) {
  std::set<std::string> bases;
  for (const auto& [name, _] : index.weight_map) {
    const std::string_view n = name;
    // Without this skip "a.scales" would fall to the last branch and be listed as a tensor in its
    // own right.
    if (std::any_of(kCompanionSuffixes.begin(), kCompanionSuffixes.end(),
                    [&](std::string_view s) { return n.ends_with(s); }))
      continue;
    if (auto stem = strip_suffix(n, ".weight")) {
      bases.emplace(*stem);
    } else if (auto qstem = strip_suffix(n, ".qweight")) {
      bases.emplace(*qstem);
    } else {
      bases.emplace(n);
    }
  }
  return bases;
}

// Takes the rotation count from the first dimension of the prefix's .pairs tensor, reading the
// shape from the shard header and not the tensor data.
Result<uint32_t> krot_from_first_pairs(const std::filesystem::path& model_dir, const loader::ShardIndex& index,
                                       const std::string& prefix) {
  const std::string pairs = prefix + ".pairs";
  const std::optional<std::string> shard = shard_of(index, pairs);
  if (!shard) return common::fail(Error::loader("missing .pairs shard entry for '" + prefix + "'"));
  // The mapping goes when this function returns, before the layers are collected.
  const loader::ShardHandle handle = TRY(loader::ShardHandle::open(model_dir, *shard));
  const loader::ShardHeader header = TRY(handle.safetensors());
  const loader::TensorEntry* entry = header.entry(pairs);
  // The index and the shard header are separate sources, so an index entry does not prove that the
  // shard holds the tensor.
  if (entry == nullptr)
    return common::fail(Error::loader("cannot read tensor '" + pairs + "': not in the header of " + *shard));
  if (entry->shape.empty())
    return common::fail(Error::loader("'" + pairs + "' has empty shape \xE2\x80\x94 cannot infer krot"));
  // This must come before the cast below, which would wrap silently: 4294967297 would turn into 1.
  if (entry->shape.front() > UINT32_MAX)
    return common::fail(Error::loader("cannot read tensor '" + pairs + "': rotation count " +
                                      std::to_string(entry->shape.front()) + " does not fit 32 bits"));
  return static_cast<uint32_t>(entry->shape.front());
}

}  // namespace

std::string_view tensor_kind_name(TensorKind kind) {
  switch (kind) {
    case TensorKind::Plain:
      return "plain";
    case TensorKind::Affine:
      return "affine";
    case TensorKind::Mxfp:
      return "mxfp";
    case TensorKind::Nvfp4:
      return "nvfp4";
    case TensorKind::Paroquant:
      return "paroquant";
  }
  // Reached only by a value that matches no enumerator, for example one cast from an integer.
  return "plain";
}

// Gives 0 when there are no layers, so a caller can't tell that from layers whose count is 0.
uint32_t ParoQuantState::krot_max() const {
  uint32_t most = 0;
  for (const auto& [_, params] : layers) most = std::max(most, params.krot);
  return most;
}

Result<std::vector<ResolvedTensor>> resolve_tensor_kinds(const loader::ShardIndex& index) {
  const std::set<std::string> bases = base_names(index);
  // Orphans are looked for here because the loop further down walks bases only and would pass over
  // a companion without one. With "a.scales" alone in the index, "a" is not a base and the call
  // fails; adding "a.weight" makes it pass.
  for (const auto& [name, _] : index.weight_map) {
    for (std::string_view suffix : {std::string_view(".scales"), std::string_view(".biases")}) {
      auto stem = strip_suffix(name, suffix);
      if (stem && !bases.contains(std::string(*stem)))
        return common::fail(Error::loader("orphaned " + std::string(suffix) + " entry '" + name +
                                          "' has no corresponding .weight or plain tensor"));
    }
  }

  std::vector<ResolvedTensor> resolved;
  resolved.reserve(bases.size());
  // Slots are indexed by the enumerator's integer value and read back by fixed position in the log
  // call, so the order of TensorKind and these indexes must stay in step.
  size_t counts[5] = {};
  for (const std::string& base : bases) {
    ResolvedTensor t;
    t.base = base;
    t.scales_shard = shard_of(index, base + ".scales");
    t.biases_shard = shard_of(index, base + ".biases");
    // .pairs is tested first, so it wins even when .scales is present too. Otherwise scales with
    // biases mean Affine and scales alone mean Mxfp, while a base with neither keeps the kind
    // ResolvedTensor starts with.
    if (index.contains(base + ".pairs")) {
      t.kind = TensorKind::Paroquant;
    } else if (t.scales_shard) {
      t.kind = t.biases_shard ? TensorKind::Affine : TensorKind::Mxfp;
    } else if (t.biases_shard) {
      return common::fail(
          Error::loader("tensor '" + base + "' has .biases but no .scales \xE2\x80\x94 malformed snapshot"));
    }
    ++counts[static_cast<size_t>(t.kind)];
    resolved.push_back(std::move(t));
  }
  COMMON_LOG(common::LogLevel::Debug, kTarget, "resolve complete",
             {common::LogField::number("plain", counts[0]), common::LogField::number("affine", counts[1]),
              common::LogField::number("mxfp", counts[2]), common::LogField::number("paroquant", counts[4])});
  return resolved;
}

Result<ParoQuantState> resolve_paro(const std::filesystem::path& model_dir, const loader::ShardIndex& index,
                                    std::optional<uint32_t> krot) {
  std::set<std::string> prefixes;
  for (const auto& [name, _] : index.weight_map)
    if (auto stem = strip_suffix(name, ".pairs")) prefixes.emplace(*stem);
  ParoQuantState state;
  // A snapshot without .pairs entries is no error; the caller gets a state with no layers.
  if (prefixes.empty()) return state;

  // The set is sorted, so the shape is read from the prefix that sorts first, and that count is
  // given to every layer. The shapes of the other layers are not compared with it.
  const uint32_t rotations = krot ? *krot : TRY(krot_from_first_pairs(model_dir, index, *prefixes.begin()));
  for (const std::string& prefix : prefixes) {
    std::array<std::string, 5> shards;
    for (size_t i = 0; i < kParoSuffixes.size(); ++i) {
      const std::string name = prefix + std::string(kParoSuffixes[i]);
      auto shard = shard_of(index, name);
      // A layer needs all five companions; one missing name fails the whole call, and no partial
      // state is returned.
      if (!shard) return common::fail(Error::loader("missing '" + name + "' in shard index"));
      shards[i] = std::move(*shard);
    }
    state.layers.emplace(prefix, ParoQuantParams{std::move(shards[0]), std::move(shards[1]), std::move(shards[2]),
                                                 std::move(shards[3]), std::move(shards[4]), rotations});
  }
  COMMON_LOG(common::LogLevel::Debug, kTarget, "resolve_paro complete",
             {common::LogField::number("paro_layers", state.layers.size()),
              common::LogField::number("krot", rotations)});
  return state;
}

}  // namespace tessel::commands
