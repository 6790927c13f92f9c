#include "halyard/library/index_monitor/index_monitor.h"

#include <algorithm>

namespace halyard {

IndexMonitor::IndexMonitor(Services services, Clock::Duration idleInterval, Clock::Duration busyInterval)
    : services_(services), idleInterval_(idleInterval), busyInterval_(busyInterval) {}

IndexMonitor::~IndexMonitor() {
  pause_.cancel();
  fetch_.cancel();
}

void IndexMonitor::start() {
  if (started_) return;
  started_ = true;
  loopStep();
}

void IndexMonitor::loopStep() {
  refresh([this] {
    // Chosen after the refresh, so the one that notices indexing already shortens the pause. A
    // refresh that could not read the documents (quarry is still starting, or has stopped) is
    // tried again soon, then less often, up to the idle pause.
    Clock::Duration pause = isIndexing_ ? busyInterval_ : idleInterval_;
    if (status_.documentsError) {
      retryPause_ = retryPause_ == Clock::Duration::zero() ? kFirstRetry : std::min(retryPause_ * 2, idleInterval_);
      pause = std::min(pause, retryPause_);
    } else {
      retryPause_ = Clock::Duration::zero();
    }
    pause_ = services_.main.postAfter(pause, [this] { loopStep(); });
  });
}

void IndexMonitor::refresh(std::function<void()> done) {
  if (isRefreshing_) {
    if (done) done();
    return;
  }
  isRefreshing_ = true;
  IndexSource& source = services_.source;
  fetch_ = runThen(
      services_.workers, services_.main, [&source](const common::CancelFlag& flag) { return source.fetch(&flag); },
      [this, done = std::move(done)](IndexStatus status) {
        apply(std::move(status));
        if (done) done();
      });
}

void IndexMonitor::apply(IndexStatus status) {
  const Clock::WallTime now = services_.clock.wallNow();
  const IndexStatus::Documents& documents = status.documents;
  // A failed read says nothing about the counts: it neither starts nor ends indexing.
  if (!status.documentsError) {
    const Counts counts{documents.indexed, documents.chunks, documents.embedded, documents.backlogFiles.value_or(-1)};
    if (previousCounts_ && *previousCounts_ != counts) lastChange_ = now;
    previousCounts_ = counts;
  }

  documentsETA_ = documentsDrain_.record(documents.backlogFiles, now);
  attachmentsETA_ = attachmentsDrain_.record(status.messages.attachments.remaining, now);
  isIndexing_ = lastChange_ && now - *lastChange_ < kSettleWindow;
  stalledPending_ = isIndexing_ ? 0 : std::max<int64_t>(0, documents.chunks - documents.embedded);
  status_ = std::move(status);
  lastUpdated_ = now;
  isRefreshing_ = false;
  Q_EMIT changed();
}

std::string IndexMonitor::summary() const {
  if (isIndexing_) return documentsETA_ ? "Indexing\u2026 " + *documentsETA_ : "Indexing\u2026";
  const int64_t documents = status_.documents.indexed;
  const IndexStatus::Messages& messages = status_.messages;
  if (documents == 0 && messages.chats == 0) {
    // Without a read of the documents, "nothing" would be a guess.
    if (status_.documentsError) return previousCounts_ ? "Index unavailable" : "Starting the index\u2026";
    return "Nothing indexed";
  }
  const std::string documentCount = std::to_string(documents) + (documents == 1 ? " document" : " documents");
  // No chat read (or no message engine at all): no count of chats that are not there.
  if (messages.chats == 0) return documentCount;
  return documentCount + " \u00B7 " + messages.chatsLabel() + (messages.chats == 1 ? " chat" : " chats");
}

}  // namespace halyard
