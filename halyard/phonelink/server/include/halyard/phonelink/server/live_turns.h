#pragma once
// The phone's chat turns, kept apart from the streams that asked for them. A turn runs on this
// machine to its end whether or not its phone stays connected; every event it produced is kept,
// so a phone that reconnects resumes from the first event it has not seen. Replay and the
// switch to the new stream happen in one step on the main thread, and the runner records on the
// main thread too, so nothing is lost or repeated between the two.
//
// Each turn gets a fresh backend from the app's factory and sees only the phone's history;
// nothing of it is written to this machine's conversation history. Up to 16 finished turns are
// kept (running ones are never dropped).
//
// Main thread only; the backend's waits (availability, the next event) run on workers.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/tools/agent_types/agent_backend.h"
#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"
#include "halyard/phonelink/wire/wire.h"

namespace halyard {

// Where a turn writes its live events: a phone-link connection.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  virtual void send(const wire::Event& event) = 0;
  // The phone key the stream authenticated with: a turn is replayed only to its own phone, so a
  // phone paired later cannot read what the one before it asked.
  virtual std::string owner() const { return {}; }
};

// Makes the backend of one phone turn; the error's text goes to the phone.
using BackendFactory = std::function<AgentResult<std::shared_ptr<AgentBackend>>()>;

class LiveTurns {
 public:
  static constexpr size_t kKept = 16;

  struct Services {
    MainExecutor& main;
    Workers& workers;
    PhoneLinkMonitor& monitor;
  };

  struct Turn {
    std::string id;
    std::string owner;  // the phone key of the stream that started it
    std::vector<wire::Event> events;
    bool isFinished = false;
    std::weak_ptr<TurnSink> sink;

    // Replays the stored events from `from` (clamped to 0 and the count) to the new sink, which
    // from then on alone receives the live events.
    void attach(int64_t from, const std::shared_ptr<TurnSink>& newSink);
    void record(wire::Event event);
  };

  explicit LiveTurns(Services services);
  ~LiveTurns();
  LiveTurns(const LiveTurns&) = delete;
  LiveTurns& operator=(const LiveTurns&) = delete;

  // Starts the turn `id`, or attaches the sink to the known turn of that id from its first
  // event (the request is then ignored and nothing runs again); a known turn of another phone
  // answers "unknown".
  void start(const std::string& id, const wire::Request& request, const BackendFactory& makeBackend,
             const std::shared_ptr<TurnSink>& sink);
  // Attaches the sink to the known turn from `from`; false for an unknown turn or one of another
  // phone.
  bool resume(const std::string& id, int64_t from, const std::shared_ptr<TurnSink>& sink);

  std::shared_ptr<const Turn> find(const std::string& id) const;
  size_t count() const { return turns_.size(); }

  // The chat messages of the phone's history.
  static std::vector<ChatMessage> messages(const wire::Request& request);

 private:
  struct Run;
  void prune();
  void run(const std::shared_ptr<Turn>& turn, const wire::Request& request, const BackendFactory& makeBackend);
  void refuse(const std::shared_ptr<Run>& run, const std::string& reason);
  void streamEvents(const std::shared_ptr<Run>& run, std::vector<ChatMessage> messages);
  void recordAgentEvent(const std::shared_ptr<Run>& run, const AgentEvent& event);
  void finish(const std::shared_ptr<Run>& run);
  void monitorCall(void (PhoneLinkMonitor::*call)());

  Services services_;
  std::map<std::string, std::shared_ptr<Turn>> turns_;
  std::deque<std::string> order_;
  std::shared_ptr<LiveTurns*> self_;  // posted work holds it weakly
  common::CancelFlag stop_;                   // stops the backends' waits when the registry goes
};

}  // namespace halyard
