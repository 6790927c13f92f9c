// quarry watch benchmark: how long a new file takes to become searchable while `watch` runs,
// with the configured language model in three states: none listening, one that accepts
// connections and never answers, and one that answers its model list but never a chat
// request (enrichment then always has a request in flight when the file arrives). The watch
// runs as a user runs it (2 s debounce, debug-hash embedder) over a tree whose documents all
// wait for enrichment. Prints one line per state:
//
//   watch latency_ms_p50=… p95=… (model: …)
//
//   quarry_watch_bench [samples=20] [files=300]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "quarry/index/index_db.h"
#include "quarry/watch/watch.h"
#include "testkit/fake_http_server.h"
#include "testkit/hung_server.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool searchable(const fs::path& db_path, const std::string& word) {
  auto db = quarry::IndexDb::open_read_only(db_path);
  if (!db.ok()) return false;
  auto hits = db->search(word, 1);
  return hits.ok() && !hits->empty();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// One watch over a fresh tree with the model at `base_url`; the latencies of `samples` new
// files, each written a little while after the last one was found.
std::vector<double> measure(const std::string& base_url, int samples, int files) {
  testkit::TempDir dir("quarry-watch-bench");
  for (int i = 0; i < files; ++i)
    write_file(dir / "root" / ("topic" + std::to_string(i % 17)) / ("note" + std::to_string(i) + ".md"),
               "# Note " + std::to_string(i) + "\n\nGarden, invoice and harbour notes number " + std::to_string(i));
  quarry::Config config;
  config.source.root = (dir / "root").string();
  config.index.database_path = (dir / "data" / "index.sqlite").string();
  config.embeddings.provider = "debug-hash";
  config.llm.base_url = base_url;
  const fs::path db_path = dir / "data" / "index.sqlite";

  quarry::WatchLoop loop(config);
  auto running = std::async(std::launch::async, [&] { return loop.run(); });
  // The first pass has indexed the tree once every file is in; its enrichment may go on.
  for (;;) {
    auto db = quarry::IndexDb::open_read_only(db_path);
    if (db.ok() && db->count("files").value_or(0) == static_cast<uint64_t>(files)) break;
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    // Long enough for the pass after the last file to have reached its enrichment batch.
    std::this_thread::sleep_for(500ms);
    const std::string word = "zephyr" + std::to_string(i) + "quill";
    const auto start = Clock::now();
    write_file(dir / "root" / "new" / (word + ".md"), "A new note about " + word + ".");
    while (!searchable(db_path, word)) {
      if (Clock::now() - start > 60s) break;
      std::this_thread::sleep_for(10ms);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  loop.stop();
  if (auto result = running.get(); !result.ok())
    std::fprintf(stderr, "watch failed: %s\n", result.error().display().c_str());
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int files = argc > 2 ? std::max(0, std::atoi(argv[2])) : 300;
  common::set_min_log_level(common::LogLevel::Error);  // as quarry runs without -v, less the warnings

  testkit::HungServer hung;
  testkit::FakeHttpServer stuck;
  auto release = std::make_shared<std::atomic<bool>>(false);
  stuck.on("GET", "/v1/models", [](const testkit::FakeHttpServer::Request&) {
    return testkit::FakeHttpServer::Reply{200, R"({"object":"list","data":[]})"};
  });
  stuck.on("POST", "/v1/chat/completions", [release](const testkit::FakeHttpServer::Request&) {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return testkit::FakeHttpServer::Reply{503, "{}"};
  });

  struct Case {
    const char* model;
    std::string base_url;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:1/v1"},
      {"accepts connections, never answers", hung.base_url() + "/v1"},
      {"answers its model list, never a chat request", stuck.base_url() + "/v1"},
  };
  std::printf("quarry watch: %d files waiting for enrichment, %d new files per case, debounce 2s\n", files, samples);
  for (const auto& c : cases) {
    const auto latencies = measure(c.base_url, samples, files);
    std::printf("watch latency_ms_p50=%.0f p95=%.0f (model: %s)\n", percentile(latencies, 0.5),
                percentile(latencies, 0.95), c.model);
    std::fflush(stdout);
  }
  release->store(true);
  return 0;
}
