#pragma once
// Reading members of content parts, which the request keeps as raw JSON: a member that is
// missing or of another type reads as absent.

#include <string>
#include <string_view>

#include "tessel/server/openai/request.h"

namespace tessel::server::openai {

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

}  // namespace tessel::server::openai
