#pragma once
// Reading typed records from JSON text, strictly and in one pass over the tokens.
//
// A record is described once, as a table of its fields (Record<T>), and read with read_json<T>.
// Each field has a key matched exactly and one of three presences:
//   required   an absent key fails with "missing field `key`"; null goes to the field's type
//   optional   an absent key and null both leave the std::optional member empty
//   defaulted  an absent key leaves the member's initial value; null goes to the field's type
// A key given twice fails with "duplicate field `key`". Unknown keys are skipped (their value
// must still be well-formed) or gathered into a JSON object member. A record may also accept
// the positional form, a JSON array of its field values in declaration order, where only the
// trailing optional and defaulted fields may be left out.
//
// Failures use the reader's standard texts, placed where a one-pass reader stops:
//   "invalid type: {found}, expected {what}"   after a scalar, before a container
//   "invalid value: {found}, expected {what}"  integers outside the field's range
//   "invalid length {n}, expected {what}"      a positional form too short or too long
//   "missing field `{}`"                       after the record's closing brace
//   "duplicate field `{}`"                     after the repeated key
// and carry the path from the document's root to the failing value (JsonError::path).
//
// Field types: bool, std::string, the integer widths, float ("f32") and double, std::vector,
// std::map with string keys (a repeated key keeps its last value), std::optional (null is
// empty), nlohmann::ordered_json (any value, object members in document order, a repeated key
// keeping its last value in its first place), records (a specialisation of json_record<T>),
// and any type with its own JsonRead<T> specialisation (read_untagged and TaggedRecord help
// to write those).
//
// A record's table is a specialisation in this namespace, in the file that reads it:
//   template <>
//   const Record<Tool>& json_record<Tool>() {
//     static const auto record =
//         Record<Tool>("Tool").positional().required("type", &Tool::type).required("function", &Tool::function);
//     return record;
//   }
// and then read_json<Tool>(text), or a field of type Tool in another record.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_strict.h"

namespace common::json {

// How a found value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const JsonToken& token);

// The text between double quotes with quotes, backslashes and control characters escaped
// with backslashes, as failure messages quote a value.
std::string debug_quoted(std::string_view text);

JsonError invalid_type(const JsonToken& found, std::string_view expected);
JsonError invalid_value(const JsonToken& found, std::string_view expected);
JsonError invalid_length(size_t length, std::string_view expected, JsonPos at);
JsonError missing_field(std::string_view key, JsonPos at);
JsonError duplicate_field(std::string_view key, JsonPos at);
// "unknown variant `{}`, expected {}" with the expected tags in backquotes.
JsonError unknown_variant(std::string_view tag, std::span<const std::string_view> expected, JsonPos at);
JsonError data_error(std::string message, JsonPos at);

template <class T>
class Record;

// The field table of record type T; specialise it where the record is read.
template <class T>
const Record<T>& json_record();

// Reads one value of type T from the cursor into `out`.
template <class T>
struct JsonRead {
  static JsonResult<void> read(JsonCursor& in, T& out);
};

// Reads one document as a T. The first failure in the text wins, whether it is a syntax error
// or a value of the wrong shape; text after the value fails last.
template <class T>
JsonResult<T> read_json(std::string_view text, const JsonParseOptions& options = {}) {
  JsonTokens tokens = tokenize(text, options);
  JsonCursor in(tokens);
  T out{};
  TRY_VOID(JsonRead<T>::read(in, out));
  TRY_VOID(in.finish());
  return out;
}

// Reads a value already parsed or built as a T; failures carry no position.
template <class T>
JsonResult<T> read_json_value(const nlohmann::ordered_json& value) {
  JsonTokens tokens = tokens_of(value);
  JsonCursor in(tokens);
  T out{};
  TRY_VOID(JsonRead<T>::read(in, out));
  return out;
}

// Reads one document that must be a JSON object ("invalid type: ..., expected a map" for any
// other value), keeping its members in order; a repeated key keeps its last value.
JsonResult<nlohmann::ordered_json> read_json_object(std::string_view text, const JsonParseOptions& options = {});

// The type-erased form of a record's table; Record<T> builds it.
struct RecordShape {
  enum class Presence : uint8_t { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Presence presence = Presence::Required;
    std::function<JsonResult<void>(JsonCursor&, void*)> read;
    std::string alias;               // a second key for the same field; empty when none
    bool required_in_array = false;  // an optional field whose element the positional form must hold
  };

