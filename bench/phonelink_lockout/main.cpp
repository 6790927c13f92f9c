// The paired phone connecting over TCP while strangers on many addresses hold every place they
// can: each stranger address keeps its connections open without a word and opens a new one the
// moment one is closed. The server runs as in the app, on a Qt event loop; the strangers and the
// phone are plain sockets on other threads. Source addresses must be local: IPv4 ones are taken
// from 127.0.0.2 on; IPv6 ones are PREFIX followed by 1, 2, ... in hex, which must be assigned
// (in a network namespace, say: ip -6 addr add fd36::1:1/128 dev lo, and so on). The phone
// connects from 127.0.0.1, once every 300 ms after the strangers have had a second to settle,
// and counts a try as through when "ready" arrives within 5 s of its connect; a try that fails
// is counted by the step it failed at (connect, challenge, ready).
//   phonelink_lockout_bench [--ipv4 N] [--ipv6 PREFIX N] [--per-address K] [--tries T]
// prints
//   phonelink lockout ipv4_strangers=… ipv6_strangers=… per_address=… phone_through=…/… phone_failed_at=…
//   stranger_connects=…

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/wire/line_framer.h"
#include "halyard/phonelink/wire/secure_channel.h"
#include "halyard/phonelink/wire/security.h"
#include "halyard/phonelink/wire/wire.h"
#include "testkit/halyard/pairing_home.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> addressOf(const std::string& host, uint16_t port) {
  Address out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return out;
}

// A socket bound to `from` and connecting (without waiting) to `to`; -1 when it cannot be made.
int connectFrom(const Address& from, const Address& to, bool block) {
  const int fd = ::socket(from.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from.storage), from.length) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Strangers that never speak and reopen what is closed, as fast as the server lets them.
