/*
 * Keeps one table of the element types with their byte size, runtime code and name, and answers
 * the lookups in both directions from it.
 */
#include "tessel/mlx/dtype.h"

#include "common/enum_rows.h"

namespace tessel::mlx {
namespace {

struct DtypeRow {
  Dtype dtype;
  size_t size;       // bytes per element
  int runtime_code;  // the runtime's code of the type
  std::string_view name;
};

// A new Dtype needs its row at the matching position, and the assertion below must then name the
// new last value.
constexpr DtypeRow kDtypeRows[] = {
    {Dtype::Bf16, 2, 12, "Bf16"}, {Dtype::F16, 2, 9, "F16"}, {Dtype::F32, 4, 10, "F32"},
    {Dtype::U8, 1, 1, "U8"},      {Dtype::U32, 4, 3, "U32"}, {Dtype::I32, 4, 7, "I32"},
};
static_assert(common::rows_follow_enum(kDtypeRows, &DtypeRow::dtype, Dtype::I32),
              "kDtypeRows holds one row per Dtype, in declaration order");

}  // namespace

size_t dtype_size(Dtype dtype) { return common::row_of(kDtypeRows, dtype).size; }

int dtype_runtime_code(Dtype dtype) { return common::row_of(kDtypeRows, dtype).runtime_code; }

Dtype dtype_from_runtime_code(int code) {
  // Searched by code, as the codes do not follow row order: 10 gives F32. A code without a row
  // gives U8, as code 1 does.
  for (const DtypeRow& row : kDtypeRows) {
    if (row.runtime_code == code) return row.dtype;
  }
  return Dtype::U8;
}

std::string_view dtype_debug_name(Dtype dtype) { return common::row_of(kDtypeRows, dtype).name; }

std::string_view device_debug_name(Device device) { return device == Device::Cpu ? "Cpu" : "Gpu"; }

}  // namespace tessel::mlx
