/*
 * Holds an IPv4 or IPv6 address with its port in one buffer and converts it to and from text.
 * Numeric text goes through split_host_port and then inet_pton, while host names go to the system
 * resolver, which may give several addresses. The accessors choose the sockaddr layout by family()
 * and return 0, false or an empty string for other families.
 */
#include "common/http/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace common::http {

SocketAddress::SocketAddress(const sockaddr* addr, socklen_t len) {
  // Copies at most sizeof storage_ bytes, so a longer len is cut off instead of overrunning the
  // buffer.
  size_ = std::min<socklen_t>(len, sizeof storage_);
  std::memcpy(&storage_, addr, size_);
}

// Splits at the bracket or the last colon: "[::1]:80" has its ] at index 4, so the host is "::1"
// and the port text starts at index 6.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // An unbracketed "::1:80" splits here into "::1" and 80; parse() then refuses it, as the host
    // isn't a dotted quad.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or space and must use up the whole port text, so "80x" fails; 65536
  // parses but is refused here, and port 0 is accepted.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(value));
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  bool bracketed = text.starts_with("[");
  auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  // inet_pton accepts only the dotted-quad and the standard v6 forms: no names, no octal.
  if (bracketed) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(parts->second);
    if (inet_pton(AF_INET6, parts->first.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(parts->second);
  if (inet_pton(AF_INET, parts->first.c_str(), &in4.sin_addr) != 1) return std::nullopt;
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
}

Result<std::vector<SocketAddress>, std::string> SocketAddress::resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (auto* it = list; it != nullptr; it = it->ai_next) {
    // The constructor copies the bytes, so the list can be freed after the loop.
    if (it->ai_family == AF_INET || it->ai_family == AF_INET6) out.emplace_back(it->ai_addr, it->ai_addrlen);
  }
  freeaddrinfo(list);
  if (out.empty()) return fail(std::string("no IPv4 or IPv6 address"));
  return out;
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return 0;
}

bool SocketAddress::is_loopback() const {
  if (family() == AF_INET) {
    auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr);
    return (addr >> 24) == 127;
  }
  if (family() == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  return "";
}

}  // namespace common::http