  std::string expecting;  // "struct ChatMessage"
  bool positional = false;
  std::vector<Field> fields;
  // Where unknown keys are gathered (a JSON object); skipped when empty.
  std::function<nlohmann::ordered_json&(void*)> extras;
};

// Reads a record's object (or positional array) into `out`. An object entry with the key
// `passed_over` is neither a field nor an unknown key (the tag of a tagged record).
JsonResult<void> read_record(JsonCursor& in, void* out, const RecordShape& shape, std::string_view passed_over = {});
// Reads the positional form's elements after its opening bracket, up to and with the closing one.
JsonResult<void> read_record_elements(JsonCursor& in, void* out, const RecordShape& shape);

template <class T>
class Record {
 public:
  // `kind` and `name` make the expected-type text: "struct ChatMessage".
  explicit Record(std::string_view name, std::string_view kind = "struct") {
    shape_.expecting = std::string(kind) + " " + std::string(name);
  }

  // The record also reads from a JSON array of its field values in declaration order.
  Record& positional() {
    shape_.positional = true;
    return *this;
  }

  template <class M>
  Record& required(std::string_view key, M T::*member) {
    return field(key, RecordShape::Presence::Required, member);
  }
  template <class M>
  Record& optional(std::string_view key, std::optional<M> T::*member) {
    return field(key, RecordShape::Presence::Optional, member);
  }
  // An optional field that stands in the member struct `group`, read from a key of this
  // record's own object: keys that several records share can fill one struct they all hold.
  template <class G, class M>
  Record& optional(std::string_view key, G T::*group, std::optional<M> G::*member) {
    return add(key, RecordShape::Presence::Optional, [group, member](JsonCursor& in, void* out) {
      return JsonRead<std::optional<M>>::read(in, (static_cast<T*>(out)->*group).*member);
    });
  }
  // Absent: the member keeps the value a default-constructed T gives it.
  template <class M>
  Record& defaulted(std::string_view key, M T::*member) {
    return field(key, RecordShape::Presence::Defaulted, member);
  }

  // A second key that fills the field added last; the two keys count as one field, so giving
  // both is a duplicate (named by the first key).
  Record& alias(std::string_view key) {
    shape_.fields.back().alias = key;
    return *this;
  }

  // The optional field added last must still have its element in the positional form (null
  // leaves it empty); only the object form may leave it out.
  Record& required_in_array() {
    shape_.fields.back().required_in_array = true;
    return *this;
  }

  // Unknown keys and their values go into this JSON object member, in first-seen order; a
  // repeated unknown key keeps its last value.
  Record& extras(nlohmann::ordered_json T::*member) {
    shape_.extras = [member](void* out) -> nlohmann::ordered_json& { return static_cast<T*>(out)->*member; };
    return *this;
  }

  JsonResult<void> read(JsonCursor& in, T& out, std::string_view passed_over = {}) const {
    return read_record(in, &out, shape_, passed_over);
  }
  JsonResult<void> read_elements(JsonCursor& in, T& out) const { return read_record_elements(in, &out, shape_); }
  const RecordShape& shape() const { return shape_; }

 private:
  template <class M>
  Record& field(std::string_view key, RecordShape::Presence presence, M T::*member) {
    return add(key, presence,
               [member](JsonCursor& in, void* out) { return JsonRead<M>::read(in, static_cast<T*>(out)->*member); });
  }
  Record& add(std::string_view key, RecordShape::Presence presence,
              std::function<JsonResult<void>(JsonCursor&, void*)> read) {
    RecordShape::Field f;
    f.key = key;
    f.presence = presence;
    f.read = std::move(read);
    shape_.fields.push_back(std::move(f));
    return *this;
  }

