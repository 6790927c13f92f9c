/*
 * Puts already encoded state straight into stores and caches, with no encoding step. Each fill
 * overload drops the host blocks the store held, makes the given block its only one and sets the
 * token axis of its shape, so the count passed in has to match the tokens in the block.
 * KvCache::rebuilt wraps a storage the same way, setting its layer index and offset directly.
 */
#include "tessel/kv-quant/store_restore.h"

#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {

void StoreRestore::fill(TurboStore& store, TurboBlocks block, int32_t tokens) {
  store.blocks_.clear();
  store.blocks_.push_back(std::move(block));
  store.shape_[2] = tokens;
}

void StoreRestore::fill(PlanarStore& store, PlanarBlocks block, int32_t tokens) {
  store.blocks_.clear();
  store.blocks_.push_back(std::move(block));
  store.shape_[2] = tokens;
}

void StoreRestore::fill(RingStore<IsoBlocks>& store, IsoBlocks block, int32_t tokens) {
  store.blocks_.clear();
  store.blocks_.push_back(std::move(block));
  store.shape_[2] = tokens;
}

void StoreRestore::fill(RotorStore<RotorKBlocks>& store, RotorKBlocks block, int32_t tokens,
                        std::vector<float> rotors, std::optional<std::vector<float>> qjl_s) {
  store.blocks_.clear();
  store.blocks_.push_back(std::move(block));
  store.shape_[2] = tokens;
  store.rotors_ = std::move(rotors);
  store.qjl_s_ = std::move(qjl_s);
  // The rotors are handed in ready made, so the seeds are zeroed instead of keeping values from
  // before.
  store.seed_a_ = 0;
  store.seed_b_ = 0;
}

void StoreRestore::fill(RotorStore<RotorBlocks>& store, RotorBlocks block, int32_t tokens, std::vector<float> rotors) {
  store.blocks_.clear();
  store.blocks_.push_back(std::move(block));
  store.shape_[2] = tokens;
  store.rotors_ = std::move(rotors);
  store.seed_a_ = 0;
  store.seed_b_ = 0;
}

KvCache KvCache::rebuilt(KvStorage storage, const KvQuant& quant, uint64_t layer_index, int32_t offset) {
  KvCache cache(std::move(storage), quant);
  cache.layer_index_ = layer_index;
  cache.offset_ = offset;
  return cache;
}

}  // namespace tessel::kv_quant
