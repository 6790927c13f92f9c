#pragma once
// The per-format decoders behind decode_image; each checks the caps on the header it reads.

#include <span>
#include <string>

#include "common/result.h"
#include "tessel/models/image/decode.h"

namespace tessel::models::image::detail {

common::Result<DecodedImage, std::string> decode_png(std::span<const uint8_t> bytes);
common::Result<DecodedImage, std::string> decode_jpeg(std::span<const uint8_t> bytes);
// Nothing when width x height is within the caps, else the refusal.
std::string check_caps(uint64_t width, uint64_t height);

}  // namespace tessel::models::image::detail
