// The chat history's two hot paths on a file on disk: saving a long conversation after a turn
// (every message rewritten in one transaction) and listing the history view's 200 rows.
//
//   save: a 100-message conversation, each message with 3 activity rows and 2 citations that
//         carry 20 KB thumbnails, saved again and again under the same id.
//   list: 200 rows out of 1,000 stored conversations.
//
// Prints the 95th percentile of each, in milliseconds.
//
//   conversation_history_bench [saves=60] [lists=200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halyard/chat/history/conversation_store.h"
#include "halyard/base/foundation/clock.h"
#include "testkit/temp_dir.h"

namespace {

using halyard::ChatMessage;

std::vector<ChatMessage> conversation() {
  std::vector<ChatMessage> messages;
  for (int i = 0; i < 100; ++i) {
    ChatMessage message(i % 2 == 0 ? ChatMessage::Role::user : ChatMessage::Role::assistant,
                        std::string(400, 'w'));
    for (int a = 0; a < 3; ++a)
      message.activity.push_back({halyard::Uuid::random(), "search_documents", R"({"query":"boiler"})",
                                  halyard::ToolActivity::State::done("5 results")});
    for (int c = 0; c < 2; ++c)
      message.citations.push_back({"Boiler manual.pdf", "house/boiler-" + std::to_string(c) + ".pdf",
                                   "/home/u/Documents/house/boiler.pdf", "page 4", std::string(20'000, 'j')});
    messages.push_back(std::move(message));
  }
  return messages;
}

template <class F>
double p95Millis(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[static_cast<size_t>(0.95 * static_cast<double>(times.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 60;
  const int lists = argc > 2 ? std::atoi(argv[2]) : 200;
  testkit::TempDir dir;
  halyard::SystemClock clock;
  auto store = halyard::ConversationStore::open(dir.path() / "conversations.sqlite", clock);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  const std::vector<ChatMessage> small{ChatMessage(ChatMessage::Role::user, "q"),
                                       ChatMessage(ChatMessage::Role::assistant, "a")};
  for (int i = 0; i < 1000; ++i) store->save("c" + std::to_string(i), "Title " + std::to_string(i), small);

  const auto messages = conversation();
  const double saveMs = p95Millis(saves, [&](int) { store->save("long", "Long conversation", messages); });
  size_t rows = 0;
  const double listMs = p95Millis(lists, [&](int) { rows += store->list(200).size(); });
  if (rows != static_cast<size_t>(lists) * 200) return 1;
  std::printf("history save_ms_p95=%.2f list_ms_p95=%.2f\n", saveMs, listMs);
  return 0;
}
