/*
 * Holds the handlers in one list under a mutex and calls those whose name matches a post, in the
 * order they subscribed. Each entry has an id that is not reused, and a Subscription carries it to
 * take its own entry out again.
 */
#include "halyard/base/foundation/event_bus.h"

#include <algorithm>

namespace halyard {

EventBus::Subscription& EventBus::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Gives up the current entry first; overwriting the id would leave its handler subscribed with
    // no owner.
    reset();
    bus_ = std::move(other.bus_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EventBus::Subscription::reset() {
  // Once the bus is gone the lock yields null and there is nothing to undo.
  if (auto bus = bus_.lock()) (*bus)->unsubscribe(id_);
  bus_.reset();
  id_ = 0;
}

EventBus::EventBus() : self_(std::make_shared<EventBus*>(this)) {}
EventBus::~EventBus() = default;

EventBus::Subscription EventBus::subscribe(std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  const uint64_t id = nextId_++;
  entries_.push_back({id, std::move(name), std::make_shared<Handler>(std::move(handler))});
  return Subscription(self_, id);
}

void EventBus::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void EventBus::post(std::string_view name, const QVariantMap& userInfo) {
  // Handlers run outside the lock so that they may post, subscribe or unsubscribe themselves.
  std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.name == name) matching.emplace_back(entry.id, entry.handler);
  }
  // Checked again before each call: if the first handler unsubscribes the second, the second is
  // skipped. The shared pointer keeps a handler alive while it removes itself.
  for (const auto& [id, handler] : matching) {
    bool stillSubscribed = false;
    {
      std::lock_guard lock(mutex_);
      stillSubscribed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    }
    if (stillSubscribed) (*handler)(userInfo);
  }
}

}  // namespace halyard
