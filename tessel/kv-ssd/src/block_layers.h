#pragma once
// One row per storage layout: its geometry tag and which store holds each side, read by both
// the block writer and the layer rebuild, so a layout is written and read by the same row.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessel/kv-quant/storage.h"

namespace tessel::kv_ssd {

enum class KSide : uint8_t { None, Q8, Turbo3, Turbo4, PlanarK, IsoK3, IsoK4, RotorK3, RotorK4 };
enum class VSide : uint8_t { None, Q8, Turbo, Planar, IsoV3, IsoV4, RotorV3, RotorV4 };
// Layouts with a form of their own instead of the shaped one.
enum class LayerForm : uint8_t { Shaped, Plain, Mixed, RotKTq4V, Paged };

struct LayerRow {
  kv_quant::StorageKind kind;
  const char* tag;  // the shaped form's tag (Planar at 4 bits; rotor K tags without "_qjl")
  LayerForm form = LayerForm::Shaped;
  KSide k = KSide::None;
  VSide v = VSide::None;
  uint8_t v_bits = 0;  // Turbo values; 0: the storage's own V width (the asymmetric rotor types)
  bool v_tcq = false;
  bool v_first = false;  // the reader looks the V tensors up first
  bool asym = false;     // the tag carries the "_v{bits}_g{group}" suffix
};

const LayerRow& layer_row(kv_quant::StorageKind kind);

// The row a fixed tag names, with the Planar width and the rotor K residual the tag implies.
struct TagMatch {
  const LayerRow* row = nullptr;
  uint8_t planar_bits = 0;
  bool qjl = false;
  uint8_t v_bits = 0;  // asymmetric rotor tags: from the suffix
  uint16_t v_group = 0;
};
std::optional<TagMatch> match_tag(std::string_view tag);

}  // namespace tessel::kv_ssd
