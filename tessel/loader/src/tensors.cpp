/*
 * Looks up one tensor by name across the open shards. view_discriminated goes from the index to a
 * shard and on to that shard's header, and reports where the search ended; view turns the outcomes
 * other than Found into errors. The tensor's data points into the shard's mapping, so the
 * ShardHandle must outlive it.
 */
#include "tessel/loader/tensors.h"

#include "common/log.h"

namespace tessel::loader {
namespace {
constexpr const char* kTarget = "tessel_loader::tensors";
}

Result<std::vector<int32_t>> MappedTensor::shape_i32() const {
  std::vector<int32_t> out;
  out.reserve(shape.size());
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    // 2147483647 passes and 2147483648 is refused, so the cast below cannot change a value. A
    // tensor without axes gives an empty list.
    if (shape[axis] > static_cast<uint64_t>(INT32_MAX)) {
      return common::fail(Error::loader("tensor '" + std::string(name) + "' has size " + std::to_string(shape[axis]) +
                                        " on axis " + std::to_string(axis) +
                                        ", beyond the 32-bit sizes the tensor runtime addresses"));
    }
    out.push_back(static_cast<int32_t>(shape[axis]));
  }
  return out;
}

Result<ViewOutcome> view_discriminated(const std::map<std::string, ShardHandle>& shards,
                                       const std::map<std::string, std::string>& weight_map, std::string_view name) {
  auto entry = weight_map.find(std::string(name));
  if (entry == weight_map.end()) return ViewOutcome{ViewOutcome::Kind::NotInIndex, std::nullopt};
  const std::string& shard_name = entry->second;
  auto shard = shards.find(shard_name);
  if (shard == shards.end()) {
    common::log(common::LogLevel::Warn, kTarget,
                "shard index references a shard that is not open \u2014 discriminated as WrongShard (caller may fall "
                "back to a header scan)",
                {{"tensor", std::string(name)}, {"shard", shard_name}});
    return ViewOutcome{ViewOutcome::Kind::WrongShard, std::nullopt};
  }
  // A header that does not parse leaves through TRY as an error, unlike the misses around it,
  // which are outcomes. It is parsed again on every call.
  auto header = TRY(shard->second.safetensors());
  auto found = header.find(name);
  if (!found) {
    common::log(common::LogLevel::Warn, kTarget,
                "shard index points at a shard whose header omits the tensor \u2014 discriminated as WrongShard (caller "
                "may fall back to a header scan)",
                {{"tensor", std::string(name)}, {"shard", shard_name}});
    return ViewOutcome{ViewOutcome::Kind::WrongShard, std::nullopt};
  }
  // header is a local that ends with this call, so the sizes are copied out; data refers to the
  // mapped bytes and needs no copy.
  MappedTensor tensor{name, found->dtype, std::vector<uint64_t>(found->shape.begin(), found->shape.end()), found->data};
  return ViewOutcome{ViewOutcome::Kind::Found, std::move(tensor)};
}

Result<MappedTensor> view(const std::map<std::string, ShardHandle>& shards,
                          const std::map<std::string, std::string>& weight_map, std::string_view name) {
  auto outcome = TRY(view_discriminated(shards, weight_map, name));
  switch (outcome.kind) {
    case ViewOutcome::Kind::Found: return std::move(*outcome.tensor);
    case ViewOutcome::Kind::NotInIndex:
      return common::fail(Error::loader("tensor '" + std::string(name) + "' not found in shard index"));
    case ViewOutcome::Kind::WrongShard: {
      // Looked up again just to name the shard in the message. WrongShard arises after the same
      // lookup has succeeded, so "?" is a mere fallback.
      auto entry = weight_map.find(std::string(name));
      std::string shard = entry == weight_map.end() ? "?" : entry->second;
      return common::fail(
          Error::loader("tensor '" + std::string(name) + "' not found in the shard '" + shard + "' its index entry names"));
    }
  }
  return common::fail(Error::loader("tensor '" + std::string(name) + "' not found in shard index"));
}

}  // namespace tessel::loader
