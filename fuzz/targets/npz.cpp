// A weight archive: every array the reader accepts holds exactly its shape's bytes, and no
// input makes it read outside the archive or fail other than with its own error.

#include <cstdint>
#include <span>

#include "common/log.h"
#include "tessel/audio/npz.h"
#include "tessel/mlx/dtype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::set_min_log_level(common::LogLevel::Error);
    return true;
  }();
  (void)quiet;
  auto weights = tessel::audio::parse_npz(std::span<const uint8_t>(data, size));
  if (weights.ok()) {
    for (const auto& [name, array] : *weights) {
      auto bytes = array.to_bytes();
      if (!bytes.ok() || bytes->size() != array.size() * tessel::mlx::dtype_size(array.dtype())) __builtin_trap();
    }
  }
  return 0;
}
