#pragma once
// Socket addresses of listeners: IP literals with a port, parsed without name resolution, or
// resolved from a host name where a program accepts names.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::http {

class SocketAddress {
 public:
  SocketAddress() = default;
  // From a system address of family AF_INET or AF_INET6.
  SocketAddress(const sockaddr* addr, socklen_t len);

  // "a.b.c.d:port" or "[v6]:port"; nullopt for anything else (names, a v6 address without
  // brackets, a port above 65535).
  static std::optional<SocketAddress> parse(std::string_view text);
  // The addresses a host name (or literal) and port stand for, as the resolver lists them.
  static Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, uint16_t port);

  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_size() const { return size_; }
  // True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
  bool is_loopback() const;
  // "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// The message the address parser gives for text that is no socket address.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

// Splits "host:port" or "[v6]:port" into its host (brackets removed) and port; nullopt when
// there is no port or it is not a number up to 65535.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text);

}  // namespace common::http
