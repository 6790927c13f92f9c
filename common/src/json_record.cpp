/*
 * Fills C++ records straight from a token stream, building a tree only for values kept as JSON.
 * The readers take their tokens from a shared JsonCursor, so the order of reads must follow the
 * text. read_record drives a RecordShape, whose field readers write through an untyped pointer to
 * the record. For tagged variants, scan_tagged first finds the tag and marks a token range, and a
 * second pass over that range can then read the chosen record. Errors gain a key or index as they
 * pass out through the containers.
 */
#include "common/json_record.h"

#include <limits>
#include <unordered_map>

#include "common/float_format.h"

namespace common::json {
namespace {

using Kind = JsonToken::Kind;

// Takes one token and writes `out` only on success. For u8, 300 and -1 are invalid values, whereas
// a Float or a non-number is an invalid type.
template <class T>
JsonResult<void> read_unsigned(JsonCursor& in, T& out, std::string_view name) {
  const JsonToken* token = TRY(in.next());
  if (token->kind == Kind::Unsigned) {
    if (token->unsigned_value > std::numeric_limits<T>::max()) return common::fail(invalid_value(*token, name));
    out = static_cast<T>(token->unsigned_value);
    return {};
  }
  if (token->kind == Kind::Signed) return common::fail(invalid_value(*token, name));
  return common::fail(invalid_type(*token, name));
}

// Unsigned tokens are tested against T's maximum and Signed ones only against its minimum, so this
// relies on Signed tokens not exceeding the maximum.
template <class T>
JsonResult<void> read_signed(JsonCursor& in, T& out, std::string_view name) {
  const JsonToken* token = TRY(in.next());
  if (token->kind == Kind::Unsigned) {
    if (token->unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return common::fail(invalid_value(*token, name));
    out = static_cast<T>(token->unsigned_value);
    return {};
  }
  if (token->kind == Kind::Signed) {
    if (token->signed_value < std::numeric_limits<T>::min()) return common::fail(invalid_value(*token, name));
    out = static_cast<T>(token->signed_value);
    return {};
  }
  return common::fail(invalid_type(*token, name));
}

std::optional<double> number_of(const JsonToken& token) {
  switch (token.kind) {
    case Kind::Signed: return static_cast<double>(token.signed_value);
    case Kind::Unsigned: return static_cast<double>(token.unsigned_value);
    case Kind::Float: return token.float_value;
    default: return std::nullopt;
  }
}

// Returns the index of the first field whose key or alias matches, or fields.size() for none. An
// empty alias means no alias, so the key "" can't match through it.
size_t find_field(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& field = shape.fields[i];
    if (field.key == key || (!field.alias.empty() && field.alias == key)) return i;
  }
  return shape.fields.size();
}

// A field may be optional in an object yet needed in the array form, where required_in_array says
// so.
bool needed_in_array(const RecordShape::Field& field) {
  return field.presence == RecordShape::Presence::Required || field.required_in_array;
}

// Unknown entries of one object, first-seen order, a repeated key taking the later value.
class Gathered {
 public:
  void put(std::string key, nlohmann::ordered_json value) {
    // try_emplace copies the key and leaves an existing slot alone, so the key can still be moved
    // below and a repeat finds its first position: x, y, x gives x with the later value, then y.
    auto [it, fresh] = slots_.try_emplace(key, entries_.size());
    if (fresh) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  // Builds the object in one pass: the JSON library's own insertion looks each key up.
  void move_into(nlohmann::ordered_json& target) {
    target = nlohmann::ordered_json::object();
    // nlohmann's ordered object derives from this vector type, so appending through the base skips
    // the key search. Nothing here guards against duplicates; put() has already kept the keys
    // unique.
    auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
        target.get_ref<nlohmann::ordered_json::object_t&>());
    members.reserve(entries_.size());
    // Moves the entries out, so a Gathered can fill one target only.
    for (auto& [key, value] : entries_) members.emplace_back(std::move(key), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, nlohmann::ordered_json>> entries_;
  // Maps a key to its index in entries_; the indexes stay valid as entries_ grows, since nothing
  // is removed.
  std::unordered_map<std::string, size_t> slots_;
};

JsonResult<size_t> read_tag(JsonCursor& in, std::span<const std::string_view> tags) {
  const JsonToken* token = TRY(in.next());
  if (token->kind != Kind::String) return common::fail(invalid_type(*token, "variant identifier"));
  for (size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == token->text) return i;
  return common::fail(unknown_variant(token->text, tags, token->pos));
}

std::string element_count(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

std::string debug_quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned so that bytes from 0x80 up, such as those of UTF-8 text, fail the < 0x20 test and
    // are copied unchanged even where char is signed.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const JsonToken& token) {
  switch (token.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return token.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Signed: return "integer `" + std::to_string(token.signed_value) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(token.unsigned_value) + "`";
    case Kind::Float: {
      std::string digits = format_f64_plain(token.float_value);
      if (digits.find('.') == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case Kind::String:
    case Kind::Key: return "string " + debug_quoted(token.text);
    case Kind::BeginArray:
    case Kind::EndArray: return "sequence";
    case Kind::BeginObject:
    case Kind::EndObject: return "map";
  }
  return "null";
}

JsonError invalid_type(const JsonToken& found, std::string_view expected) {
  return data_error("invalid type: " + describe_found(found) + ", expected " + std::string(expected), found.pos);
}

JsonError invalid_value(const JsonToken& found, std::string_view expected) {
  return data_error("invalid value: " + describe_found(found) + ", expected " + std::string(expected), found.pos);
}

JsonError invalid_length(size_t length, std::string_view expected, JsonPos at) {
  return data_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

JsonError missing_field(std::string_view key, JsonPos at) {
  return data_error("missing field `" + std::string(key) + "`", at);
}

JsonError duplicate_field(std::string_view key, JsonPos at) {
  return data_error("duplicate field `" + std::string(key) + "`", at);
}

// The wording follows the number of names: "expected `a`", "expected `a` or `b`", or "expected one
// of `a`, `b`, `c`", with a separate text for none.
JsonError unknown_variant(std::string_view tag, std::span<const std::string_view> expected, JsonPos at) {
  std::string message = "unknown variant `" + std::string(tag) + "`, ";
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  switch (expected.size()) {
    case 0: message += "there are no variants"; break;
    case 1: message += "expected " + quoted(expected[0]); break;
    case 2: message += "expected " + quoted(expected[0]) + " or " + quoted(expected[1]); break;
    default:
      message += "expected one of ";
      for (size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) message += ", ";
        message += quoted(expected[i]);
      }
  }
  return data_error(std::move(message), at);
}

JsonError data_error(std::string message, JsonPos at) { return JsonError{JsonErrorKind::Data, std::move(message), at}; }

JsonResult<void> JsonRead<bool>::read(JsonCursor& in, bool& out) {
  const JsonToken* token = TRY(in.next());
  if (token->kind != Kind::Bool) return common::fail(invalid_type(*token, "a boolean"));
  out = token->boolean;
  return {};
}

JsonResult<void> JsonRead<std::string>::read(JsonCursor& in, std::string& out) {
  JsonToken* token = TRY(in.next());
  if (token->kind != Kind::String) return common::fail(invalid_type(*token, "a string"));
  out = in.take_text(*token);
  return {};
}

JsonResult<void> JsonRead<uint8_t>::read(JsonCursor& in, uint8_t& out) { return read_unsigned(in, out, "u8"); }
JsonResult<void> JsonRead<uint16_t>::read(JsonCursor& in, uint16_t& out) { return read_unsigned(in, out, "u16"); }
JsonResult<void> JsonRead<uint32_t>::read(JsonCursor& in, uint32_t& out) { return read_unsigned(in, out, "u32"); }
JsonResult<void> JsonRead<uint64_t>::read(JsonCursor& in, uint64_t& out) { return read_unsigned(in, out, "u64"); }
JsonResult<void> JsonRead<int32_t>::read(JsonCursor& in, int32_t& out) { return read_signed(in, out, "i32"); }
JsonResult<void> JsonRead<int64_t>::read(JsonCursor& in, int64_t& out) { return read_signed(in, out, "i64"); }

JsonResult<void> JsonRead<float>::read(JsonCursor& in, float& out) {
  const JsonToken* token = TRY(in.next());
  auto number = number_of(*token);
  if (!number) return common::fail(invalid_type(*token, "f32"));
  out = static_cast<float>(*number);
  return {};
}

JsonResult<void> JsonRead<double>::read(JsonCursor& in, double& out) {
  const JsonToken* token = TRY(in.next());
  auto number = number_of(*token);
  if (!number) return common::fail(invalid_type(*token, "f64"));
  out = *number;
  return {};
}

JsonResult<void> JsonRead<nlohmann::ordered_json>::read(JsonCursor& in, nlohmann::ordered_json& out) {
  JsonValue tree = TRY(in.read_tree());
  out = to_ordered_json(tree);
  return {};
}

JsonResult<nlohmann::ordered_json> read_json_object(std::string_view text, const JsonParseOptions& options) {
  JsonTokens tokens = tokenize(text, options);
  JsonCursor in(tokens);
  // Only a peek, because the reader below needs the opening brace to read the object as one value.
  const JsonToken* first = TRY(in.peek());
  if (first->kind != Kind::BeginObject) return common::fail(invalid_type(*first, "a map"));
  nlohmann::ordered_json out;
  TRY_VOID(JsonRead<nlohmann::ordered_json>::read(in, out));
  TRY_VOID(in.finish());
  return out;
}

// Takes the opening bracket only; the elements and the closing one are left for the caller.
JsonResult<void> begin_array(JsonCursor& in) {
  const JsonToken* token = TRY(in.next());
  if (token->kind != Kind::BeginArray) return common::fail(invalid_type(*token, "a sequence"));
  return {};
}

JsonResult<void> begin_object(JsonCursor& in) {
  const JsonToken* token = TRY(in.next());
  if (token->kind != Kind::BeginObject) return common::fail(invalid_type(*token, "a map"));
  return {};
}

// Reads one record into `out`, which must point to the type the shape's readers expect.
// `passed_over` names a key to skip instead of keeping among the extras, such as a variant's tag;
// it has no effect on a declared field, in the array form or without extras. On failure, fields
// already read stay written.
JsonResult<void> read_record(JsonCursor& in, void* out, const RecordShape& shape, std::string_view passed_over) {
  const JsonToken* first = TRY(in.next());
  if (first->kind == Kind::BeginArray && shape.positional) return read_record_elements(in, out, shape);
  if (first->kind != Kind::BeginObject) return common::fail(invalid_type(*first, shape.expecting));

  std::vector<bool> seen(shape.fields.size(), false);
  std::optional<Gathered> gathered;
  if (shape.extras) gathered.emplace();
  for (;;) {
    JsonToken* key = TRY(in.next());
    if (key->kind == Kind::EndObject) break;
    size_t index = find_field(shape, key->text);
    if (index < shape.fields.size()) {
      const auto& field = shape.fields[index];
      if (seen[index]) return common::fail(duplicate_field(field.key, key->pos));
      seen[index] = true;
      auto r = field.read(in, out);
      // The error path uses the declared key even when the text used the alias.
      if (!r.ok()) return common::fail(std::move(r).error().under_key(field.key));
      continue;
    }
    // Taken before the value is read, because the name is needed afterwards for the error path and
    // the entry.
    std::string name = in.take_text(*key);
    if (gathered && name != passed_over) {
      nlohmann::ordered_json value;
      auto r = JsonRead<nlohmann::ordered_json>::read(in, value);
      if (!r.ok()) return common::fail(std::move(r).error().under_key(name));
      gathered->put(std::move(name), std::move(value));
    } else {
      auto r = in.skip();
      if (!r.ok()) return common::fail(std::move(r).error().under_key(name));
    }
  }
  // Checked in declaration order, so the first missing field is the one reported.
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == RecordShape::Presence::Required)
      return common::fail(missing_field(shape.fields[i].key, in.pos()));
  }
  // Done last, so the extras are replaced only once the field checks have passed; with no unknown
  // keys they become an empty object.
  if (gathered) gathered->move_into(shape.extras(out));
  return {};
}

// Expects the opening bracket to be consumed already and consumes the closing one itself. Elements
// go to fields by position.
JsonResult<void> read_record_elements(JsonCursor& in, void* out, const RecordShape& shape) {
  const size_t n = shape.fields.size();
  for (size_t i = 0; i < n; ++i) {
    if (TRY(in.peek())->kind == Kind::EndArray) {
      TRY(in.next());
      // The array ended early, which is accepted if no remaining field is needed. With three
      // fields, only the last needed, one element gives j = 2 and "invalid length 2, expected ...
      // with 3 elements".
      for (size_t j = i; j < n; ++j) {
        if (needed_in_array(shape.fields[j]))
          return common::fail(invalid_length(j, shape.expecting + " with " + element_count(n), in.pos()));
      }
      return {};
    }
    auto r = shape.fields[i].read(in, out);
    if (!r.ok()) return common::fail(std::move(r).error().under_index(i));
  }
  // Surplus elements are skipped and counted rather than refused at once, so the message holds the
  // real length: five elements for three fields give "invalid length 5".
  size_t count = n;
  while (TRY(in.peek())->kind != Kind::EndArray) {
    auto r = in.skip();
    if (!r.ok()) return common::fail(std::move(r).error().under_index(count));
    ++count;
  }
  TRY(in.next());
  if (count > n) return common::fail(invalid_length(count, "fewer elements in array", in.pos()));
  return {};
}

// Finds the variant without reading the record: the tag may come anywhere in an object, so the
// other values are skipped. The result holds the tag's index in `tags`, the tokens for a second
// pass and whether the array form was used.
JsonResult<TaggedScan> scan_tagged(JsonCursor& in, std::string_view expecting, std::string_view tag_key,
                                   std::span<const std::string_view> tags) {
  size_t start = in.mark();
  const JsonToken* first = TRY(in.next());
  if (first->kind == Kind::BeginArray) {
    if (TRY(in.peek())->kind == Kind::EndArray) {
      TRY(in.next());
      return common::fail(missing_field(tag_key, in.pos()));
    }
    auto tag = read_tag(in, tags);
    if (!tag.ok()) return common::fail(std::move(tag).error().under_index(0));
    // Marked after the tag, with the range taken after the closing bracket, so it has the form
    // read_record_elements expects.
    size_t rest = in.mark();
    for (size_t i = 1; TRY(in.peek())->kind != Kind::EndArray; ++i) {
      auto r = in.skip();
      if (!r.ok()) return common::fail(std::move(r).error().under_index(i));
    }
    TRY(in.next());
    return TaggedScan{*tag, in.since(rest), true};
  }
  if (first->kind != Kind::BeginObject) return common::fail(invalid_type(*first, expecting));

  std::optional<size_t> variant;
  for (;;) {
    JsonToken* key = TRY(in.next());
    if (key->kind == Kind::EndObject) break;
    if (key->text == tag_key) {
      if (variant) return common::fail(duplicate_field(tag_key, key->pos));
      auto tag = read_tag(in, tags);
      if (!tag.ok()) return common::fail(std::move(tag).error().under_key(tag_key));
      variant = *tag;
      continue;
    }
    // Copied, not taken from the token, since this key lies inside the range to be read again.
    std::string name = key->text;
    auto r = in.skip();
    if (!r.ok()) return common::fail(std::move(r).error().under_key(name));
  }
  if (!variant) return common::fail(missing_field(tag_key, in.pos()));
  // The range starts at the opening brace and still holds the tag, so a reader that keeps extras
  // has to pass it over.
  return TaggedScan{*variant, in.since(start), false};
}

}  // namespace common::json
