#pragma once
// The error of the whole speech-recognition side. Lower errors arrive as their display text:
// an archive error as WeightFile, every tensor-runtime failure as Mlx.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "tessel/audio/npz.h"
#include "tessel/core/error.h"

namespace tessel::audio {

struct WhisperError {
  enum class Kind : uint8_t { WeightFile, MissingWeight, Mlx, Config, Cancelled };
  Kind kind = Kind::Mlx;
  std::string message;  // MissingWeight: the tensor name

  WhisperError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
  WhisperError(const NpzError& error) : kind(Kind::WeightFile), message(error.display()) {}  // NOLINT: conversion
  WhisperError(const tessel::Error& error) : kind(Kind::Mlx), message(error.display()) {}   // NOLINT: conversion

  static WhisperError weight_file(std::string message) { return {Kind::WeightFile, std::move(message)}; }
  static WhisperError missing_weight(std::string name) { return {Kind::MissingWeight, std::move(name)}; }
  static WhisperError mlx(std::string message) { return {Kind::Mlx, std::move(message)}; }
  static WhisperError config(std::string message) { return {Kind::Config, std::move(message)}; }
  // The caller stopped the work (its client went away or its time ran out).
  static WhisperError cancelled() { return {Kind::Cancelled, {}}; }

  std::string display() const;
};

template <class T>
using WhisperResult = common::Result<T, WhisperError>;

}  // namespace tessel::audio
