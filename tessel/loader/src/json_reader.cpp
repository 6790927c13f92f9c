#include "tessel/loader/json_reader.h"

#include <iterator>
#include <unordered_map>
#include <vector>

namespace tessel::loader::json {

std::optional<std::string> Rules::check_value(Path, const Value&) const { return std::nullopt; }
std::optional<std::string> Rules::check_duplicate(Path, std::string_view) const { return std::nullopt; }
std::optional<std::string> Rules::check_end_object(Path, const Value&) const { return std::nullopt; }

namespace {

// A byte iterator that records how far the parser has read, so that errors raised from our
// own callbacks carry a position too (the parser only reports positions for its own errors).
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const {
    if (at_ + 1 > *furthest_) *furthest_ = at_ + 1;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++at_;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

std::string position_text(std::string_view text, size_t consumed) {
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The parser's message without its "[json.exception...] parse error at line x, column y: "
// prefix; our own position is appended instead.
std::string parser_message(const std::string& what) {
  auto at = what.find("parse error");
  if (at == std::string::npos) return what;
  auto colon = what.find(": ", at);
  if (colon == std::string::npos) return what;
  return what.substr(colon + 2);
}

using ObjectVector = std::vector<std::pair<const std::string, Value>>;

class Builder {
 public:
  Builder(std::string_view text, const Rules* rules, size_t max_depth, const char** furthest)
      : text_(text), rules_(rules), max_depth_(max_depth), furthest_(furthest) {}

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool v) { return scalar(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return scalar(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return scalar(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return scalar(Value(v)); }
  bool string(std::string& v) { return scalar(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(size_t) { return open(Value::object()); }
  bool start_array(size_t) { return open(Value::array()); }

  bool key(std::string& k) {
    Frame& frame = frames_.back();
    frame.duplicate_slot.reset();
    auto found = frame.keys.find(k);
    if (found != frame.keys.end()) {
      if (rules_) {
        if (auto error = rules_->check_duplicate(path_, k)) return fail(*error);
      }
      frame.duplicate_slot = found->second;
    }
    frame.pending_key = std::move(k);
    return true;
  }

  bool end_object() {
    if (rules_) {
      if (auto error = rules_->check_end_object(path_, frames_.back().value)) return fail(*error);
    }
    return close();
  }
  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = parser_message(ex.what()) + position_text(text_, consumed());
    return false;
  }

  bool has_result() const { return done_; }
  Value take_result() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::unordered_map<std::string, size_t> keys;  // position of each key, for repeated keys
    std::string pending_key;
    std::optional<size_t> duplicate_slot;
  };

  size_t consumed() const { return static_cast<size_t>(*furthest_ - text_.data()); }

  // Our checks run once the parser has read a value; a number is only known complete after one
  // byte of look-ahead, which may be white space, so the position backs off over white space.
  bool fail(const std::string& message) {
    size_t at = consumed();
    while (at > 1 && std::string_view(" \t\r\n").find(text_[at - 1]) != std::string_view::npos) --at;
    if (error_.empty()) error_ = message + position_text(text_, at);
    return false;
  }

  // Extends the path by the step of a value about to start in the current container.
  void push_step() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.value.is_object()) {
      path_.push_back(PathStep{parent.pending_key, 0, false});
    } else {
      path_.push_back(PathStep{{}, parent.value.size(), true});
    }
  }
  void pop_step() {
    if (!path_.empty()) path_.pop_back();
  }

  bool check(const Value& v) {
    if (!rules_) return true;
    if (auto error = rules_->check_value(path_, v)) return fail(*error);
    return true;
  }

  void attach(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& parent = frames_.back();
    if (parent.value.is_object()) {
      auto& entries = static_cast<ObjectVector&>(parent.value.get_ref<Value::object_t&>());
      if (parent.duplicate_slot) {
        entries[*parent.duplicate_slot].second = std::move(v);
        parent.duplicate_slot.reset();
      } else {
        parent.keys.emplace(parent.pending_key, entries.size());
        entries.emplace_back(std::move(parent.pending_key), std::move(v));
      }
    } else {
      parent.value.get_ref<Value::array_t&>().push_back(std::move(v));
    }
  }

  bool scalar(Value v) {
    push_step();
    bool ok = check(v);
    pop_step();
    if (!ok) return false;
    attach(std::move(v));
    return true;
  }

  bool open(Value empty) {
    if (frames_.size() + 1 > max_depth_) return fail("recursion limit exceeded");
    push_step();
    if (!check(empty)) return false;
    frames_.push_back(Frame{std::move(empty), {}, {}, {}});
    return true;
  }

  bool close() {
    Value done = std::move(frames_.back().value);
    frames_.pop_back();
    pop_step();
    attach(std::move(done));
    return true;
  }

  std::string_view text_;
  const Rules* rules_;
  size_t max_depth_;
  const char** furthest_;
  std::vector<Frame> frames_;
  std::vector<PathStep> path_;
  Value result_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

common::Result<Value, std::string> parse(std::string_view text, const Rules* rules, size_t max_depth) {
  // The parser would skip a UTF-8 byte-order mark silently; a model file must not start with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return common::fail(std::string("expected value at line 1 column 1"));
  }
  const char* furthest = text.data();
  Builder builder(text, rules, max_depth, &furthest);
  TrackingIterator first(text.data(), &furthest);
  TrackingIterator last(text.data() + text.size(), &furthest);
  bool ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok || !builder.has_result()) {
    std::string error = builder.error();
    if (error.empty()) error = "invalid JSON" + position_text(text, static_cast<size_t>(furthest - text.data()));
    return common::fail(std::move(error));
  }
  return builder.take_result();
}

std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Value::value_t::string: return "string " + value.dump();
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace tessel::loader::json
