/*
 * Locates test data under the TESTKIT_VISION_FIXTURES directory and loads it as raw bytes, floats
 * or parsed JSON. The loaders share one path helper and one byte reader, so a file that cannot be
 * opened throws with its relative name.
 */
#include "testkit/vision_fixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testkit {

std::filesystem::path vision_fixture(std::string_view relative) {
  return std::filesystem::path(TESTKIT_VISION_FIXTURES) / relative;
}

std::vector<uint8_t> vision_fixture_bytes(std::string_view relative) {
  std::ifstream in(vision_fixture(relative), std::ios::binary);
  if (!in) throw std::runtime_error("vision fixture missing: " + std::string(relative));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> vision_fixture_floats(std::string_view relative) {
  const std::vector<uint8_t> bytes = vision_fixture_bytes(relative);
  std::vector<float> out(bytes.size() / 4);
  // Copies in host byte order; a tail shorter than four bytes is dropped, so 10 bytes give 2
  // floats.
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

const nlohmann::json& vision_manifest() {
  static const nlohmann::json manifest = [] {
    const std::vector<uint8_t> bytes = vision_fixture_bytes("manifest.json");
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  }();
  return manifest;
}

}  // namespace testkit