  RecordShape shape_;
};

template <class T>
JsonResult<void> JsonRead<T>::read(JsonCursor& in, T& out) {
  return json_record<T>().read(in, out);
}

// Scalars. Integers take JSON integers only (a fraction or exponent is a type error, an
// integer outside the range a value error); floats take any number; nothing takes null.
template <>
struct JsonRead<bool> {
  static JsonResult<void> read(JsonCursor& in, bool& out);
};
template <>
struct JsonRead<std::string> {
  static JsonResult<void> read(JsonCursor& in, std::string& out);
};
template <>
struct JsonRead<uint8_t> {
  static JsonResult<void> read(JsonCursor& in, uint8_t& out);
};
template <>
struct JsonRead<uint16_t> {
  static JsonResult<void> read(JsonCursor& in, uint16_t& out);
};
template <>
struct JsonRead<uint32_t> {
  static JsonResult<void> read(JsonCursor& in, uint32_t& out);
};
template <>
struct JsonRead<uint64_t> {
  static JsonResult<void> read(JsonCursor& in, uint64_t& out);
};
template <>
struct JsonRead<int32_t> {
  static JsonResult<void> read(JsonCursor& in, int32_t& out);
};
template <>
struct JsonRead<int64_t> {
  static JsonResult<void> read(JsonCursor& in, int64_t& out);
};
template <>
struct JsonRead<float> {
  static JsonResult<void> read(JsonCursor& in, float& out);  // the nearest f32 of the number
};
template <>
struct JsonRead<double> {
  static JsonResult<void> read(JsonCursor& in, double& out);
};
template <>
struct JsonRead<nlohmann::ordered_json> {
  static JsonResult<void> read(JsonCursor& in, nlohmann::ordered_json& out);
};

// Fails with "invalid type: ..., expected a sequence" / "a map" unless the next value opens one;
// takes the opening bracket.
JsonResult<void> begin_array(JsonCursor& in);
JsonResult<void> begin_object(JsonCursor& in);

template <class E>
struct JsonRead<std::vector<E>> {
  static JsonResult<void> read(JsonCursor& in, std::vector<E>& out) {
    TRY_VOID(begin_array(in));
    for (size_t i = 0;; ++i) {
      if (TRY(in.peek())->kind == JsonToken::Kind::EndArray) break;
      E item{};
      auto r = JsonRead<E>::read(in, item);
      if (!r.ok()) return common::fail(std::move(r).error().under_index(i));
      out.push_back(std::move(item));
    }
    TRY(in.next());
    return {};
  }
};

template <class E>
struct JsonRead<std::map<std::string, E>> {
  static JsonResult<void> read(JsonCursor& in, std::map<std::string, E>& out) {
    TRY_VOID(begin_object(in));
    for (;;) {
      JsonToken* key = TRY(in.next());
      if (key->kind == JsonToken::Kind::EndObject) break;
      std::string name = in.take_text(*key);
      E value{};
      auto r = JsonRead<E>::read(in, value);
      if (!r.ok()) return common::fail(std::move(r).error().under_key(name));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return {};
  }
};

template <class E>
struct JsonRead<std::optional<E>> {
  static JsonResult<void> read(JsonCursor& in, std::optional<E>& out) {
    if (TRY(in.peek())->is_null()) {
      TRY(in.next());
      out.reset();
      return {};
    }
    E value{};
    TRY_VOID(JsonRead<E>::read(in, value));
    out = std::move(value);
    return {};
  }
};

// A value that may take several shapes: each alternative of the variant is tried in order on
// the whole value, the first that reads wins, and the failures of the others are not kept.
// None fitting fails with "data did not match any variant of untagged enum {name}" after the
// value.
template <class... Alternatives>
JsonResult<void> read_untagged(JsonCursor& in, std::string_view name, std::variant<Alternatives...>& out) {
  JsonCursor::Held held = TRY(in.hold());
  bool matched = false;
  auto attempt = [&]<class A>(A*) {
    if (matched) return;
    JsonCursor trial = in.replay(held);
    A value{};
    if (JsonRead<A>::read(trial, value).ok()) {
      out = std::move(value);
      matched = true;
    }
  };
  (attempt(static_cast<Alternatives*>(nullptr)), ...);
  if (!matched) return common::fail(data_error("data did not match any variant of untagged enum " + std::string(name), in.pos()));
  return {};
}

// A record whose JSON object names its variant in one of its entries (the tag), wherever that
// entry stands; E is a std::variant of the variants' types. The tag must be a string naming a
// known variant ("variant identifier", "unknown variant `{}`, expected ..."); it is read in
// place, the variant's own fields afterwards from the held entries beside it, so their failures
// stand after the whole value. In the positional form the first element is the tag and the rest
// are the variant's fields.
template <class E>
class TaggedRecord {
 public:
  TaggedRecord(std::string_view name, std::string_view tag_key)
      : expecting_("internally tagged enum " + std::string(name)), tag_key_(tag_key) {}

