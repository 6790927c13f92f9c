#include "quarry/setup/setup.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/proc_memory.h"
#include "common/read_file.h"
#include "llm_step.h"
#include "quarry/core/text.h"
#include "quarry/doctor/doctor.h"
#include "quarry/doctor/probes.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/scan.h"
#include "quarry/setup/dialogue.h"

namespace quarry::setup {
namespace {

void step_source(Dialogue& dialogue, Config& config) {
  std::ostream& out = dialogue.out();
  auto files = [&]() -> Result<size_t> {
    const auto root = TRY(expand_tilde(config.source.root));
    return TRY(scan_tree(root, config)).size();
  }();
  if (files.ok()) {
    out << "  ✓ readable — " << *files << " in-scope file(s) found\n\n";
  } else {
    out << "  ! could not scan yet: " << files.error().display()
        << "\n    (fix later; `quarry doctor` will guide you)\n\n";
  }
}

Result<void> step_exclusions(Dialogue& dialogue, Config& config) {
  std::ostream& out = dialogue.out();
  out << "Step 3/4 — Privacy boundary\n"
         "Excluded folders are never read and never enter the database\n"
         "(anything indexed becomes readable by every MCP-connected agent).\n";
  std::string current;
  for (const auto& glob : config.source.exclude_globs) current += (current.empty() ? "" : ", ") + glob;
  const std::string answer = TRY(dialogue.prompt(
      "exclude globs, comma-separated (e.g. Private/**, Divorce/**) — empty for none", current));
  config.source.exclude_globs = parse_exclusions(answer);
  out << "\n";
  return {};
}

Result<void> step_transcription(Dialogue& dialogue, Config& config, const SetupOptions& options) {
  std::ostream& out = dialogue.out();
  out << "Step 4/4 — Audio/video transcription (whisper.cpp, fully local)\n";
  const bool ffmpeg = doctor::ffmpeg_runs(options.ffmpeg);
  if (!ffmpeg) out << "  ! ffmpeg not found — needed to decode media (`sudo apt install ffmpeg`)\n";
  config.transcription.enabled =
      TRY(dialogue.ask_yes_no("Transcribe audio/video files? (first media file downloads ~1.6 GB model)",
                              config.transcription.enabled && ffmpeg));
  out << "\n";
  return {};
}

// Not a question: what semantic search will have to work with, so that a first scan without
// the network, or with a server that is down, surprises nobody.
void show_embeddings(std::ostream& out, const Config& config) {
  const doctor::Check check = doctor::embeddings_check(config);
  out << "Semantic search (embeddings, [embeddings] in config.toml)\n"
      << (check.status == doctor::CheckStatus::Ok ? "  ✓ " : "  ! ") << check.detail << "\n";
  if (check.fix) out << "    " << *check.fix << "\n";
  out << "\n";
}

// config.toml becomes config.toml.bak.
std::filesystem::path backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup.replace_extension("toml.bak");
  return backup;
}

// Both files may hold API keys and the bearer token: neither is ever readable by others, not
// even for a moment, and each is replaced whole.
Result<void> write_config(std::ostream& out, const std::filesystem::path& path, const Config& config) {
  constexpr common::AtomicWriteOptions kPrivate{0600};
  if (path.has_parent_path()) {
    // The data folder holds the index and the token as well: only its owner may enter it,
    // whichever command makes it first.
    std::error_code ec;
    const bool existed = std::filesystem::is_directory(path.parent_path(), ec);
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!ec && !existed)
      std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    if (ec)
      return common::fail(Error("could not create " + path.parent_path().string() + ": " + ec.message()));
  }
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const std::filesystem::path backup = backup_path(path);
    auto old = common::read_whole_file(path);
    if (!old.ok())
      return common::fail(Error(old.error().message()).context("could not back up " + path.string()));
    if (auto copied = common::write_file_atomic(backup, *old, kPrivate); !copied.ok())
      return common::fail(Error(copied.error().text(backup)).context("could not back up " + path.string()));
    out << "(previous config backed up to " << backup.string() << ")\n";
  }
  const std::string text = TRY(with_context(config.to_toml_pretty(), "could not serialize configuration"));
  if (auto written = common::write_file_atomic(path, text, kPrivate); !written.ok())
    return common::fail(Error(written.error().text(path)).context("could not write " + path.string()));
  out << "wrote " << path.string() << "\n";
  return {};
}

}  // namespace

SetupOptions default_options(FirstScan first_scan) {
  return SetupOptions{doctor::default_options().ffmpeg, common::physical_memory_bytes(),
                      std::move(first_scan)};
}

std::vector<std::string> parse_exclusions(std::string_view answer) {
  std::vector<std::string> globs;
  size_t start = 0;
  while (start <= answer.size()) {
    size_t comma = answer.find(',', start);
    if (comma == std::string_view::npos) comma = answer.size();
    const std::string_view piece = text::trim(answer.substr(start, comma - start));
    if (!piece.empty()) globs.emplace_back(piece);
    start = comma + 1;
  }
  return globs;
}

bool has_32_gb(std::optional<uint64_t> memory_bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return memory_bytes && *memory_bytes > 31 * kGiB;
}

std::string default_model(const std::vector<std::string>& ids, const std::string& current,
                          bool large_memory) {
  auto first = [&](auto&& pred) { return std::find_if(ids.begin(), ids.end(), pred); };
  if (!current.empty() && std::find(ids.begin(), ids.end(), current) != ids.end()) return current;
  if (large_memory) {
    if (auto it = first([](const std::string& id) { return id.find("gemma-4-12b") != std::string::npos; });
        it != ids.end())
      return *it;
  }
  if (auto it = first([](const std::string& id) { return id.find("embed") == std::string::npos; });
      it != ids.end())
    return *it;
  return current;
}

Result<void> run_setup(const LoadedConfig& loaded, std::istream& in, std::ostream& out,
                       const SetupOptions& options) {
  Dialogue dialogue(in, out);
  Config config = loaded.config;

  const std::string title = "quarry setup";
  out << title << "\n" << std::string(title.size(), '=') << "\n\n";
  out << "Step 1/4 — What to index\n";
  config.source.root = TRY(dialogue.prompt("Documents/source folder", config.source.root));
  step_source(dialogue, config);

  TRY_VOID(step_llm(dialogue, config, options.memory_bytes));
  TRY_VOID(step_exclusions(dialogue, config));
  TRY_VOID(step_transcription(dialogue, config, options));
  show_embeddings(out, config);
  TRY_VOID(write_config(out, loaded.path, config));

  out << "\nSetup complete. Next steps:\n"
         "  quarry scan --dry-run   # preview what will be indexed\n"
         "  quarry scan             # index, enrich, embed (first run downloads models)\n"
         "  quarry service install  # background daemon: index changes continuously\n"
         "  quarry connect          # MCP JSON to paste into any agent framework\n";
  if (!options.first_scan) return {};
  if (!TRY(dialogue.ask_yes_no("\nRun the first scan now?", false))) return {};
  return options.first_scan(config);
}

}  // namespace quarry::setup
