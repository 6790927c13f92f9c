#pragma once
// The committed image and vision-tower fixtures (testkit/data/vision, written by its
// make_vision_fixtures.py): small PNG and JPEG files, their expected decodings and resizes
// (manifest.json lists them), and tiny tower folders with an input image and the numpy
// reference output.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

std::filesystem::path vision_fixture(std::string_view relative);
// The file's bytes; throws when it cannot be read.
std::vector<uint8_t> vision_fixture_bytes(std::string_view relative);
// The file's little-endian f32 values.
std::vector<float> vision_fixture_floats(std::string_view relative);
const nlohmann::json& vision_manifest();

}  // namespace testkit
