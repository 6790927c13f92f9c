// Rendering of the record as TOML. Every key, lists included, takes exactly one line, because
// the desktop app edits this file line by line; every text is a basic string with escapes.

#include <cstdio>
#include <sstream>

#include "common/toml_string.h"
#include "quarry/config/config.h"

namespace quarry {
namespace {

// Collects the TOML text in call order. A key belongs to the section opened last, so section must
// be called before the keys it is to hold.
class Writer {
 public:
  void section(std::string_view name) {
    // Sections are separated by a blank line, with none before the first.
    if (!first_) out_ << "\n";
    first_ = false;
    out_ << "[" << name << "]\n";
  }
  void text(std::string_view key, std::string_view value) { out_ << key << " = " << common::toml_basic_string(value) << "\n"; }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    // TOML has no null, so an unset value is left out and reads back as unset. A set but empty one
    // is written as `key = ""` and reads back as set.
    if (value) text(key, *value);
  }
  void number(std::string_view key, uint64_t value) { out_ << key << " = " << value << "\n"; }
  void boolean(std::string_view key, bool value) { out_ << key << " = " << (value ? "true" : "false") << "\n"; }
  void list(std::string_view key, const std::vector<std::string>& values) {
    out_ << key << " = [";
    // The comma goes before each item but the first. An empty list gives `[]`, which on reading
    // replaces the default list instead of restoring it.
    for (size_t i = 0; i < values.size(); ++i) out_ << (i ? ", " : "") << common::toml_basic_string(values[i]);
    out_ << "]\n";
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  bool first_ = true;
};

}  // namespace

// Key names must match those in read_section, since parse refuses any it does not know. Secrets
// are written as they are, so text meant for display should come from redacted(). The origin is
// not written, as it is no part of the record's value.
Result<std::string> Config::to_toml_pretty() const {
  Writer w;
  w.section("source");
  w.text("root", source.root);
  w.list("include_extensions", source.include_extensions);
  w.list("exclude_globs", source.exclude_globs);
  w.number("max_file_mb", source.max_file_mb);
  w.section("llm");
  w.text("base_url", llm.base_url);
  w.optional_text("api_key", llm.api_key);
  w.text("model", llm.model);
  w.text("vision_model", llm.vision_model);
  w.number("max_tokens", llm.max_tokens);
  w.boolean("enrich", llm.enrich);
  w.section("embeddings");
  w.text("provider", embeddings.provider);
  w.text("model", embeddings.model);
  w.number("batch_size", embeddings.batch_size);
  w.optional_text("base_url", embeddings.base_url);
  w.optional_text("api_key", embeddings.api_key);
  w.section("transcription");
  w.boolean("enabled", transcription.enabled);
  w.text("whisper_model", transcription.whisper_model);
  w.section("watch");
  w.number("debounce_ms", watch.debounce_ms);
  w.number("full_scan_interval_minutes", watch.full_scan_interval_minutes);
  w.number("max_files_per_pass", watch.max_files_per_pass);
  w.section("index");
  w.text("database_path", index.database_path);
  w.number("chunk_target_tokens", index.chunk_target_tokens);
  w.number("chunk_overlap_tokens", index.chunk_overlap_tokens);
  w.section("retrieval");
  w.number("fts_candidates", retrieval.fts_candidates);
  w.number("vector_candidates", retrieval.vector_candidates);
  w.number("result_limit", retrieval.result_limit);
  w.section("research");
  w.number("max_iterations", research.max_iterations);
  w.number("max_context_chunks", research.max_context_chunks);
  w.section("service");
  // Without a token the [service] header stands alone, which parse reads as an empty section.
  w.optional_text("http_token", service.http_token);
  w.section("privacy");
  w.boolean("allow_remote_endpoints", privacy.allow_remote_endpoints);
  return w.str();
}

}  // namespace quarry
