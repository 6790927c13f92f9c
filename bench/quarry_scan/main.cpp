// quarry scan benchmark: a generated tree of small Markdown files, indexed with the
// debug-hash embedder. Prints files/s and MB/s for the first scan (walk, extract, hash,
// chunk, store, embed) and for a rescan in which nothing changed (walk and compare only).
//
//   quarry_scan_bench [files=10000] [folder=<fresh temp folder>]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/log.h"
#include "quarry/cli/scan_command.h"
#include "quarry/scan/scan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the total bytes written.
uint64_t make_tree(const fs::path& root, int files) {
  // The fixed seed gives the same texts for the same file count, so runs can be compared.
  std::mt19937 rng(7);
  static const char* kWords[] = {"garden",   "invoice", "harbour", "meeting", "recipe",    "tax",
                                 "school",   "doctor",  "travel",  "budget",  "insurance", "lease",
                                 "plumbing", "photo",   "letter",  "report"};
  // The word range is inclusive and must match the 16 entries of kWords; a longer or shorter list
  // needs a new upper bound.
  std::uniform_int_distribution<int> word(0, 15), length(60, 220);
  uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    // 20 and 37 share no factor, so year and topic pairs repeat only after 740 files. 10000 files
    // therefore fill 740 folders with 13 or 14 notes each.
    fs::path dir = root / ("year" + std::to_string(2000 + i % 20)) / ("topic" + std::to_string(i % 37));
    fs::create_directories(dir);
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    // The count runs down, and a paragraph ends wherever it is a multiple of 12: a 60-word note
    // breaks at 60, 48, 36, 24 and 12, the first right after its first word.
    for (int w = length(rng); w > 0; --w)
      text += std::string(kWords[word(rng)]) + (w % 12 == 0 ? ".\n\n" : " ");
    // Binary mode keeps the size on disk equal to text.size(), which the total adds up. The
    // temporary stream closes at the end of the statement.
    std::ofstream(dir / ("note" + std::to_string(i) + ".md"), std::ios::binary) << text;
    bytes += text.size();
  }
  return bytes;
}

// Rates are worked out from the generated tree's file count and size, not from what a scan says it
// handled. A megabyte is 1e6 bytes here.
void report(const char* name, double secs, int files, uint64_t bytes, const std::string& summary) {
  std::printf("%-18s %8.2f s %10.0f files/s %8.2f MB/s   %s\n", name, secs, files / secs, bytes / 1e6 / secs,
              summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path base = argc > 2 ? fs::path(argv[2])
                           : fs::temp_directory_path() / ("quarry-scan-bench-" + std::to_string(::getpid()));
  // A folder given as the second argument is deleted here with all its contents, and again at the
  // end, so it must hold nothing worth keeping.
  fs::remove_all(base);
  const fs::path root = base / "docs";
  const uint64_t bytes = make_tree(root, files);
  common::set_min_log_level(common::LogLevel::Warn);  // as quarry runs without -v

  quarry::Config config;
  config.source.root = root.string();
  // The database lies beside the docs folder, not in it, so the scan does not walk its own index.
  config.index.database_path = (base / "index" / "index.sqlite").string();
  config.embeddings.provider = "debug-hash";
  quarry::cli::ScanCmd scan;
  scan.no_enrich = true;

  std::printf("quarry scan: %d Markdown files, %.2f MB, debug-hash embedder\n", files, bytes / 1e6);
  auto walk_start = Clock::now();
  auto walked = quarry::scan_tree(root, config);
  if (!walked.ok()) {
    std::fprintf(stderr, "walk failed: %s\n", walked.error().display().c_str());
    return 1;
  }
  report("walk only", seconds_since(walk_start), files, bytes,
         std::to_string(walked->size()) + " files seen");

  // The order matters: both passes share one configuration and database, and the second has
  // nothing to do only because the first filled the index.
  for (const char* name : {"first scan", "no-change rescan"}) {
    std::ostringstream out;
    auto start = Clock::now();
    auto result = quarry::cli::run_scan(config, scan, out);
    const double secs = seconds_since(start);
    if (!result.ok()) {
      std::fprintf(stderr, "%s failed: %s\n", name, result.error().display().c_str());
      return 1;
    }
    std::string summary = out.str();
    // The scan's closing newline is dropped because report adds its own after the summary.
    if (!summary.empty() && summary.back() == '\n') summary.pop_back();
    report(name, secs, files, bytes, summary);
  }
  fs::remove_all(base);
  return 0;
}
