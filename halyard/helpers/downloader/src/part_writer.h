#pragma once
// Writes a body's pieces to its part file on a thread of its own, so that the disk write of one
// piece overlaps the transfer of the next; a piece goes to the file in slices of a few pages,
// which the kernel places without compacting memory first. A few pieces may wait, so that a
// write held up while the kernel catches up on its write-back does not stall the transfer at
// once; buffers are reused, so memory stays at that many pieces whatever the file's size.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halyard {

class PartWriter {
 public:
  // Called on the writer's thread after each piece is written whole, with its size.
  using Written = std::function<void(int64_t bytes)>;

  PartWriter(int fd, Written written) : fd_(fd), written_(std::move(written)) {}
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  static constexpr size_t kMaxWaiting = 8;

  // Queues the piece (waiting while kMaxWaiting are queued); false, with the piece dropped, once a
  // write has failed.
  bool submit(std::string piece);
  // Waits until every queued piece is written; false when any write failed.
  bool finish();
  // An empty buffer to fill next, with room kept from an earlier piece where there is one.
  std::string takeBuffer();

 private:
  void run();

  int fd_;
  Written written_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool writing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace halyard
