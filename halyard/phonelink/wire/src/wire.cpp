/*
 * Turns the protocol's records into compact JSON text and back. Decoding parses the text once,
 * then pulls out fields through required() and optional(), which pick a readValue() overload by
 * the field's type and recurse into lists and nested records. One false result travels up and
 * makes the whole fromJson() return nothing, so callers do not see half-filled records. Encoding
 * goes the other way through put() and toJsonValue(), and ends in dump(). Event::fromAgent() sits
 * in front of the encoder and maps each agent event to its wire kind.
 */
#include "halyard/phonelink/wire/wire.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace halyard::wire {
namespace {

using Json = nlohmann::json;

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. Valid JSON
// that is not an object, such as "[1]", is refused as well.
std::optional<Json> parseObject(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  return json;
}

// Without indentation the output stays on one line, since line feeds inside strings are escaped.
// Invalid UTF-8 is replaced rather than thrown on, so odd bytes in a text cannot stop a record
// from being sent.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Reading one field: false when the value is there with the wrong type (the record fails).
bool readValue(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}
bool readValue(const Json& value, int64_t& out) {
  // The parser stores non-negative integers as unsigned, so these need a range check:
  // 9223372036854775808 is refused instead of wrapping to a negative number. Negative integers
  // take the path below, and 5.0 is refused as a floating-point value.
  if (value.is_number_unsigned()) {
    const auto wide = value.get<uint64_t>();
    if (wide > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(wide);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
  return true;
}
// Declared ahead because the templates below call these for nested records: a request holds a list
// of turns, and a turn may hold a list of attachments.
template <class T>
bool readValue(const Json& value, std::vector<T>& out);
bool readValue(const Json& value, Attachment& out);
bool readValue(const Json& value, RequestTurn& out);
bool readValue(const Json& value, WireCitation& out);

// An explicit null fails here like a missing key, because no readValue() overload accepts null.
template <class T>
bool required(const Json& object, const char* key, T& out) {
  const auto it = object.find(key);
  return it != object.end() && readValue(*it, out);
}
// {"turn":null} succeeds and leaves the field absent, while {"turn":5} fails. The value is read
// into a local first, so a list that breaks off halfway does not reach `out`.
template <class T>
bool optional(const Json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  T value{};
  if (!readValue(*it, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool readValue(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    T item{};
    // One bad element fails the whole list; it is not skipped.
    if (!readValue(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}
bool readValue(const Json& value, Attachment& out) {
  return value.is_object() && required(value, "name", out.name) && optional(value, "data", out.data);
}
bool readValue(const Json& value, RequestTurn& out) {
  return value.is_object() && required(value, "role", out.role) && required(value, "text", out.text) &&
         optional(value, "attachments", out.attachments);
}
bool readValue(const Json& value, WireCitation& out) {
  return value.is_object() && required(value, "name", out.name) && required(value, "path", out.path) &&
         optional(value, "detail", out.detail) && optional(value, "thumb", out.thumb);
}

// An absent value writes no key at all, not a null. An empty string is present and is written.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

Json toJsonValue(const Attachment& attachment) {
  Json json = {{"name", attachment.name}};
  put(json, "data", attachment.data);
  return json;
}
Json toJsonValue(const RequestTurn& turn) {
  Json json = {{"role", turn.role}, {"text", turn.text}};
  // A present but empty list is written as [], so it stays distinct from an absent one after a
  // round trip.
  if (turn.attachments) {
    Json list = Json::array();
    for (const auto& attachment : *turn.attachments) list.push_back(toJsonValue(attachment));
    json["attachments"] = std::move(list);
  }
  return json;
}
Json toJsonValue(const WireCitation& citation) {
  Json json = {{"name", citation.name}, {"path", citation.path}};
  put(json, "detail", citation.detail);
  put(json, "thumb", citation.thumb);
  return json;
}

// Joins several lambdas into one callable for std::visit, with overload resolution choosing the
// one for the held type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string Request::toJson() const {
  Json json = Json::object();
  put(json, "kind", kind);
  if (history) {
    Json list = Json::array();
    for (const auto& turn : *history) list.push_back(toJsonValue(turn));
    json["history"] = std::move(list);
  }
  put(json, "turn", turn);
  put(json, "from", from);
  put(json, "place", place);
  return dump(json);
}

std::optional<Request> Request::fromJson(std::string_view text) {
  const auto json = parseObject(text);
  Request request;
  // The test of `json` must come first: the short-circuit keeps the later operands from
  // dereferencing an empty optional.
  if (!json || !optional(*json, "kind", request.kind) || !optional(*json, "history", request.history) ||
      !optional(*json, "turn", request.turn) || !optional(*json, "from", request.from) ||
      !optional(*json, "place", request.place))
    return {};
  return request;
}

std::string Auth::toJson() const { return dump({{"kind", kind}, {"name", name}, {"nonce", nonce}, {"tag", tag}}); }

std::optional<Auth> Auth::fromJson(std::string_view text) {
  const auto json = parseObject(text);
  Auth auth;
  // Only presence and type are checked; any string passes as the kind or the tag, so comparing
  // their values is left to the caller.
  if (!json || !required(*json, "kind", auth.kind) || !required(*json, "name", auth.name) ||
      !required(*json, "nonce", auth.nonce) || !required(*json, "tag", auth.tag))
    return {};
  return auth;
}

Event Event::fromAgent(const AgentEvent& event) {
  // There is no catch-all lambda, so an alternative added to AgentEvent does not compile until it
  // gets a wire form here.
  return std::visit(
      Overloaded{
          [](const events::Token& e) { return Event{.kind = "token", .text = e.text}; },
          [](const events::Thinking& e) { return Event{.kind = "thinking", .text = e.text}; },
          [](const events::ToolStarted& e) {
            // The finished and failed events carry the same textual id, which lets the receiver
            // match them to this start.
            return Event{.kind = "toolStarted", .id = e.id.toString(), .tool = e.tool, .arguments = e.arguments};
          },
          [](const events::ToolFinished& e) {
            return Event{.kind = "toolFinished", .id = e.id.toString(), .summary = e.summary};
          },
          [](const events::ToolFailed& e) { return Event{.kind = "toolFailed", .text = e.error, .id = e.id.toString()}; },
          [](const events::Citations& e) {
            std::vector<WireCitation> list;
            for (const Citation& c : e.citations) {
              WireCitation wire{.name = c.name, .path = c.path, .detail = c.detail};
              // JSON strings cannot hold raw image bytes, hence the Base64 text.
              if (c.thumbnail) wire.thumb = common::base64_encode(*c.thumbnail);
              list.push_back(std::move(wire));
            }
            return Event{.kind = "citations", .citations = std::move(list)};
          },
          [](const events::ApplySetting& e) { return Event{.kind = "applySetting", .setting = e.change}; },
          // The phone shows answer text and failures; a note reaches it as the answer's last line.
          [](const events::Note& e) { return Event{.kind = "token", .text = "\n\n_" + e.text + "_"}; },
          [](const events::Failed& e) { return Event{.kind = "failed", .text = e.text}; },
          [](const events::Done&) { return Event{.kind = "done"}; },
      },
      event);
}

std::string Event::toJson() const {
  Json json = {{"kind", kind}};
  put(json, "text", text);
  put(json, "id", id);
  put(json, "tool", tool);
  put(json, "arguments", arguments);
  put(json, "summary", summary);
  if (citations) {
    Json list = Json::array();
    for (const auto& citation : *citations) list.push_back(toJsonValue(citation));
    json["citations"] = std::move(list);
  }
  if (status) json["status"] = status->toJson();
  if (setting) json["setting"] = {{"setting", setting->setting}, {"value", setting->value}};
  return dump(json);
}

std::optional<Event> Event::fromJson(std::string_view text) {
  const auto json = parseObject(text);
  Event event;
  if (!json || !required(*json, "kind", event.kind) || !optional(*json, "text", event.text) ||
      !optional(*json, "id", event.id) || !optional(*json, "tool", event.tool) ||
      !optional(*json, "arguments", event.arguments) || !optional(*json, "summary", event.summary) ||
      !optional(*json, "citations", event.citations))
    return {};
  // Status and setting have parsers of their own, so the rules of optional() are repeated by hand:
  // missing or null leaves the field absent, and a value that does not parse fails the event.
  if (const auto it = json->find("status"); it != json->end() && !it->is_null()) {
    auto status = IndexStatus::fromJson(*it);
    if (!status) return {};
    event.status = std::move(status).value();
  }
  if (const auto it = json->find("setting"); it != json->end() && !it->is_null()) {
    // This parser takes text, not a JSON value, so the nested object is written out again first.
    auto setting = SettingChange::fromJson(it->dump());
    if (!setting) return {};
    event.setting = std::move(*setting);
  }
  return event;
}

}  // namespace halyard::wire
