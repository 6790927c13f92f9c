// Time to first token of each turn of a six-turn chat, `tessel serve` beside llama-server on the
// same published weights. Each turn sends the chat so far (the system prompt, every earlier
// question with the answer that server gave it, and a new question) as a streamed chat
// completion and times the first piece of the answer. The two servers take each turn in turn,
// so both see the same machine; both start afresh for every round (the first turn prefills the
// whole system prompt) and load their model before it. Figures are medians over the rounds.
//
//   chat_turns_bench --model DIR --gguf FILE [--tessel BIN] [--llama-server BIN] [--quarry BIN]
//                    [--threads 8] [--ctx 8192] [--rounds 3] [--turns 6] [--answer-tokens 64]
//                    [--request chat|halyard] [--no-llama] [--dir PATH] [--kv-ssd-cache-gb 0]
//
// --request chat (the default): Halyard's persona followed by the JSON schemas of eight tools in
// the system message (so both servers read the same prompt whatever their chat templates do with
// a tool list), greedy answers. --request halyard: the body Halyard's agent sends for the
// conversation, captured from the agent for every turn (persona, context block, the tool list of
// the built quarry on an empty index, sampling); only its answer length is bounded here.
// DIR is the folder tessel serves (e.g. the -affine4 form ./x fetch-model writes) and FILE the
// GGUF file of the same weights (bench/peer's peer_gguf writes one, q4_0 for 4 bits).
// --kv-ssd-cache-gb N attaches tessel's prompt cache disk tier, as Halyard starts its server
// (every round then starts on the blocks the rounds before it wrote).
//
// One line per server and turn, then the table and tessel's resident memory:
//   chat_turns server=tessel turn=2 prompt_tokens=3161 reused=3067 ttft_ms=412.0 runs=3
//   | turn | prompt tokens | tessel TTFT ms | llama-server TTFT ms |
//   chat_turns tessel_rss_mb first_turn=... last_turn=... ratio=... (round 1)
//   chat_turns tessel_peak_rss_mb first_turn=... last_turn=... ratio=... (round 1)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "halyard_request.h"
#include "testkit/child_process.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using chat_turns::Exchange;

const char* const kQuestions[] = {
    "When is the boiler due for its next service, and who did the last one?",
    "Draft a short note to the neighbours about the hedge trimming on Saturday.",
    "What should I plant along the south fence this spring?",
    "How much did we spend on heating oil last winter, roughly?",
    "Make a shopping list for a vegetable soup for six people.",
    "Remind me what the insurance renewal letter said about the excess.",
};

struct Options {
  fs::path tessel = TESSEL_BINARY, llama, quarry = QUARRY_BINARY, model, gguf, dir = "/tmp";
  int threads = 8, ctx = 8192, rounds = 3, turns = 6, answer_tokens = 64;
  std::string kv_ssd_cache_gb = "0";
  std::string request = "chat";
  bool with_llama = true;
};

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

// One streamed answer: when its first piece came, its text and the prompt's size as counted.
struct Answer {
  double ttft_ms = -1;
  std::string text;
  int64_t prompt_tokens = -1;
  std::string failure;
};

Answer stream_chat(int port, const json& body) {
  Answer out;
  std::string pending;
  const auto sent = Clock::now();
  const auto take = [&](const std::string& line) {
    if (!line.starts_with("data: ") || line == "data: [DONE]") return;
    const json event = json::parse(line.substr(6), nullptr, false);
    if (!event.is_object()) return;
    if (event.contains("usage") && event["usage"].is_object())
      out.prompt_tokens = event["usage"].value("prompt_tokens", out.prompt_tokens);
    if (!event.contains("choices") || !event["choices"].is_array() || event["choices"].empty()) return;
    const json& delta = event["choices"][0].value("delta", json::object());
    std::string piece;
    for (const char* key : {"content", "reasoning_content"})
      if (delta.contains(key) && delta[key].is_string()) piece += delta[key].get<std::string>();
    const bool call = delta.contains("tool_calls") && !delta["tool_calls"].empty();
    if ((!piece.empty() || call) && out.ttft_ms < 0)
      out.ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (delta.contains("content") && delta["content"].is_string()) out.text += delta["content"].get<std::string>();
  };
  common::http_client::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = 1800s;
  request.on_body = [&](std::string_view piece) {
    pending.append(piece);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      take(line);
    }
    return true;
  };
  auto answer = common::http_client::send(request);
  if (!answer.ok()) out.failure = answer.error().message;
  else if (answer->status() != 200) out.failure = "status " + std::to_string(answer->status());
  else if (out.ttft_ms < 0) out.failure = "no answer came";
  return out;
}

