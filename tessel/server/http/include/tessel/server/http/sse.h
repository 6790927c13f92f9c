#pragma once
// Server-sent events: each event's data on "data:" lines, events separated by a blank line,
// written as they come (those already waiting in one write). The body polls its source with a
// short wait, so a client that leaves while no event is due is still noticed; the body then
// ends and drops its source (a channel's receiver: the producer's next send fails and the
// generation stops).

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "tessel/server/async/channel.h"
#include "tessel/server/http/route.h"

namespace tessel::server {

// "data: <line>\n" for each line of `data`, then "\n".
std::string sse_event(std::string_view data);
// The same after "event: <name>\n"; without that line when `name` is empty.
std::string sse_event(std::string_view name, std::string_view data);

class SseSource {
 public:
  struct Next {
    enum class Kind { Event, Idle, End };
    Next(Kind kind = Kind::End, std::string data = {}, std::string name = {})
        : kind(kind), data(std::move(data)), name(std::move(name)) {}
    Kind kind;
    std::string data;
    std::string name;  // the event's name; an unnamed event when empty
  };
  virtual ~SseSource() = default;
  // The next event's data, waiting at most until `until` (Idle when none came by then); End
  // when the stream is over.
  virtual Next next(async::TimePoint until) = 0;
};

// Events whose data the channel's senders provide; the stream ends when every sender is gone.
std::unique_ptr<SseSource> channel_source(async::Receiver<std::string> events);

inline constexpr std::chrono::milliseconds kSsePoll{200};
// Events already waiting are written together, up to about this many bytes.
inline constexpr size_t kSseBatchBytes = 16 * 1024;

// A 200 event-stream answer ("text/event-stream", "cache-control: no-cache") over the source.
HttpResponse sse_response(std::shared_ptr<SseSource> source, std::chrono::milliseconds poll = kSsePoll);

}  // namespace tessel::server
