/*
 * Exercises the log's path from common::log to the sinks registered at that moment. LogCapture
 * records events for the lifetime of its scope, whichever thread logs them, and nested captures
 * both receive an event. The last test uses three threads to hold a sink in mid-call while another
 * thread destroys it.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using common::LogLevel;

TEST(Log, CaptureSeesEventsWithFieldsFromAnyThread) {
  common::LogCapture capture;
  common::log(LogLevel::Warn, "tessel_core::home", "home folder not writable", {{"path", "/x"}});
  // Joined before the events are read, so the worker's event is sure to be there as the second
  // one.
  std::thread([] { common::log(LogLevel::Debug, "t", "from worker"); }).join();

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "tessel_core::home");
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(*events[0].field("path"), "/x");
  EXPECT_EQ(events[0].field("missing"), nullptr);
  EXPECT_TRUE(capture.contains(LogLevel::Debug, "from worker"));
  EXPECT_FALSE(capture.contains(LogLevel::Error, "from worker"));
  EXPECT_EQ(common::format_log_line(events[0]), "WARN tessel_core::home: home folder not writable path=/x");
}

TEST(Log, CaptureEndsWithItsScope) {
  {
    common::LogCapture outer;
    {
      common::LogCapture inner;
      common::log(LogLevel::Info, "t", "both");
      EXPECT_EQ(inner.events().size(), 1u);
    }
    common::log(LogLevel::Info, "t", "outer only");
    EXPECT_EQ(outer.events().size(), 2u);
  }
}

// Events reach sinks outside the registry's lock: a sink that is going away must not return
// while another thread is still inside it, or what the sink refers to is used after it is gone.
TEST(Log, RemovingASinkWaitsForTheCallRunningIt) {
  // The sink's lambda refers to these flags, so they are declared before it and outlive it.
  std::atomic<bool> inside{false}, release{false}, call_done{false}, removed{false};
  auto sink = std::make_unique<common::ScopedLogSink>([&](const common::LogEvent& event) {
    if (event.target != "sink_test") return;
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    call_done = true;
  });
  std::thread logger([] { common::log(LogLevel::Info, "sink_test", "slow"); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread remover([&] {
    sink.reset();
    removed = true;
  });
  // Gives the remover time to get into reset. Had the sink's destructor returned early, removed
  // would be true by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "the sink went while a call was still running it";
  // Must come before the joins: the remover waits for the sink call, and that call waits for
  // release.
  release = true;
  remover.join();
  logger.join();
  EXPECT_TRUE(call_done);
  EXPECT_TRUE(removed);
}

}  // namespace