  // A variant without fields: entries beside the tag are ignored.
  template <class V>
  TaggedRecord& unit(std::string_view tag) {
    variants_.push_back(Variant{std::string(tag), [](JsonCursor*, bool, std::string_view, E& out) -> JsonResult<void> {
                                  out = V{};
                                  return {};
                                }});
    return *this;
  }

  // A variant read as the record json_record<V>() from the entries beside the tag.
  template <class V>
  TaggedRecord& variant(std::string_view tag) {
    variants_.push_back(Variant{std::string(tag),
                                [](JsonCursor* in, bool elements, std::string_view tag_key, E& out) -> JsonResult<void> {
                                  V value{};
                                  if (elements) {
                                    TRY_VOID(json_record<V>().read_elements(*in, value));
                                  } else {
                                    TRY_VOID(json_record<V>().read(*in, value, tag_key));
                                  }
                                  out = std::move(value);
                                  return {};
                                }});
    return *this;
  }

  JsonResult<void> read(JsonCursor& in, E& out) const;

 private:
  struct Variant {
    std::string tag;
    // Reads the variant's fields from a replay of the held entries (an object, or the
    // positional elements after the tag when `elements` is set).
    std::function<JsonResult<void>(JsonCursor*, bool elements, std::string_view tag_key, E&)> read;
  };

  std::string expecting_;
  std::string tag_key_;
  std::vector<Variant> variants_;
};

// The non-template parts of TaggedRecord::read.
struct TaggedScan {
  size_t variant = 0;           // index into the tag list
  JsonCursor::Held fields;      // the held entries (object) or elements after the tag (array)
  bool elements = false;
};
JsonResult<TaggedScan> scan_tagged(JsonCursor& in, std::string_view expecting, std::string_view tag_key,
                                   std::span<const std::string_view> tags);

template <class E>
JsonResult<void> TaggedRecord<E>::read(JsonCursor& in, E& out) const {
  std::vector<std::string_view> tags;
  tags.reserve(variants_.size());
  for (const auto& v : variants_) tags.push_back(v.tag);
  TaggedScan scan = TRY(scan_tagged(in, expecting_, tag_key_, tags));
  JsonCursor fields = in.replay(scan.fields);
  auto r = variants_[scan.variant].read(&fields, scan.elements, tag_key_, out);
  if (!r.ok()) {
    // The fields were read from held entries: the failure stands after the whole value.
    JsonError error = std::move(r).error();
    error.pos = in.pos();
    error.path.clear();
    return common::fail(std::move(error));
  }
  return {};
}

}  // namespace common::json
