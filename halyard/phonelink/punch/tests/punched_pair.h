#pragma once
// Both ends of a punched stream over real loopback sockets, each on its own punch thread with a
// thread of its own standing for its main thread: this machine's side as the listener runs it
// (an open packet of a new session starts a stream under a fresh stream nonce and is answered,
// later packets go to their stream), and a test phone as the phone app is to work (an opener
// that repeats its stamped open until this side's answer brings the stream nonce, then the same
// transport under the stream's key). Used by the loopback tests and the punch benchmark.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halyard/phonelink/punch/punch_thread.h"
#include "halyard/phonelink/punch/punch_transport.h"

namespace halyard::punch_test {

// What one end of a stream delivered, gathered on its main thread.
class StreamEnd {
 public:
  // Sets the handlers; call on the stream's main thread or before it starts.
  void attach(WireTransport& transport);
  // Room for that many bytes, so that gathering them copies nothing twice.
  void reserve(size_t bytes);
  // Whether `count` bytes arrived before the bound (which only stops a broken test).
  bool waitForBytes(size_t count, std::chrono::seconds bound = std::chrono::seconds(120));
  bool waitForClose(std::chrono::seconds bound = std::chrono::seconds(60));
  std::string received() const;
  std::vector<std::optional<std::string>> closes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::vector<std::optional<std::string>> closes_;
};

class TestListener {
 public:
  // On `socket` when given (the benchmark measures its raw speed first), else a new one.
  TestListener(const crypto::Key32& key, Clock& clock, std::shared_ptr<UdpSocket> socket = nullptr);
  ~TestListener();

  uint16_t port() const { return socket_->localPort(); }
  // Called on this side's main thread with each new stream, already started.
  std::function<void(std::shared_ptr<PunchTransport>)> onStream;
  size_t rejected() const { return rejected_.load(); }
  size_t teardowns() const { return teardowns_.load(); }

 private:
  void handle(std::string_view bytes, const PeerEndpoint& sender);

  crypto::Key32 key_;
  crypto::HmacSha256 tagger_;  // the punch thread's
  Clock& clock_;
  std::unique_ptr<PunchThread> main_;
  std::unique_ptr<PunchThread> punch_;
  std::shared_ptr<UdpSocket> socket_;
  std::map<uint64_t, std::shared_ptr<PunchTransport>> sessions_;  // punch thread
  std::set<uint64_t> ended_;                                       // punch thread
  std::atomic<size_t> rejected_{0};
  std::atomic<size_t> teardowns_{0};
};

class TestPhone {
 public:
  static constexpr std::chrono::milliseconds kOpenRepeat{250};

  // `end`, when given, gets the stream's handlers before it starts.
  TestPhone(const crypto::Key32& key, Clock& clock, PeerEndpoint mac, uint64_t session, StreamEnd* end = nullptr,
            std::shared_ptr<UdpSocket> socket = nullptr);
  ~TestPhone();

  // The stream, once this side has answered the open (waits for that; throws after 60 s).
  PunchTransport& stream();
  bool opened() const { return opened_.load(); }

 private:
  void sendOpen();
  void handle(const std::string& bytes, const PeerEndpoint& sender);

  crypto::Key32 key_;
  crypto::HmacSha256 tagger_;  // the punch thread's
  Clock& clock_;
  PeerEndpoint mac_;
  uint64_t session_;
  StreamEnd* end_;
  std::unique_ptr<PunchThread> main_;
  std::unique_ptr<PunchThread> punch_;
  std::shared_ptr<UdpSocket> socket_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::shared_ptr<PunchTransport> stream_;  // set on the punch thread, under mutex_
  std::atomic<bool> opened_{false};
};

}  // namespace halyard::punch_test
