/*
 * Builds a string identifying a folder's weights from its path and each .safetensors file's name,
 * size and modification time, without reading file contents.
 */
#include "tessel/models/text_generation/snapshot.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tessel::models {

std::string weights_signature(const std::filesystem::path& model_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(model_dir, ec);
  // A path that cannot be resolved is used as given.
  if (ec) dir = model_dir;
  std::string out = dir.string();
  std::vector<std::string> shards;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".safetensors") continue;
    std::error_code fe;
    const auto size = fs::file_size(p, fe);
    const auto mtime = fs::last_write_time(p, fe);
    shards.push_back(p.filename().string() + ":" + std::to_string(fe ? 0 : size) + ":" +
                     std::to_string(mtime.time_since_epoch().count()));
  }
  // Directory iteration order is unspecified, so sorting keeps the signature equal between calls.
  std::sort(shards.begin(), shards.end());
  for (const auto& s : shards) out += "|" + s;
  return out;
}

}  // namespace tessel::models
