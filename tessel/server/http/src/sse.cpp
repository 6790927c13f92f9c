/*
 * Frames text as server-sent events and streams them from a source to a client. The body asks the
 * source for the next event, waiting up to the poll interval, then gathers what is ready into a
 * single write. An idle wait is used to check that the client is still there. The stream stops
 * when the source ends, a write fails or the client has left.
 */
#include "tessel/server/http/sse.h"

namespace tessel::server {
namespace {

class ChannelSource final : public SseSource {
 public:
  explicit ChannelSource(async::Receiver<std::string> events) : events_(std::move(events)) {}
  Next next(async::TimePoint until) override {
    auto got = events_.receive(async::Wait::until(until));
    switch (got.status) {
      // The event name is left empty, so these events are framed with data lines only.
      case async::ReceiveStatus::Value: return {Next::Kind::Event, std::move(*got.value)};
      case async::ReceiveStatus::TimedOut:
      case async::ReceiveStatus::Cancelled: return {Next::Kind::Idle, {}};
      case async::ReceiveStatus::Ended: return {Next::Kind::End, {}};
    }
    return {Next::Kind::End, {}};
  }

 private:
  async::Receiver<std::string> events_;
};

}  // namespace

std::string sse_event(std::string_view data) {
  std::string out;
  // The extra 8 bytes are "data: " and the two closing newlines, an exact fit for data of one
  // line.
  out.reserve(data.size() + 8);
  size_t pos = 0;
  while (true) {
    size_t eol = data.find('\n', pos);
    // A line break inside the data would end the field, so each line gets its own prefix. Empty
    // data still gives one "data: " line, since the test for the end comes after the append.
    out += "data: ";
    out += data.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    out += '\n';
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  out += '\n';
  return out;
}

std::string sse_event(std::string_view name, std::string_view data) {
  if (name.empty()) return sse_event(data);
  std::string out = "event: ";
  out += name;
  out += '\n';
  out += sse_event(data);
  return out;
}

std::unique_ptr<SseSource> channel_source(async::Receiver<std::string> events) {
  return std::make_unique<ChannelSource>(std::move(events));
}

HttpResponse sse_response(std::shared_ptr<SseSource> source, std::chrono::milliseconds poll) {
  HttpResponse res;
  res.status = 200;
  res.content_type = "text/event-stream";
  res.set_header("cache-control", "no-cache");
  res.stream = [source = std::move(source), poll](common::http::StreamWriter& writer) mutable {
    std::string out;
    bool ended = false;
    while (!ended) {
      auto next = source->next(std::chrono::steady_clock::now() + poll);
      if (next.kind == SseSource::Next::Kind::End) break;
      if (next.kind == SseSource::Next::Kind::Idle) {
        if (!writer.client_connected()) break;
        continue;
      }
      // Events that are ready already go out in the same write: one send, one wake-up of the
      // client, however fast the producer is.
      out = sse_event(next.name, next.data);
      while (out.size() < kSseBatchBytes) {
        // A deadline of now takes only what is already waiting.
        auto more = source->next(std::chrono::steady_clock::now());
        if (more.kind != SseSource::Next::Kind::Event) {
          // The end is remembered rather than acted on here, so the events gathered before it are
          // still written.
          ended = more.kind == SseSource::Next::Kind::End;
          break;
        }
        out += sse_event(more.name, more.data);
      }
      if (!writer.write(out)) break;
    }
    source.reset();  // the producer learns at once that nobody listens any more
  };
  return res;
}

}  // namespace tessel::server
