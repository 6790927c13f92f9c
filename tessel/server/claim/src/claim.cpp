#include "tessel/server/claim/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/log.h"

namespace tessel::server::claim {
namespace {

constexpr const char* kTarget = "tessel_server::claim";
// Creation races with a releasing owner (the file vanishes between two steps) are retried a
// few times before the claim gives up.
constexpr int kAttempts = 4;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the descriptor still names the file at `path` (not one removed or replaced since).
bool names_path(int fd, const std::filesystem::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && same_file(by_fd, by_path);
}

uint32_t holder_or_zero(const std::filesystem::path& path) {
  auto text = read_claim_text(path);
  return text.ok() ? parse_holder_pid(text.value()) : 0;
}

// Writes this process's id into the locked file and hands the claim out.
common::Result<MetalClaim, ClaimError> stamp(const std::filesystem::path& path, uint16_t port,
                                             common::UniqueFd fd, bool gpu_present) {
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return common::fail(ClaimError::io(port, last_error()));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return common::fail(ClaimError::io(port, last_error()));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::string text = std::to_string(pid);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return common::fail(
          ClaimError::io(port, n < 0 ? last_error() : std::make_error_code(std::errc::io_error)));
    done += static_cast<size_t>(n);
  }
  common::log(common::LogLevel::Info, kTarget,
              gpu_present ? "Metal claim acquired" : "claim acquired; no GPU here, the work runs on the CPU runtime",
              {common::LogField::number("port", port),
               common::LogField::number("pid", pid),
               {"path", path.string()},
               {"runs_on", gpu_present ? "gpu" : "cpu"}});
  return MetalClaim(path, std::move(fd));
}

}  // namespace

std::filesystem::path claim_path(uint16_t port) { return "/tmp/tessel." + std::to_string(port) + ".claim"; }

common::Result<std::string, std::error_code> read_claim_text(const std::filesystem::path& path) {
  // Non-blocking: a FIFO in the file's place must not stall the start.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return common::fail(last_error());
  std::string text;
  char buf[256];
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(last_error());
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string ClaimError::display() const {
  switch (kind_) {
    case Kind::HeldByOther:
      return "another tessel process (PID " + std::to_string(pid_) + ") holds the Metal claim for port " +
             std::to_string(port_);
    case Kind::Io:
      return "Metal claim file I/O error for port " + std::to_string(port_) + ": " + error_.message();
  }
  return {};
}

MetalClaim& MetalClaim::operator=(MetalClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void MetalClaim::release() {
  if (!fd_) return;
  // Someone may have deleted the file by hand and another process claimed the port afresh:
  // that file is not ours to remove.
  if (names_path(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

uint32_t parse_holder_pid(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

common::Result<uint32_t, ClaimError> read_holder_pid(const std::filesystem::path& path, uint16_t port) {
  auto text = read_claim_text(path);
  if (!text.ok()) return common::fail(ClaimError::io(port, text.error()));
  return parse_holder_pid(text.value());
}

common::Result<bool, std::error_code> holder_alive(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return common::fail(last_error());
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  if (errno == EWOULDBLOCK) return true;
  return common::fail(last_error());
}

common::Result<MetalClaim, ClaimError> try_claim(uint16_t port, bool gpu_present) {
  return try_claim_at(claim_path(port), port, gpu_present);
}

common::Result<MetalClaim, ClaimError> try_claim_at(const std::filesystem::path& path, uint16_t port,
                                                    bool gpu_present) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    common::UniqueFd created(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
    if (created) {
      if (::flock(created.get(), LOCK_EX | LOCK_NB) == 0) return stamp(path, port, std::move(created), gpu_present);
      if (errno != EWOULDBLOCK) return common::fail(ClaimError::io(port, last_error()));
      // Another claimant found the new, still empty file and took it over first; it is the
      // owner now, so the file stays.
      return common::fail(ClaimError::held_by_other(port, holder_or_zero(path)));
    }
    if (errno != EEXIST) return common::fail(ClaimError::io(port, last_error()));

    // The file exists (a symbolic link in its place fails here, with ELOOP).
    common::UniqueFd existing(::open(path.c_str(), kOpenFlags | O_NONBLOCK));
    if (!existing) {
      if (errno == ENOENT) continue;  // released meanwhile
      return common::fail(ClaimError::io(port, last_error()));
    }
    struct stat st {};
    if (::fstat(existing.get(), &st) != 0) return common::fail(ClaimError::io(port, last_error()));
    if (!S_ISREG(st.st_mode))
      return common::fail(ClaimError::io(port, std::make_error_code(std::errc::invalid_argument)));
    if (::flock(existing.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return common::fail(ClaimError::io(port, last_error()));
      return common::fail(ClaimError::held_by_other(port, holder_or_zero(path)));
    }
    // The lock is free, so no live process owns the file. It may have been removed by its
    // releasing owner between the open and the lock: then start over.
    if (!names_path(existing.get(), path)) continue;
    common::log(common::LogLevel::Warn, kTarget,
                gpu_present ? "reclaiming stale Metal claim left by a dead process (no Drop on SIGTERM/SIGKILL/crash)"
                            : "reclaiming stale claim left by a dead process (no Drop on SIGTERM/SIGKILL/crash)",
                {common::LogField::number("port", port),
                 common::LogField::number("stale_pid", holder_or_zero(path)),
                 {"path", path.string()}});
    return stamp(path, port, std::move(existing), gpu_present);
  }
  return common::fail(ClaimError::io(port, std::make_error_code(std::errc::resource_unavailable_try_again)));
}

}  // namespace tessel::server::claim
