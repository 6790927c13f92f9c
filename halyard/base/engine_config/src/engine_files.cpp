/*
 * Edits and reads the indexers' settings on top of EngineTOML. The two writers turn their values
 * into TOML text first and hand them over in a single set call, so the keys of one call change
 * together or not at all. The document root is found by a looser line scan of its own, which
 * ignores sections and needs no valid TOML.
 */
#include "halyard/base/engine_config/engine_files.h"

#include "common/read_file.h"
#include "common/utf8.h"
#include "halyard/base/engine_config/engine_toml.h"

namespace halyard {

bool writeLLMKeys(const std::filesystem::path& file, std::string_view baseURL, std::string_view model) {
  const std::string modelText = EngineTOML::basicString(model);
  return EngineTOML::set(file, "llm",
                         {{"base_url", EngineTOML::basicString(baseURL)}, {"model", modelText}, {"vision_model", modelText}});
}

std::string indexerDocumentRoot(const AppPaths& paths) {
  auto text = common::read_whole_file(paths.quarryConfig);
  if (!text.ok() || !common::is_valid_utf8(*text)) return std::string(kDefaultIndexerRoot);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may have no line feed; npos + 1 would wrap to 0 and start the scan over
    // without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const size_t eq = line.find('=');
    if (!line.starts_with("root") || eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    std::string root;
    if (value.starts_with('"') || value.starts_with('\'')) {
      // A quoted value is read as the TOML string it is, so escapes and a comment after it
      // do not end up in the path.
      const auto strings = EngineTOML::stringsIn(value);
      if (!strings.empty()) root = strings.front();
    } else {
      root = std::string(value);
    }
    // An empty value such as root = "" does not end the search; a later matching line can still
    // supply the root.
    if (!root.empty()) return root;
  }
  return std::string(kDefaultIndexerRoot);
}

bool excludeInstructionsFromIndex(const AppPaths& paths) {
  // An unreadable file also gives an empty list here, but set then refuses to write, so existing
  // globs are not lost.
  auto globs = EngineTOML::stringArray(paths.quarryConfig, "source", "exclude_globs");
  for (const auto& glob : globs)
    if (glob == kInstructionsFileName) return false;
  globs.emplace_back(kInstructionsFileName);
  return EngineTOML::set(paths.quarryConfig, "source", {{"exclude_globs", EngineTOML::arrayLiteral(globs)}});
}

}  // namespace halyard
