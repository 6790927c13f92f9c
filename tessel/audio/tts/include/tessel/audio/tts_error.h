#pragma once
// The error of the whole speech-synthesis side. Lower errors arrive as their display text:
// every tensor-runtime failure as Mlx.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/core/error.h"

namespace tessel::audio::tts {

struct TtsError {
  enum class Kind : uint8_t { ModelLoad, Mlx, UnknownVoice, Tokenizer, EmptyInput, TextTooLong };
  Kind kind = Kind::Mlx;
  std::string message;  // UnknownVoice: the requested voice; EmptyInput: unused
  std::vector<std::string> voices;  // UnknownVoice: the model's own voices

  TtsError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
  TtsError(const tessel::Error& error) : kind(Kind::Mlx), message(error.display()) {}  // NOLINT: conversion

  static TtsError model_load(std::string message) { return {Kind::ModelLoad, std::move(message)}; }
  static TtsError mlx(std::string message) { return {Kind::Mlx, std::move(message)}; }
  // The voice asked for and those the model has, which the message lists.
  static TtsError unknown_voice(std::string voice, std::vector<std::string> voices) {
    TtsError error{Kind::UnknownVoice, std::move(voice)};
    error.voices = std::move(voices);
    return error;
  }
  static TtsError tokenizer(std::string message) { return {Kind::Tokenizer, std::move(message)}; }
  static TtsError empty_input() { return {Kind::EmptyInput, {}}; }
  // The message says how many positions the text needs and the most that fit.
  static TtsError text_too_long(std::string message) { return {Kind::TextTooLong, std::move(message)}; }

  std::string display() const;
};

template <class T>
using TtsResult = common::Result<T, TtsError>;

}  // namespace tessel::audio::tts
