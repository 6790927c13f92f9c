// The chat window while an answer streams in and while it waits: a 16 KB Markdown answer
// (headings, paragraphs with inline styles, nested lists, code) arrives token by token through
// the chat store into the window, and each token is timed from the moment it is sent to the
// window repainted (fold, Markdown parse, layout, paint): frame_ms counts the main thread's
// CPU time over that span (what would delay the next frame), frame_wall_ms the wall time,
// which also holds the hop from the turn's reader thread and any wait for a busy machine. Then a new question waits for its first
// token for 10 s with the working line's sprite and shimmer running, and the process's CPU
// time over that wait is read from /proc/self/stat.
//
// Prints one line:
//   chat render tokens=N frame_ms_p95=… frame_ms_p95_end=… frame_wall_ms_p95=… idle_cpu_pct=…
// frame_ms_p95_end is over the last 10% of the tokens, when the answer is longest.
//
//   chat_render_bench [--screenshot FILE.png] [--idle-seconds S]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise (xvfb-run with
// QT_QPA_PLATFORM=xcb for a real window); --screenshot saves the window after the answer.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "halyard/chat/view/chat_view.h"
#include "halyard/chat/view/message_row.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "testkit/halyard/scripted_backend.h"
#include "testkit/temp_dir.h"

namespace {

using namespace halyard;

std::string answer16k() {
  std::string text;
  for (int section = 1; text.size() < 16 * 1024; ++section) {
    text += "## Part " + std::to_string(section) + ": the *harbour* records\n\n";
    text += "The ledger for **section " + std::to_string(section) +
            "** lists the arrivals by date, with `tide` tables and ~~old~~ corrected entries. "
            "See [the archive](https://example.org/archive) for the originals; each line "
            "keeps the writer's spacing and _emphasis_ as it was.\n\n";
    text += "1. Arrivals before noon\n2. Arrivals after noon\n   - with cargo\n   - without cargo\n";
    text += "- Departures, **in order**\n- Repairs and `dry dock` days\n\n";
    text += "```\nfor ship in ledger:\n    print(ship.name, ship.tide)\n```\n\n";
  }
  return text;
}

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += 4) out.push_back(text.substr(i, 4));
  return out;
}

double cpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The calling thread's CPU time in milliseconds: what the main thread spent, without the
// waits for the turn's reader thread or for a machine shared with other work.
double threadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * 0.95))];
}

void runFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QString screenshot;
  int idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--screenshot") screenshot = QString::fromLocal8Bit(argv[i + 1]);
    if (std::string(argv[i]) == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
  }

  testkit::TempDir dir;
  SystemClock clock;
  QtMainExecutor main;
  ThreadWorkers workers(2);
  auto history = ConversationStore::open(dir.path() / "conversations.sqlite", clock);
  auto backend = std::make_shared<testkit::ScriptedBackend>();
  backend->modelTitle = "Harbour records";
  ChatStore store(ChatStore::Services{main, workers, history ? &*history : nullptr,
                                      [] { return ModelState(model_state::Ready{}); }},
                  backend);
  ChatView view(ChatView::Services{.store = store, .main = main, .webSearchEnabled = [] { return true; }});
  view.resize(820, 900);
  view.show();
  runFor(100);
  if (!screenshot.isEmpty()) view.grab().save(QString(screenshot).replace(".png", "-empty.png"));

  store.setDraft("What do the harbour records say about arrivals?");
  store.send();
  backend->play({events::Thinking{"The user wants the arrivals. The ledger has them by date."}}, false);
  const Uuid search = Uuid::random();
  backend->play({events::ToolStarted{search, "icloud_search_documents", "{\"query\":\"harbour ledger\"}"},
                 events::ToolFinished{search, "4 documents"}},
                false);
  runFor(50);

  const std::vector<std::string> pieces = tokens(answer16k());
  std::vector<double> frames;
  std::vector<double> wallFrames;
  size_t expected = 0;
  QElapsedTimer timer;
  for (const std::string& piece : pieces) {
    expected += piece.size();
    timer.start();
    const double busyBefore = threadMilliseconds();
    backend->play({events::Token{piece}}, false);
    while (store.messages().back().text.size() < expected) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    QCoreApplication::sendPostedEvents();
    view.repaint();
    frames.push_back(threadMilliseconds() - busyBefore);
    wallFrames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  backend->play({events::Citations{{{"ledger.pdf", "Harbour/ledger.pdf", std::nullopt, std::string("12 pages"), std::nullopt},
                                    {"Archive", "https://example.org/archive", std::nullopt, std::string("example.org"),
                                     std::nullopt}}},
                 events::Done{}});
  while (store.isWorking()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  runFor(300);
  if (!screenshot.isEmpty()) {
    view.grab().save(screenshot);
    QScrollBar* bar = view.findChild<QScrollArea*>()->verticalScrollBar();
    const int bottom = bar->value();
    bar->setValue(0);
    view.grab().save(QString(screenshot).replace(".png", "-top.png"));
    bar->setValue(bottom);
  }
  if (qEnvironmentVariableIsSet("CHAT_RENDER_DEBUG")) {
    for (const auto& m : store.messages()) {
      if (MessageRow* row = view.row(m.id)) {
        std::fprintf(stderr, "row %d,%d %dx%d visible=%d\n", row->x(), row->y(), row->width(), row->height(), row->isVisible());
        QWidget* p = row->parentWidget();
        std::fprintf(stderr, "  parent %dx%d\n", p->width(), p->height());
      }
    }
  }

  // Waiting for the next answer: header sprite, working line sprite and shimmer all run.
  store.setDraft("And departures?");
  store.send();
  runFor(200);
  if (!screenshot.isEmpty()) view.grab().save(QString(screenshot).replace(".png", "-working.png"));
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  runFor(idleSeconds * 1000);
  const double idlePercent = 100.0 * (cpuSeconds() - cpuBefore) / (static_cast<double>(wall.elapsed()) / 1000.0);
  backend->play({events::Done{}});
  while (store.isWorking()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  const std::vector<double> end(frames.end() - static_cast<long>(frames.size() / 10), frames.end());
  std::printf("chat render tokens=%zu frame_ms_p95=%.2f frame_ms_p95_end=%.2f frame_wall_ms_p95=%.2f "
              "idle_cpu_pct=%.2f\n",
              frames.size(), percentile95(frames), percentile95(end), percentile95(wallFrames), idlePercent);
  return 0;
}
