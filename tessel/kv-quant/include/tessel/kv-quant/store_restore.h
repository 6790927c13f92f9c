#pragma once
// Stores refilled from encoded data that was kept outside the process (a spilled block read
// back from disk): the caller makes a fresh store of the right kind and width, and these put
// the encoded data back as one host block holding `tokens` tokens, with no device arrays. Nothing
// is re-encoded; the data must be what a store of that kind and shape produced.

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/turbo_store.h"

namespace tessel::kv_quant {

struct StoreRestore {
  static void fill(TurboStore& store, TurboBlocks block, int32_t tokens);
  static void fill(PlanarStore& store, PlanarBlocks block, int32_t tokens);
  static void fill(RingStore<IsoBlocks>& store, IsoBlocks block, int32_t tokens);
  // The rotor table (and for keys the residual projection) come from the stored data, not from
  // the store's seeds.
  static void fill(RotorStore<RotorKBlocks>& store, RotorKBlocks block, int32_t tokens, std::vector<float> rotors,
                   std::optional<std::vector<float>> qjl_s);
  static void fill(RotorStore<RotorBlocks>& store, RotorBlocks block, int32_t tokens, std::vector<float> rotors);
};

}  // namespace tessel::kv_quant
