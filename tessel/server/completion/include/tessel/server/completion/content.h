#pragma once
// A message's content as both chat protocols send it, text or content parts kept as raw JSON,
// and reading members of those parts: a member that is missing or of another type reads as
// absent.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::server::completion {

using RawJson = nlohmann::ordered_json;  // any JSON value, object members in body order

// A message body: text, or content parts kept as sent (their meaning is the normaliser's).
struct MessageContent {
  std::variant<std::string, std::vector<RawJson>> value;

  bool is_text() const { return value.index() == 0; }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::vector<RawJson>* parts() const { return std::get_if<std::vector<RawJson>>(&value); }
  // The text form itself, or the "text" of the parts whose "type" is "text", joined without
  // separator.
  std::string as_text() const;
};

// The string member `key` of an object, or nullptr.
inline const std::string* string_member(const RawJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The object member `key` of an object, or nullptr.
inline const RawJson* object_member(const RawJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The part's "type" is a string equal to `type`.
inline bool has_type(const RawJson& part, std::string_view type) {
  const std::string* found = string_member(part, "type");
  return found != nullptr && *found == type;
}

// The "text" of a "text" part, or nullptr.
inline const std::string* part_text(const RawJson& part) {
  return has_type(part, "text") ? string_member(part, "text") : nullptr;
}

// The "data" of an "input_audio" part's "input_audio" object, or nullptr.
inline const std::string* audio_data(const RawJson& part) {
  if (!has_type(part, "input_audio")) return nullptr;
  const RawJson* audio = object_member(part, "input_audio");
  return audio == nullptr ? nullptr : string_member(*audio, "data");
}

}  // namespace tessel::server::completion
