#pragma once
// Reader of NumPy weight archives (weights.npz): a ZIP file whose members are .npy arrays,
// read from raw bytes (ZIP64 included). Only damage to the archive's directory is an error; a
// member that cannot be read or parsed is skipped with a warning.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "tessel/mlx/array.h"

namespace tessel::audio {

struct NpzError {
  enum class Kind : uint8_t { Io, Npy, Zip, Mlx, NoEndOfCentralDirectory };
  Kind kind = Kind::Zip;
  std::string key;      // Npy: the member the message is about
  std::string message;  // empty for NoEndOfCentralDirectory

  static NpzError io(std::string message) { return {Kind::Io, {}, std::move(message)}; }
  static NpzError npy(std::string_view key, std::string message) { return {Kind::Npy, std::string(key), std::move(message)}; }
  static NpzError zip(std::string message) { return {Kind::Zip, {}, std::move(message)}; }
  static NpzError mlx(std::string message) { return {Kind::Mlx, {}, std::move(message)}; }
  static NpzError no_end_of_central_directory() { return {Kind::NoEndOfCentralDirectory, {}, {}}; }

  std::string display() const;
};

template <class T>
using NpzResult = common::Result<T, NpzError>;

// Tensor name (the member's file name without its trailing ".npy" suffixes) to array; each
// array owns a copy of its data.
using WeightMap = std::unordered_map<std::string, mlx::Array>;

// Reads the whole file, then parses it.
NpzResult<WeightMap> load_npz(const std::filesystem::path& path);

// The archive's members as arrays; a later member replaces an earlier one of the same name.
NpzResult<WeightMap> parse_npz(std::span<const uint8_t> bytes);

// One .npy member as an array; `key` labels the errors.
NpzResult<mlx::Array> parse_npy_array(std::string_view key, std::span<const uint8_t> bytes);

}  // namespace tessel::audio