// A server under test: its process, port, the model name it answers to and its log.
struct Server {
  std::string name;
  std::unique_ptr<testkit::ChildProcess> process;
  int port = 0;
  std::string model;
  fs::path log;

  // The log lines written since `from` bytes, and where it now ends.
  std::string log_since(size_t& from) const {
    std::ifstream in(log, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = from < all.size() ? all.substr(from) : "";
    from = all.size();
    return out;
  }
};

bool answers_models(int port) {
  common::http_client::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  request.total_timeout = 5s;
  auto answer = common::http_client::send(request);
  return answer.ok() && answer->status() == 200;
}

// Started and its model loaded: a one-token answer to a prompt of its own.
Server start(const Options& o, bool tessel, const fs::path& dir) {
  Server s;
  s.name = tessel ? "tessel" : "llama";
  s.port = free_port();
  s.log = dir / (s.name + ".log");
  s.model = tessel ? o.model.filename().string() : "chat";
  const std::string port = std::to_string(s.port), threads = std::to_string(o.threads), ctx = std::to_string(o.ctx);
  if (tessel) {
    s.process = std::make_unique<testkit::ChildProcess>(
        o.tessel, std::vector<std::string>{"serve", "--model", o.model.string(), "--host", "127.0.0.1", "--port", port,
                                           "--max-ctx", ctx, "--kv-ssd-cache-gb", o.kv_ssd_cache_gb},
        std::vector<std::string>{"TESSEL_HOME=" + (dir / "tessel-home").string(), "TESSEL_CPU_THREADS=" + threads,
                                 "NO_COLOR=1"},
        s.log);
  } else {
    s.process = std::make_unique<testkit::ChildProcess>(
        o.llama, std::vector<std::string>{"-m", o.gguf.string(), "--host", "127.0.0.1", "--port", port, "-c", ctx,
                                          "-np", "1", "-t", threads, "--jinja"},
        std::vector<std::string>{}, s.log);
  }
  for (auto deadline = Clock::now() + 600s; !answers_models(s.port);) {
    if (s.process->exited() || Clock::now() > deadline)
      throw std::runtime_error(s.name + " did not start: " + s.process->log());
    std::this_thread::sleep_for(200ms);
  }
  for (auto deadline = Clock::now() + 600s;;) {
    const json warm = {{"model", s.model},
                       {"messages", json::array({{{"role", "user"}, {"content", "Say yes."}}})},
                       {"stream", true},
                       {"max_tokens", 1}};
    if (stream_chat(s.port, warm).failure.empty()) break;
    if (s.process->exited() || Clock::now() > deadline)
      throw std::runtime_error(s.name + " did not load its model: " + s.process->log());
    std::this_thread::sleep_for(1s);
  }
  return s;
}

// A /proc status figure of tessel's in MiB: "VmRSS:" (resident now) or "VmHWM:" (the peak so far).
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

// The tokens tessel's last lookup reused, from its INFO record.
int64_t reused_tokens(const std::string& log) {
  const size_t at = log.rfind("prompt cache lookup");
  if (at == std::string::npos) return -1;
  const size_t key = log.find("reused_len=", at);
  return key == std::string::npos ? -1 : std::stoll(log.substr(key + 11));
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Options parse(int argc, char** argv) {
  Options o;
  o.llama = fs::path(PEER_BIN) / "llama-server";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-llama") {
      o.with_llama = false;
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error("option " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--model") o.model = v;
    else if (a == "--gguf") o.gguf = v;
    else if (a == "--tessel") o.tessel = v;
    else if (a == "--llama-server") o.llama = v;
    else if (a == "--quarry") o.quarry = v;
    else if (a == "--threads") o.threads = std::stoi(v);
    else if (a == "--ctx") o.ctx = std::stoi(v);
    else if (a == "--rounds") o.rounds = std::max(1, std::stoi(v));
    else if (a == "--turns") o.turns = std::clamp(std::stoi(v), 1, static_cast<int>(std::size(kQuestions)));
    else if (a == "--answer-tokens") o.answer_tokens = std::max(1, std::stoi(v));
    else if (a == "--request") o.request = v;
    else if (a == "--dir") o.dir = v;
    else if (a == "--kv-ssd-cache-gb") o.kv_ssd_cache_gb = v;
    else throw std::runtime_error("unknown option " + a);
  }
  if (o.model.empty() || (o.with_llama && o.gguf.empty())) throw std::runtime_error("--model and --gguf are needed");
  if (o.request != "chat" && o.request != "halyard") throw std::runtime_error("--request is chat or halyard");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    testkit::TempDir dir("chat-turns");
    auto source = o.request == "halyard" ? chat_turns::halyard_agent(o.quarry) : chat_turns::plain_chat();
    // ttft[server][turn], one figure per round.
    std::map<std::string, std::vector<std::vector<double>>> ttft;
    std::vector<int64_t> prompt_tokens(o.turns, -1), reused(o.turns, -1);
    double rss_first = -1, rss_last = -1, peak_first = -1, peak_last = -1;
    for (int round = 0; round < o.rounds; ++round) {
      std::vector<Server> servers;
      servers.push_back(start(o, true, dir.path()));
      if (o.with_llama) servers.push_back(start(o, false, dir.path()));
      std::map<std::string, std::vector<Exchange>> chats;
      size_t tessel_log = 0;
      servers[0].log_since(tessel_log);
      for (int turn = 0; turn < o.turns; ++turn) {
        for (Server& s : servers) {
          std::vector<Exchange>& chat = chats[s.name];
          chat.push_back({kQuestions[turn], ""});
          json body = source->body(chat, o.answer_tokens);
          body["model"] = s.model;
          const Answer a = stream_chat(s.port, body);
          if (!a.failure.empty()) throw std::runtime_error(s.name + " turn " + std::to_string(turn + 1) + ": " + a.failure);
          chat.back().answer = a.text.empty() ? "(no text)" : a.text;
          auto& per_turn = ttft[s.name];
          per_turn.resize(o.turns);
          per_turn[turn].push_back(a.ttft_ms);
          if (s.name == "tessel") {
            prompt_tokens[turn] = a.prompt_tokens;
            const std::string lines = s.log_since(tessel_log);
            reused[turn] = reused_tokens(lines);
            if (std::getenv("CHAT_TURNS_LOG") != nullptr) std::fprintf(stderr, "%s", lines.c_str());
            if (round == 0 && turn == 0) {
              rss_first = status_mb(s.process->pid(), "VmRSS:");
              peak_first = status_mb(s.process->pid(), "VmHWM:");
            }
            if (round == 0 && turn + 1 == o.turns) {
              rss_last = status_mb(s.process->pid(), "VmRSS:");
              peak_last = status_mb(s.process->pid(), "VmHWM:");
            }
          }
          std::fprintf(stderr, "round %d turn %d %s: %.0f ms\n", round + 1, turn + 1, s.name.c_str(), a.ttft_ms);
        }
      }
    }
    for (const auto& [name, per_turn] : ttft)
      for (int t = 0; t < o.turns; ++t)
        std::printf("chat_turns server=%s request=%s turn=%d prompt_tokens=%lld reused=%lld ttft_ms=%.1f runs=%zu\n",
                    name.c_str(), o.request.c_str(), t + 1, static_cast<long long>(prompt_tokens[t]),
                    static_cast<long long>(name == "tessel" ? reused[t] : -1), median(per_turn[t]),
                    per_turn[t].size());
    std::printf("| turn | prompt tokens | tessel TTFT ms | llama-server TTFT ms |\n|---|---|---|---|\n");
    for (int t = 0; t < o.turns; ++t)
      std::printf("| %d | %lld | %.0f | %.0f |\n", t + 1, static_cast<long long>(prompt_tokens[t]),
                  median(ttft["tessel"][t]), o.with_llama ? median(ttft["llama"][t]) : -1.0);
    std::printf("chat_turns tessel_rss_mb first_turn=%.0f last_turn=%.0f ratio=%.2f (round 1)\n", rss_first, rss_last,
                rss_first > 0 ? rss_last / rss_first : -1.0);
    std::printf("chat_turns tessel_peak_rss_mb first_turn=%.0f last_turn=%.0f ratio=%.2f (round 1)\n", peak_first,
                peak_last, peak_first > 0 ? peak_last / peak_first : -1.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat_turns_bench: %s\n", e.what());
    return 1;
  }
}
