#pragma once
// The app's one watcher of the indexers: polls the index status source, publishes the latest
// status, and tells whether indexing is running now. Indexing counts as running for 45 s after
// quarry's document counts (indexed, chunks, embedded, file backlog) last changed between two
// refreshes; while it runs the monitor polls every busy interval, otherwise every idle interval
// (the app passes 3 s and 30 s); after a refresh that could not read the documents it polls
// again within a second, backing off to the idle interval. Each backlog (quarry's files, courier's attachments) gets a
// drain-time phrase once its history allows one.
//
// Lives on the main thread; the fetch runs on a worker. changed() fires after every completed
// refresh. Destroying the monitor stops its loop and drops a fetch in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "common/cancel_flag.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/library/index_status/backlog_eta.h"
#include "halyard/library/index_source/index_source.h"
#include "halyard/library/index_status/index_status.h"

namespace halyard {

class IndexMonitor final : public QObject {
  Q_OBJECT

 public:
  struct Services {
    IndexSource& source;
    Workers& workers;   // where fetches run
    MainExecutor& main;  // where results land and the pauses are timed
    Clock& clock;        // the dates of changes and backlog samples
  };

  static constexpr std::chrono::seconds kSettleWindow{45};
  // The pause after a refresh that could not read the documents; it doubles with each further
  // failure, up to the idle interval.
  static constexpr std::chrono::seconds kFirstRetry{1};

  IndexMonitor(Services services, Clock::Duration idleInterval, Clock::Duration busyInterval);
  ~IndexMonitor() override;
  IndexMonitor(const IndexMonitor&) = delete;
  IndexMonitor& operator=(const IndexMonitor&) = delete;

  // Starts polling: a refresh at once, then one after each pause. A second call does nothing.
  void start();
  // One refresh; `done` runs on the main thread once it has been published. While a refresh is
  // in flight this one is dropped and `done` runs at once: overlapping requests collapse.
  void refresh(std::function<void()> done = {});

  const IndexStatus& status() const { return status_; }
  bool isIndexing() const { return isIndexing_; }
  bool isRefreshing() const { return isRefreshing_; }
  const std::optional<Clock::WallTime>& lastUpdated() const { return lastUpdated_; }
  const std::optional<std::string>& documentsETA() const { return documentsETA_; }
  const std::optional<std::string>& attachmentsETA() const { return attachmentsETA_; }
  // Chunks still without an embedding while nothing changes (0 while indexing).
  int64_t stalledPending() const { return stalledPending_; }

  // The status pill: "Indexing…" (with the document estimate when there is one), "Nothing
  // indexed", or "12 documents · 200+ chats"; while the documents cannot be read and nothing is
  // known, "Starting the index…" before any read has worked and "Index unavailable" after.
  std::string summary() const;

 Q_SIGNALS:
  void changed();

 private:
  struct Counts {
    int64_t indexed = 0;
    int64_t chunks = 0;
    int64_t embedded = 0;
    int64_t backlog = -1;  // -1: not reported
    bool operator==(const Counts&) const = default;
  };

  void loopStep();
  void apply(IndexStatus status);

  Services services_;
  Clock::Duration idleInterval_;
  Clock::Duration busyInterval_;
  BacklogETA documentsDrain_;
  BacklogETA attachmentsDrain_;
  std::optional<Counts> previousCounts_;
  std::optional<Clock::WallTime> lastChange_;
  bool started_ = false;
  common::CancelFlag pause_;  // the loop's pending wake-up
  Clock::Duration retryPause_ = Clock::Duration::zero();  // after failed reads; zero after a good one
  common::CancelFlag fetch_;  // the fetch in flight

  IndexStatus status_;
  bool isIndexing_ = false;
  bool isRefreshing_ = false;
  std::optional<Clock::WallTime> lastUpdated_;
  std::optional<std::string> documentsETA_;
  std::optional<std::string> attachmentsETA_;
  int64_t stalledPending_ = 0;
};

}  // namespace halyard
