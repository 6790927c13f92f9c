#pragma once
// The GPU claim of a port: one process at a time owns "/tmp/tessel.<port>.claim", holding an
// exclusive flock on it for as long as it runs and keeping its process id in it. A second
// process asking for the same port is refused with the owner's id; a file whose lock nobody
// holds is stale (its owner died, or it never held a process id) and is taken over in place.
//
// Only the lock decides liveness: the process id in the file is for people and messages.
// The file is opened without following symbolic links, and it is removed only by the process
// that holds its lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fd.h"
#include "common/result.h"

namespace tessel::server::claim {

// "/tmp/tessel.<port>.claim".
std::filesystem::path claim_path(uint16_t port);

class ClaimError {
 public:
  enum class Kind : uint8_t { HeldByOther, Io };

  static ClaimError held_by_other(uint16_t port, uint32_t pid) { return {Kind::HeldByOther, port, pid, {}}; }
  static ClaimError io(uint16_t port, std::error_code error) { return {Kind::Io, port, 0, error}; }

  Kind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  uint32_t pid() const { return pid_; }  // HeldByOther: the holder's id, 0 when the file names none
  std::error_code error() const { return error_; }

  // "another tessel process (PID {}) holds the Metal claim for port {}" or
  // "Metal claim file I/O error for port {}: {}".
  std::string display() const;

 private:
  ClaimError(Kind kind, uint16_t port, uint32_t pid, std::error_code error)
      : kind_(kind), port_(port), pid_(pid), error_(error) {}
  Kind kind_;
  uint16_t port_;
  uint32_t pid_;
  std::error_code error_;
};

// The held claim. Dropping it removes the file (when it is still the file this process
// locked) and closes the descriptor, which releases the lock.
class MetalClaim {
 public:
  MetalClaim(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  MetalClaim(MetalClaim&&) noexcept = default;
  MetalClaim& operator=(MetalClaim&& other) noexcept;
  MetalClaim(const MetalClaim&) = delete;
  MetalClaim& operator=(const MetalClaim&) = delete;
  ~MetalClaim() { release(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void release();
  std::filesystem::path path_;
  common::UniqueFd fd_;
};

// Takes the claim of the port (its file under /tmp), or of the file at `path` for `port`.
// `gpu_present` says what the claim guards, for its log lines: the Metal device, or on a runtime
// without one the CPU runtime the work runs on.
common::Result<MetalClaim, ClaimError> try_claim(uint16_t port, bool gpu_present = true);
common::Result<MetalClaim, ClaimError> try_claim_at(const std::filesystem::path& path, uint16_t port,
                                                    bool gpu_present = true);

// The process id a claim file's text names: decimal digits (an optional leading "+") within
// 1..2^31-1 after trimming white space; 0 for anything else.
uint32_t parse_holder_pid(std::string_view text);

// The text of a claim file (its first 4 KiB), read without following a symbolic link and
// without waiting on a FIFO put in the file's place.
common::Result<std::string, std::error_code> read_claim_text(const std::filesystem::path& path);

// Reads the file and parses it as above; Io when it cannot be read.
common::Result<uint32_t, ClaimError> read_holder_pid(const std::filesystem::path& path, uint16_t port);

// Whether a live process holds the lock of the claim file at `path` (the rule the claim itself
// goes by). The error of opening the file when that fails (no such file included).
common::Result<bool, std::error_code> holder_alive(const std::filesystem::path& path);

}  // namespace tessel::server::claim
