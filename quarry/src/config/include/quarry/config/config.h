#pragma once
// quarry's configuration: config.toml in the data folder, ten sections, every key optional.
// Commands read it once at start and pass the record on read-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarry/core/error.h"

namespace quarry {

struct SourceConfig {
  std::string root = "~/Documents";
  // Every kind of sound and video the extractor reads is indexed by default, not only the
  // commonest three.
  std::vector<std::string> include_extensions = {"pdf", "txt", "md",  "html", "csv", "png",  "jpg",  "jpeg",
                                                 "heic", "mp3", "mp4", "m4a",  "wav", "ogg",  "oga",  "opus",
                                                 "flac", "webm", "mov", "mkv"};
  std::vector<std::string> exclude_globs;
  uint64_t max_file_mb = 200;  // 0 means no limit
  bool operator==(const SourceConfig&) const = default;
};

struct LlmConfig {
  std::string base_url = "http://127.0.0.1:1234/v1";
  std::optional<std::string> api_key;
  std::string model;
  std::string vision_model;  // empty: `model` serves requests with page images too
  // Longest answer asked for. Small enough for a server with a 4,096-token context, which must
  // also hold the document text; a server that caps it lower refuses every larger request.
  uint32_t max_tokens = 1024;
  // Whether scan and watch ask the model to enrich documents (title, type, summary, facts, tags).
  bool enrich = true;
  bool operator==(const LlmConfig&) const = default;
};

struct EmbeddingsConfig {
  std::string provider = "embedded";  // checked when the embedder is built, not when read
  std::string model = "bge-small-en-v1.5";
  uint32_t batch_size = 32;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool operator==(const EmbeddingsConfig&) const = default;
};

struct TranscriptionConfig {
  bool enabled = true;
  std::string whisper_model = "large-v3-turbo";
  bool operator==(const TranscriptionConfig&) const = default;
};

struct WatchConfig {
  uint64_t debounce_ms = 2000;
  uint32_t full_scan_interval_minutes = 360;
  uint32_t max_files_per_pass = 200;
  bool operator==(const WatchConfig&) const = default;
};

// "~/.local/share/quarry/index.sqlite", or the same file under $XDG_DATA_HOME when that is set,
// so that the default index folder is quarry's data folder.
std::string default_database_path();

struct IndexConfig {
  std::string database_path = default_database_path();
  uint32_t chunk_target_tokens = 750;
  uint32_t chunk_overlap_tokens = 80;
  bool operator==(const IndexConfig&) const = default;
};

struct RetrievalConfig {
  uint32_t fts_candidates = 30;
  uint32_t vector_candidates = 30;
  uint32_t result_limit = 10;
  bool operator==(const RetrievalConfig&) const = default;
};

struct ResearchConfig {
  uint32_t max_iterations = 6;
  uint32_t max_context_chunks = 24;
  bool operator==(const ResearchConfig&) const = default;
};

struct ServiceConfig {
  std::optional<std::string> http_token;
  bool operator==(const ServiceConfig&) const = default;
};

struct PrivacyConfig {
  bool allow_remote_endpoints = false;
  bool operator==(const PrivacyConfig&) const = default;
};

// Where a configuration record was read from (or would be, when the file does not exist yet):
// the file a setting quarry changes by itself is recorded in. Not part of the record's value.
struct ConfigOrigin {
  std::filesystem::path file;  // empty for a record built in memory
  bool operator==(const ConfigOrigin&) const { return true; }
};

struct Config {
  SourceConfig source;
  LlmConfig llm;
  EmbeddingsConfig embeddings;
  TranscriptionConfig transcription;
  WatchConfig watch;
  IndexConfig index;
  RetrievalConfig retrieval;
  ResearchConfig research;
  ServiceConfig service;
  PrivacyConfig privacy;
  ConfigOrigin origin;

  bool operator==(const Config&) const = default;

  // A copy with the set secrets replaced by "<redacted>".
  Config redacted() const;
  // The parent folder of the expanded database path (the path itself when it has none).
  Result<std::filesystem::path> index_dir() const;
  // TOML text of the record: one line per key, every list on one line.
  Result<std::string> to_toml_pretty() const;
};

struct LoadedConfig {
  Config config;
  std::filesystem::path path;  // the file read, or the default location looked at
  bool existed = false;
};

namespace config {

// Reads config.toml: the given path (which must exist), else the default location in the data
// folder (a missing file there means all defaults).
Result<LoadedConfig> load(const std::optional<std::filesystem::path>& path);

// Parses TOML text into the record; errors carry the parser's positioned report.
Result<Config> parse(std::string_view text);

// Writes `[embeddings] model = "<model>"` into the config file, leaving every other line as it
// is (a missing file is created, mode 0600), unless the file names a model already (the user's
// choice, or what another quarry process recorded first), which is then left as it is. Gives the
// model the file names afterwards.
Result<std::string> record_embedding_model(const std::filesystem::path& file, std::string_view model);

}  // namespace config
}  // namespace quarry
