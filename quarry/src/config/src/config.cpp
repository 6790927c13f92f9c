/*
 * Locates config.toml, reads it as UTF-8 text and hands it to parse, then notes in the record
 * which file it came from. Failures gain context on the way up, so the caller sees the file as
 * well as the cause. The record's own helpers, for the default database path, redaction and the
 * index folder, sit beside the loading code.
 */
#include "quarry/config/config.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/read_file.h"
#include "common/utf8.h"
#include "quarry/core/os_error.h"
#include "quarry/paths/paths.h"

namespace quarry {
namespace {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto failure = [&](std::string cause) {
    return common::fail(Error(std::move(cause)).context("could not read config file " + path.string()));
  };
  auto text = common::read_whole_file(path);
  if (!text) return failure(os_error_text(text.error().value()));
  if (!common::is_valid_utf8(*text)) return failure("stream did not contain valid UTF-8");
  return std::move(text).value();
}

}  // namespace

std::string default_database_path() {
  // Only an absolute path counts. An empty or relative value falls through to the tilde form,
  // which the record keeps unexpanded; index_dir expands it.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return (std::filesystem::path(xdg) / "quarry" / "index.sqlite").string();
  }
  return "~/.local/share/quarry/index.sqlite";
}

Config Config::redacted() const {
  Config copy = *this;
  // An unset secret stays unset, so a redacted copy still shows which ones are configured.
  if (copy.llm.api_key) copy.llm.api_key = "<redacted>";
  if (copy.embeddings.api_key) copy.embeddings.api_key = "<redacted>";
  if (copy.service.http_token) copy.service.http_token = "<redacted>";
  return copy;
}

Result<std::filesystem::path> Config::index_dir() const {
  auto db = TRY(expand_tilde(index.database_path));
  // Only a root (or empty) path has no parent; a bare file name's parent is the empty path.
  if (db.empty() || db == db.root_path()) return db;
  return db.parent_path();
}

namespace config {

Result<LoadedConfig> load(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file;
  if (path) {
    file = *path;
  } else {
    file = TRY(app_support_dir()) / "config.toml";
    struct stat st{};
    // Only the default location may be absent. An explicit path skips this check, so a missing
    // file there fails in read_text_file.
    if (::stat(file.c_str(), &st) != 0) {
      Config defaults;
      defaults.origin.file = file;
      return LoadedConfig{std::move(defaults), file, false};
    }
  }
  auto text = TRY(read_text_file(file));
  auto parsed = parse(text);
  if (!parsed.ok()) {
    return common::fail(std::move(parsed)
                            .error()
                            .context("config file is not valid TOML for quarry")
                            .context("in config file " + file.string()));
  }
  parsed->origin.file = file;
  return LoadedConfig{std::move(*parsed), file, true};
}

}  // namespace config
}  // namespace quarry
