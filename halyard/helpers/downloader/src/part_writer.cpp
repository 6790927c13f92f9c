#include "part_writer.h"

#include <string_view>

#include "common/fd.h"

namespace halyard {
namespace {

// The page cache sizes the folios of a write by the write's length: a 1 MiB write asks the kernel
// for 1 MiB folios, and where free memory is fragmented (any busy machine) the kernel compacts
// memory on the writing thread to find them, which took up to half of the writer's time and made
// it, not the transfer, set the download's pace. 32 KiB folios are the largest the kernel takes
// from its free lists without compacting first; the extra calls cost far less.
constexpr size_t kSliceBytes = size_t{32} << 10;

bool writeInSlices(int fd, std::string_view piece) {
  for (size_t at = 0; at < piece.size(); at += kSliceBytes)
    if (!common::write_all(fd, piece.substr(at, kSliceBytes))) return false;
  return true;
}

}  // namespace

PartWriter::~PartWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PartWriter::submit(std::string piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || queue_.size() < kMaxWaiting; });
  if (failed_) return false;
  queue_.push_back(std::move(piece));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
  return true;
}

bool PartWriter::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
  return !failed_;
}

std::string PartWriter::takeBuffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

void PartWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    const bool ok = !failed_ && writeInSlices(fd_, piece);
    if (ok) written_(static_cast<int64_t>(piece.size()));
    lock.lock();
    writing_ = false;
    if (!ok) {
      failed_ = true;
      queue_.clear();  // nothing after a failed write may land in the file
    }
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

}  // namespace halyard
