#pragma once
// `quarry doctor`: one verdict for each thing indexing and the MCP service depend on, with a
// remedy where one is known. No check changes the configuration; the index check may create
// the index, and the OCR-helper check may install the helper.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarry/config/config.h"

namespace quarry::doctor {

enum class CheckStatus : uint8_t { Ok, Warn, Fail };

struct Check {
  std::string name;
  CheckStatus status = CheckStatus::Ok;
  std::string detail;
  std::optional<std::string> fix;
};

struct DoctorOptions {
  // The ffmpeg program the transcription check runs.
  std::filesystem::path ffmpeg;
  // How long the language model may take over a one-token chat, loading included.
  std::chrono::milliseconds chat_probe_limit{20'000};
};

// The options of a normal run: ffmpeg where transcription finds it.
DoctorOptions default_options();

// "source root", "index", "ocr sidecar", "transcription", "embeddings", "llm endpoint", in
// that order; a check never stops the others.
std::vector<Check> run_checks(const Config& config, const DoctorOptions& options);

// The "embeddings" check alone (the setup wizard shows it too): whether the configured provider
// can give vectors now, and what it still needs.
Check embeddings_check(const Config& config);

// "[ok  ] name: detail", "[warn] …" or "[FAIL] …", each fix on an indented "↳" line below.
void print_checks(std::ostream& out, const std::vector<Check>& checks);

bool any_failed(const std::vector<Check>& checks);

}  // namespace quarry::doctor
