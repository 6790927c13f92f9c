/*
 * Runs chat requests as turns that outlive the connection that asked. start() registers a turn and
 * posts run(), which makes a backend and asks on a worker whether it is available; refuse() or
 * streamEvents() follows. A worker reads the stream and posts each event back to the main
 * executor, where it is recorded and sent to the current sink, so a phone that reconnects can have
 * the missed events replayed. Turns are changed only on the main executor, and posted work reaches
 * this object through a weak copy of self_.
 */
#include "halyard/phonelink/server/live_turns.h"

#include <algorithm>

#include "common/base64.h"
#include "halyard/base/foundation/log.h"

namespace halyard {

// What is needed only while an answer is being made. The Turn stays behind for replay, while the
// backend is let go at the end.
struct LiveTurns::Run {
  std::shared_ptr<Turn> turn;
  std::shared_ptr<AgentBackend> backend;
  int64_t tokens = 0;
  std::optional<std::string> lastFailure;
};

// Replaces the earlier sink, which gets nothing more. With 5 events stored, `from` 3 sends those
// at 3 and 4, 9 is cut to 5 and sends none, and -1 sends all five.
void LiveTurns::Turn::attach(int64_t from, const std::shared_ptr<TurnSink>& newSink) {
  sink = newSink;
  const int64_t count = static_cast<int64_t>(events.size());
  for (int64_t i = std::clamp<int64_t>(from, 0, count); i < count; ++i) newSink->send(events[static_cast<size_t>(i)]);
}

void LiveTurns::Turn::record(wire::Event event) {
  // Stored before it is sent, so the event is there for a later resume even when no sink is left.
  events.push_back(std::move(event));
  if (const auto live = sink.lock()) live->send(events.back());
}

// self_ dies with this object, so tasks still queued find their weak pointer expired and do
// nothing.
LiveTurns::LiveTurns(Services services) : services_(services), self_(std::make_shared<LiveTurns*>(this)) {}

// Workers hold copies of this flag, and cancelling it ends their reading loops.
LiveTurns::~LiveTurns() { stop_.cancel(); }

std::shared_ptr<const LiveTurns::Turn> LiveTurns::find(const std::string& id) const {
  const auto it = turns_.find(id);
  return it == turns_.end() ? nullptr : it->second;
}

void LiveTurns::start(const std::string& id, const wire::Request& request, const BackendFactory& makeBackend,
                      const std::shared_ptr<TurnSink>& sink) {
  if (const auto it = turns_.find(id); it != turns_.end()) {
    // Another phone's turn is answered like one that does not exist. The same phone sending the id
    // again gets the events from the start, and no second run begins.
    if (it->second->owner != sink->owner()) {
      sink->send(wire::Event::unknown());
      return;
    }
    logInfo(LogCategory::server, "turn already running; attaching");
    it->second->attach(0, sink);
    return;
  }
  auto turn = std::make_shared<Turn>();
  turn->id = id;
  turn->owner = sink->owner();
  turns_.emplace(id, turn);
  order_.push_back(id);
  // The new turn is already in the list but not finished, so it cannot be the one dropped.
  prune();
  // Set before run() is posted, so the first event already has somewhere to go.
  turn->sink = sink;
  std::weak_ptr<LiveTurns*> weak = self_;
  services_.main.post([weak, turn, request, makeBackend] {
    if (const auto self = weak.lock()) (*self)->run(turn, request, makeBackend);
  });
}

bool LiveTurns::resume(const std::string& id, int64_t from, const std::shared_ptr<TurnSink>& sink) {
  const auto it = turns_.find(id);
  if (it == turns_.end() || it->second->owner != sink->owner()) return false;
  it->second->attach(from, sink);
  return true;
}

// Drops the oldest finished turns until kKept remain. If the oldest is still running, the next
// finished one goes instead; if none has finished, the list stays over the limit.
void LiveTurns::prune() {
  while (order_.size() > kKept) {
    const auto finished = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
      const auto it = turns_.find(id);
      return it != turns_.end() && it->second->isFinished;
    });
    if (finished == order_.end()) return;
    turns_.erase(*finished);
    order_.erase(finished);
  }
}

std::vector<ChatMessage> LiveTurns::messages(const wire::Request& request) {
  std::vector<ChatMessage> out;
  if (!request.history) return out;
  for (const wire::RequestTurn& turn : *request.history) {
    // Any role other than "user" counts as the assistant's.
    ChatMessage message(turn.role == "user" ? ChatMessage::Role::user : ChatMessage::Role::assistant, turn.text);
    for (const wire::Attachment& attachment : turn.attachments.value_or(std::vector<wire::Attachment>{})) {
      ChatAttachment converted;
      converted.name = attachment.name;
      // Undecodable bytes leave the picture without data; the question still goes through.
      if (attachment.data) converted.data = common::base64_decode(*attachment.data);
      message.attachments.push_back(std::move(converted));
    }
    out.push_back(std::move(message));
  }
  return out;
}

