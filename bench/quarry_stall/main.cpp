// quarry against a language model that answers its model list but never finishes a chat: how
// long `quarry scan` takes past its indexing, and how fast `ping` is answered over HTTP while
// seventeen `ask` calls wait on that model. Prints:
//
//   scan indexing_s=… with_enrichment_s=… (files: …)
//   scan summary: …
//   ping during 17 stalled asks: p50_ms=… p95_ms=… max_ms=… (refused asks: …)
//
//   quarry_stall_bench [files=300] [pings=200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "quarry/cli/scan_command.h"
#include "quarry/mcp/http_transport.h"
#include "quarry/mcp/server.h"
#include "quarry/research/research.h"
#include "testkit/fake_http_server.h"
#include "testkit/raw_http.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The transport is given this token and post() sends it; the two must agree for the requests to be
// let in.
constexpr const char* kToken = "bench-token-0123456789-abcdefghij";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Rounds to the nearest rank, on a copy. With 200 values p95 gives 0.95 * 199 + 0.5 = 189.55, so
// index 189, and p = 1.0 gives index 199, the maximum. It needs at least one value.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// Lists one model; every chat request gets its status line and then nothing more.
void serve_stalling_model(testkit::FakeHttpServer& model) {
  model.on("GET", "/v1/models",
           [](const auto&) { return testkit::FakeHttpServer::Reply(200, R"({"data":[{"id":"stalled"}]})"); });
  model.on("POST", "/v1/chat/completions", [](const auto&) {
    testkit::FakeHttpServer::Reply stalled(200, "");
    stalled.chunks = {{"", std::chrono::milliseconds(0)}};
    stalled.holdOpen = true;
    return stalled;
  });
}

// Both scans get their settings here, so they differ only in their folder and in whether
// enrichment runs.
quarry::Config config_for(const testkit::TempDir& dir, const std::string& model_url) {
  quarry::Config config;
  config.source.root = (dir / "docs").string();
  config.index.database_path = (dir / "data" / "index.sqlite").string();
  config.embeddings.provider = "debug-hash";
  config.llm.base_url = model_url;
  return config;
}

// The number in each text keeps any two notes from having the same content.
void write_tree(const testkit::TempDir& dir, int files) {
  for (int i = 0; i < files; ++i)
    write_file(dir / "docs" / ("note" + std::to_string(i) + ".md"),
               "Garden note " + std::to_string(i) + ": the plan for the beds, the compost and the water butt.");
}

// Content-Length is the body's size in bytes, so the server knows where the request ends while the
// connection stays open.
std::string post(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 300;
  const int pings = argc > 2 ? std::atoi(argv[2]) : 200;
  common::set_min_log_level(common::LogLevel::Error);
  // Declared first and so destroyed last: the model stays up for both scans and for the asks.
  testkit::FakeHttpServer model;
  serve_stalling_model(model);
  const std::string model_url = model.base_url() + "/v1";

  // The same tree twice: once without enrichment (indexing alone), once as `quarry scan` runs.
  double indexing_s = 0, total_s = 0;
  std::string summary;
  {
    testkit::TempDir dir("quarry-stall-bench");
    write_tree(dir, files);
    quarry::cli::ScanCmd no_enrich;
    no_enrich.no_enrich = true;
    std::ostringstream out;
    const auto start = Clock::now();
    if (auto done = quarry::cli::run_scan(config_for(dir, model_url), no_enrich, out); !done.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", done.error().display().c_str());
      return 1;
    }
    indexing_s = seconds_since(start);
  }
  // A second tree with its own database makes this scan index everything again; on the first one
  // it would be a rescan with little to do.
  testkit::TempDir dir("quarry-stall-bench");
  write_tree(dir, files);
  const quarry::Config config = config_for(dir, model_url);
  {
    std::ostringstream out, note;
    const quarry::cli::EnrichPass pass = quarry::cli::scan_enrich_pass();
    // Wraps the normal pass so that its messages go to note instead of the stream run_scan hands
    // over, which leaves only the scan's own text in the summary. It holds pass and note by
    // reference, so both must live until run_scan returns.
    quarry::cli::EnrichPass noted = [&](quarry::IndexDb& db, const quarry::Config& c, std::ostream&) {
      return pass(db, c, note);
    };
    const auto start = Clock::now();
    if (auto done = quarry::cli::run_scan(config, quarry::cli::ScanCmd{}, out, noted); !done.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", done.error().display().c_str());
      return 1;
    }
    // This total includes the indexing, so the time enrichment adds is total_s less indexing_s.
    total_s = seconds_since(start);
    summary = out.str();
  }
  std::printf("scan indexing_s=%.2f with_enrichment_s=%.2f (files: %d)\n", indexing_s, total_s, files);
  std::printf("scan summary: %s", summary.c_str());

  auto index = quarry::IndexDb::open(config.index.database_path);
  if (!index.ok()) return 1;
  quarry::mcp::ToolServices services;
  // Handing client_gone on as the cancel check lets an ask waiting on the stalled model end once
  // its caller has hung up.
  services.ask = [](quarry::IndexDb& db, const quarry::Config& c, quarry::Embedder* embedder, std::string_view question,
                    const std::function<bool()>& client_gone) {
    quarry::research::AskLimits limits;
    limits.cancelled = client_gone;
    return quarry::research::ask(db, c, embedder, question, limits);
  };
  quarry::mcp::McpServer server(std::move(*index), config, std::move(services));
  quarry::mcp::HttpTransport transport(server, kToken);
  auto bound = transport.bind("127.0.0.1:0");
  if (!bound.ok()) return 1;
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));
  // run() holds its thread until the transport is stopped, so it gets one of its own. The thread
  // uses transport by reference and must be joined before main returns.
  std::thread serving([&] { (void)transport.run(); });
  while (!testkit::RawConnection(port).connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string ask = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask","arguments":{"question":"Where is the garden plan?"}}})");
  std::vector<std::unique_ptr<testkit::RawConnection>> askers;
  // The connections stay in the list so that they remain open, with their asks pending, while the
  // pings are timed.
  for (int i = 0; i < 17; ++i) {
    askers.push_back(std::make_unique<testkit::RawConnection>(port));
    askers.back()->send_all(ask);
  }
  int refused = 0;
  for (auto& asker : askers) {
    std::string raw;
    // An ask whose connection closes within 500 ms counts as refused, whatever the reply said. The
    // waits run one after another, so 17 stalled asks take about 8.5 seconds before the first
    // ping.
    if (asker->read_until_closed(raw, std::chrono::milliseconds(500))) ++refused;
  }
  std::vector<double> latencies;
  const std::string ping = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  for (int i = 0; i < pings; ++i) {
    const auto start = Clock::now();
    // Pings go out one at a time and apart from the askers' connections, so each figure covers one
    // whole exchange.
    auto reply = testkit::exchange(port, ping);
    const double ms = seconds_since(start) * 1000;
    // Any other status ends the run, since a quick refusal would otherwise pass for a fast answer.
    if (reply.status != 200) {
      std::printf("ping failed with status %d\n", reply.status);
      return 1;
    }
    latencies.push_back(ms);
  }
  std::printf("ping during 17 stalled asks: p50_ms=%.2f p95_ms=%.2f max_ms=%.2f (refused asks: %d)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0), refused);
  // Closing the askers first lets their asks see that the client is gone. Then the transport is
  // stopped, which lets run() return, and only then can the join finish.
  askers.clear();
  transport.stop();
  serving.join();
  return 0;
}
