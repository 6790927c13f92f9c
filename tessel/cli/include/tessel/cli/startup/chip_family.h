#pragma once
// The chip-family guess the "auto" kernel switches resolve on: which Apple GPU family the chip
// belongs to, judged from the CPU brand text of /proc/cpuinfo ("Apple M3 Max" gives 9). On
// chips it does not recognise, which includes every x86 machine, it is absent. It never fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::startup::chip_family {

// Longer brand texts are not looked at.
inline constexpr size_t kMaxBrandBytes = 128;

// Where the brand text comes from; nothing when it cannot be read.
using BrandSource = std::function<std::optional<std::string>()>;

// The brand of this machine: the first "model name" of /proc/cpuinfo.
std::optional<std::string> cpu_brand();

// The family of the brand the source gives (this machine's by default).
std::optional<uint8_t> apple_silicon_generation(const BrandSource& source = cpu_brand);

// The family from the brand bytes as the system reports them (NUL padding allowed).
std::optional<uint8_t> gpu_family_from_brand(std::string_view brand_bytes);

// The value of the first "model name" line of /proc/cpuinfo text.
std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo);

}  // namespace tessel::startup::chip_family