void LiveTurns::monitorCall(void (PhoneLinkMonitor::*call)()) {
  std::weak_ptr<LiveTurns*> weak = self_;
  services_.main.post([weak, call] {
    if (const auto self = weak.lock()) ((*self)->services_.monitor.*call)();
  });
}

void LiveTurns::run(const std::shared_ptr<Turn>& turn, const wire::Request& request,
                    const BackendFactory& makeBackend) {
  auto messages = LiveTurns::messages(request);
  // Each way a turn can end, here, in refuse() or in finish(), posts the matching endRequest.
  monitorCall(&PhoneLinkMonitor::requestBegan);
  auto run = std::make_shared<Run>();
  run->turn = turn;
  // A missing factory gives a successful result holding null, so both that and a failed factory
  // land in the branch below.
  auto backend = makeBackend ? makeBackend() : AgentResult<std::shared_ptr<AgentBackend>>(nullptr);
  if (!backend || !*backend) {
    const std::string reason = backend ? std::string("no agent backend") : backend.error().description();
    logError(LogCategory::server, "refusing request — backend unavailable: " + reason);
    turn->record(wire::Event::failed(reason));
    turn->record(wire::Event::done());
    monitorCall(&PhoneLinkMonitor::endRequest);
    turn->isFinished = true;
    return;
  }
  run->backend = *backend;
  run->backend->setAsker(Asker{request.place, true});
  std::weak_ptr<LiveTurns*> weak = self_;
  common::CancelFlag stop = stop_;
  runThen(
      services_.workers, services_.main,
      [backend = run->backend, stop](const common::CancelFlag&) { return backend->availability(stop); },
      [weak, run, messages = std::move(messages)](std::optional<std::string> reason) mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (reason)
          (*self)->refuse(run, *reason);
        else
          (*self)->streamEvents(run, std::move(messages));
      });
}

void LiveTurns::refuse(const std::shared_ptr<Run>& run, const std::string& reason) {
  logError(LogCategory::server, "refusing request — " + reason);
  run->turn->record(wire::Event::failed(reason));
  run->turn->record(wire::Event::done());
  monitorCall(&PhoneLinkMonitor::endRequest);
  run->turn->isFinished = true;
  run->backend.reset();
}

void LiveTurns::streamEvents(const std::shared_ptr<Run>& run, std::vector<ChatMessage> messages) {
  AgentEventStream stream = run->backend->stream(std::move(messages));
  std::weak_ptr<LiveTurns*> weak = self_;
  // Taken as a reference because the worker may outlive this object and must not touch services_
  // through it.
  MainExecutor& main = services_.main;
  common::CancelFlag stop = stop_;
  services_.workers.run([stream, weak, run, stop, &main](const common::CancelFlag&) {
    while (auto event = stream.next(&stop)) {
      main.post([weak, run, event = std::move(*event)] {
        if (const auto self = weak.lock()) (*self)->recordAgentEvent(run, event);
      });
    }
    // On shutdown finish() is not posted, as the object it would run on is going away.
    if (stop.cancelled()) {
      stream.stopListening();
      return;
    }
    // Relies on main running tasks in the order posted; otherwise the turn could count as
    // finished, and be pruned, before its last events were recorded.
    main.post([weak, run] {
      if (const auto self = weak.lock()) (*self)->finish(run);
    });
  });
}

void LiveTurns::recordAgentEvent(const std::shared_ptr<Run>& run, const AgentEvent& event) {
  // The counter rises only for tokens, so beginWriting is posted once, at the first.
  if (std::holds_alternative<events::Token>(event) && ++run->tokens == 1) monitorCall(&PhoneLinkMonitor::beginWriting);
  if (const auto* failed = std::get_if<events::Failed>(&event)) run->lastFailure = failed->text;
  run->turn->record(wire::Event::fromAgent(event));
}

void LiveTurns::finish(const std::shared_ptr<Run>& run) {
  logInfo(LogCategory::server, "answered: " + std::to_string(run->tokens) + " tokens" +
                                   (run->lastFailure ? ", failed: " + *run->lastFailure : std::string()));
  monitorCall(&PhoneLinkMonitor::endRequest);
  // Adds no event of its own, so the last thing recorded is whatever the stream gave last. From
  // now on prune() may drop the turn.
  run->turn->isFinished = true;
  run->backend.reset();
}

}  // namespace halyard