class Strangers {
 public:
  Strangers(std::vector<std::pair<Address, Address>> places) : places_(std::move(places)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Strangers() {
    stop_ = true;
    thread_.join();
  }
  size_t connects() const { return connects_; }
  bool failedToBind() const { return failed_; }

 private:
  void run() {
    std::vector<int> fds(places_.size(), -1);
    std::vector<pollfd> polled;
    char buffer[4096];
    while (!stop_) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i] < 0) {
          fds[i] = connectFrom(places_[i].first, places_[i].second, false);
          if (fds[i] < 0) failed_ = true;
          else ++connects_;
        }
      polled.clear();
      for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        const ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // the challenge
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::vector<std::pair<Address, Address>> places_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connects_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// One line from a blocking socket before `deadline`; nothing when the stream ends or time is up.
std::optional<std::string> readLine(int fd, halyard::wire::LineFramer& framer, std::vector<std::string>& lines,
                                    Clock::time_point deadline) {
  char buffer[4096];
  while (lines.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd one{fd, POLLIN, 0};
    if (::poll(&one, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    for (auto& line : framer.feed(std::string_view(buffer, static_cast<size_t>(got)))) lines.emplace_back(line);
  }
  std::string line = std::move(lines.front());
  lines.erase(lines.begin());
  return line;
}

// The phone's whole handshake: challenge, authentication, "ready". Gives the step that failed,
// or nothing when the phone got through.
std::optional<std::string> phoneTry(const Address& from, const Address& to, const halyard::crypto::Key32& channelKey) {
  using namespace halyard;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  const int fd = connectFrom(from, to, true);
  if (fd < 0) return "connect";
  wire::LineFramer framer;
  std::vector<std::string> lines;
  std::optional<std::string> failed = "challenge";
  if (const auto challengeLine = readLine(fd, framer, lines, deadline)) {
    failed = "ready";
    const auto challenge = wire::Event::fromJson(*challengeLine);
    const std::string serverNonce = challenge && challenge->text ? *challenge->text : std::string();
    const std::string phoneNonce = common::hex_lower(crypto::sha256(serverNonce));
    const auto tag = wire::security::tag(channelKey, serverNonce, phoneNonce, "Bench iPhone");
    const std::string auth = wire::Auth{"auth", "Bench iPhone", phoneNonce, common::hex_lower(tag)}.toJson() + "\n";
    wire::SecureChannel session(wire::security::sessionKey(channelKey, serverNonce, phoneNonce),
                                wire::ChannelSide::phone);
    if (::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(auth.size()))
      if (const auto readyLine = readLine(fd, framer, lines, deadline)) {
        const auto plaintext = session.open(*readyLine);
        const auto ready = plaintext ? wire::Event::fromJson(*plaintext) : std::nullopt;
        if (ready && ready->kind == "ready") failed.reset();
      }
  }
  if (failed)
    std::fprintf(stderr, "failed at %s after %lld ms\n", failed->c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  ::close(fd);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halyard;
  size_t ipv4 = 48, ipv6 = 0, perAddress = 1, tries = 20;
  std::string ipv6Prefix;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ipv4" && i + 1 < argc) ipv4 = std::stoul(argv[++i]);
    else if (arg == "--ipv6" && i + 2 < argc) ipv6Prefix = argv[++i], ipv6 = std::stoul(argv[++i]);
    else if (arg == "--per-address" && i + 1 < argc) perAddress = std::max<size_t>(1, std::stoul(argv[++i]));
    else if (arg == "--tries" && i + 1 < argc) tries = std::stoul(argv[++i]);
    else {
      std::fprintf(stderr, "usage: phonelink_lockout_bench [--ipv4 N] [--ipv6 PREFIX N] [--per-address K] [--tries T]\n");
      return 2;
    }
  }

  int qtArgc = 1;
  char name[] = "phonelink_lockout_bench";
  char* qtArgv[] = {name, nullptr};
  QCoreApplication app(qtArgc, qtArgv);
  testkit::PairingHome home;
  const auto channelKey = home.pairNewPhone("Bench iPhone");
  PairingStore& store = home.store;
  EventBus& bus = home.bus;

  struct NoIndex final : IndexSource {
    IndexStatus fetch(const common::CancelFlag*) override { return {}; }
  } index;
  SystemClock clock;
  QtMainExecutor main;
  ThreadWorkers workers{2};
  PhoneLinkMonitor monitor{{store, bus, main, clock}};
  LiveTurns turns{{main, workers, monitor}};
  NoAdvertiser advertiser;
  AgentServer server{{store, index, turns, monitor, main, workers, advertiser}, {}, 0};
  server.start();
  if (!server.listening()) {
    std::fprintf(stderr, "the server did not listen\n");
    return 1;
  }
  const uint16_t port = server.port();

  std::vector<std::pair<Address, Address>> places;
  for (size_t i = 0; i < ipv4; ++i) {
    const std::string host = "127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    for (size_t k = 0; k < perAddress; ++k) places.push_back({*addressOf(host, 0), *addressOf("127.0.0.1", port)});
  }
  for (size_t i = 0; i < ipv6; ++i) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%zx", i + 1);
    const auto from = addressOf(ipv6Prefix + suffix, 0);
    if (!from) {
      std::fprintf(stderr, "not an IPv6 address: %s%s\n", ipv6Prefix.c_str(), suffix);
      return 2;
    }
    for (size_t k = 0; k < perAddress; ++k) places.push_back({*from, *addressOf("::1", port)});
  }

  std::atomic<size_t> through{0};
  std::map<std::string, size_t> failures;  // by the step that failed
  std::atomic<size_t> strangerConnects{0};
  std::atomic<bool> unbound{false};
  std::thread run([&] {
    {
      Strangers strangers(places);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (size_t t = 0; t < tries; ++t) {
        if (const auto failed = phoneTry(*addressOf("127.0.0.1", 0), *addressOf("127.0.0.1", port), channelKey))
          ++failures[*failed];
        else
          ++through;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      strangerConnects = strangers.connects();
      unbound = strangers.failedToBind();
    }
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  run.join();
  if (unbound) std::fprintf(stderr, "some stranger addresses could not be bound (not assigned here?)\n");
  std::string failed;
  for (const auto& [step, count] : failures) failed += (failed.empty() ? "" : ",") + step + ":" + std::to_string(count);
  std::printf("phonelink lockout ipv4_strangers=%zu ipv6_strangers=%zu per_address=%zu phone_through=%zu/%zu "
              "phone_failed_at=%s stranger_connects=%zu\n",
              ipv4, ipv6, perAddress, through.load(), tries, failed.empty() ? "none" : failed.c_str(),
              strangerConnects.load());
  std::fflush(stdout);
  std::filesystem::remove_all(home.dir.path());
  // Thousands of closed connections are still waiting to be released by posted calls; Qt's own
  // teardown would destroy those calls with its post-event list locked, and a socket's
  // deleteLater from inside them would wait on that lock for ever.
  std::_Exit(0);
}
