#pragma once
// `quarry setup`: a guided first configuration over standard input and output (the folder to
// index, the OpenAI-compatible language-model server with a live probe, the folders kept out,
// transcription), then config.toml written (an existing one backed up) and the first scan
// offered. Nothing is written before the end, so an interrupted run leaves the old file as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry::setup {

// Runs the scan command on the configuration just written.
using FirstScan = std::function<Result<void>(const Config& config)>;

struct SetupOptions {
  std::filesystem::path ffmpeg;          // the program probed for transcription
  std::optional<uint64_t> memory_bytes;  // installed memory; nothing when unknown
  FirstScan first_scan;                  // empty: the scan is not offered
};

// ffmpeg where transcription finds it and the memory /proc/meminfo reports.
SetupOptions default_options(FirstScan first_scan);

Result<void> run_setup(const LoadedConfig& loaded, std::istream& in, std::ostream& out,
                       const SetupOptions& options);

// Pieces of the dialogue's rules.

// The comma-separated answer as globs: each piece trimmed, empty pieces dropped.
std::vector<std::string> parse_exclusions(std::string_view answer);

// Whether the machine counts as having 32 GB: /proc/meminfo leaves out what the kernel and
// firmware keep, so a 32 GB machine reports a little less than 32 GiB.
bool has_32_gb(std::optional<uint64_t> memory_bytes);

// The model offered first: the current one when the server lists it; on a 32 GB machine the
// first listed gemma-4-12b; else the first that is not an embedding model; else the current one.
std::string default_model(const std::vector<std::string>& ids, const std::string& current, bool large_memory);

}  // namespace quarry::setup
