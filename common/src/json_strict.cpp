/*
 * Reads JSON text into a flat list of positioned tokens and builds values from that list, with
 * errors worded and placed by this code. tokenize runs nlohmann's SAX parser over a padded copy of
 * the text; TokenRecorder turns the events into tokens and keeps at most one error, so the list
 * may stop short. JsonCursor walks the tokens by index and meets that error when it runs out or in
 * finish. parse_tree and parse_ordered call finish after reading, because a complete value can
 * still be followed by something wrong. tokens_of goes the other way, from a value to tokens.
 */
#include "common/json_strict.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace common::json {
namespace {

// A char iterator that tells how far the lexer has read, so SAX events can be placed.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Points at a counter owned by tokenize, so copies of the iterator add to the same count, which
  // TokenRecorder reads while the parse runs.
  size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  // Goes through the prefix form, so the counter moves by one in either form.
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The four blanks JSON allows between tokens; std::isspace would also take vertical tab and form
// feed and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Turns byte offsets into lines and columns. The newline offsets are gathered once, in ascending
// order, so that a lookup is a binary search and not a scan of the text.
class Positions {
 public:
  explicit Positions(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') newlines_.push_back(i);
  }
  // Position after `offset` bytes have been consumed.
  JsonPos at(size_t offset) const {
    auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
    size_t before = static_cast<size_t>(it - newlines_.begin());
    size_t line_start = before == 0 ? 0 : newlines_[before - 1] + 1;
    return JsonPos{before + 1, offset - line_start};
  }

 private:
  std::vector<size_t> newlines_;
};

JsonError syntax(std::string message, JsonPos pos) { return JsonError{JsonErrorKind::Syntax, std::move(message), pos}; }
JsonError eof(std::string message, JsonPos pos) { return JsonError{JsonErrorKind::Eof, std::move(message), pos}; }

// Receives the SAX events and records them as tokens. What the references name must outlive the
// parse: the iterator changes consumed_ between events, so a handler reads it at once for its
// token's position. tokenize looks at failed() and not at the parser's result, so a handler that
// returns false must set error_ first.
class TokenRecorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TokenRecorder(std::string_view text, const Positions& positions, const size_t& consumed, size_t max_depth,
                std::vector<JsonToken>& tokens)
      : text_(text), positions_(positions), consumed_(consumed), max_depth_(max_depth), tokens_(tokens) {}

  bool null() override { return scalar(JsonToken{}); }
  bool boolean(bool v) override {
    JsonToken token;
    token.kind = JsonToken::Kind::Bool;
    token.boolean = v;
    return scalar(std::move(token));
  }
  bool number_integer(number_integer_t v) override {
    JsonToken token;
    token.kind = JsonToken::Kind::Signed;
    token.signed_value = v;
    return number(std::move(token));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonToken token;
    token.kind = JsonToken::Kind::Unsigned;
    token.unsigned_value = v;
    return number(std::move(token));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // JSON has no infinity or NaN, so such a value ends the parse instead of entering the token
    // list.
    if (!std::isfinite(v)) {
      error_ = syntax("number out of range", positions_.at(number_end()));
      return false;
    }
    JsonToken token;
    token.kind = JsonToken::Kind::Float;
    token.float_value = v;
    return number(std::move(token));
  }
  bool string(string_t& v) override {
    JsonToken token;
    token.kind = JsonToken::Kind::String;
    token.text = std::move(v);
    return scalar(std::move(token));
  }
  // JSON text has no binary values, so the parser does not raise this event here; the interface
  // requires the method.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open(JsonToken::Kind::BeginObject); }
  bool start_array(std::size_t) override { return open(JsonToken::Kind::BeginArray); }
  bool end_object() override { return close(JsonToken::Kind::EndObject); }
  bool end_array() override { return close(JsonToken::Kind::EndArray); }
  // The position is just after the key's closing quote, and duplicate-key errors point there. A
  // key is never the root value, so it bypasses place() and has to clear last_open_array_ itself.
  bool key(string_t& k) override {
    JsonToken token;
    token.kind = JsonToken::Kind::Key;
    token.text = std::move(k);
    token.pos = positions_.at(consumed_);
    tokens_.push_back(std::move(token));
    last_open_array_ = false;
    return true;
  }

  // Returning false stops the parse; the tokens recorded so far stay in the list.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    error_ = translate(position, last_token, ex.what());
    return false;
  }

  bool failed() const { return error_.has_value(); }
  // Call only after failed() has returned true, and only once, since the error is moved out.
  JsonError take_error() { return std::move(*error_); }
  size_t root_end_offset() const { return root_end_offset_; }
  bool root_is_number() const { return root_is_number_; }

 private:
  // The lexer reads one character past a number; the parsed text always has one (see
  // tokenize), so the number ends just before the last character read.
  size_t number_end() const { return consumed_ - 1; }

  bool number(JsonToken token) {
    // After "12" the lexer has read "12 ", so consumed_ is 3 and the number ends at 2.
    size_t end = number_end();
    token.pos = positions_.at(end);
    return place(std::move(token), end, true);
  }

  bool scalar(JsonToken token) {
    token.pos = positions_.at(consumed_);
    return place(std::move(token), consumed_, false);
  }

  // Common last step of scalars and closing brackets. Depth 0 means that the token completes the
  // root value, so its end is kept for the trailing-text check in tokenize.
  bool place(JsonToken token, size_t end_offset, bool is_number) {
    last_open_array_ = false;
    tokens_.push_back(std::move(token));
    if (depth_ == 0) {
      root_end_offset_ = end_offset;
      root_is_number_ = is_number;
    }
    return true;
  }

  bool open(JsonToken::Kind kind) {
    // Checked before counting, so max_depth_ levels are allowed: with a limit of 2, "[[" passes
    // and a third bracket fails. This also bounds the recursion of the readers that later walk the
    // tokens of a parsed text.
    if (depth_ + 1 > max_depth_) {
      error_ = syntax("recursion limit exceeded", positions_.at(consumed_));
      return false;
    }
    ++depth_;
    JsonToken token;
    token.kind = kind;
    // An opening bracket is placed just before itself and a closing one just after: in "[1]" the
    // two get columns 0 and 3.
    token.pos = positions_.at(consumed_ - 1);
    tokens_.push_back(std::move(token));
    // When the text ends right after "[", the parser complains of a missing value; this flag lets
    // translate call it an unfinished list.
    last_open_array_ = kind == JsonToken::Kind::BeginArray;
    return true;
  }

  bool close(JsonToken::Kind kind) {
    // Lowered first, so that place() sees depth 0 for the bracket that closes the root. The parser
    // reports a close only for a bracket it has opened, so the count does not go below zero.
    --depth_;
    JsonToken token;
    token.kind = kind;
    token.pos = positions_.at(consumed_);
    return place(std::move(token), consumed_, false);
  }

  // Returns the last character before `offset` that is not a blank, or NUL if there is none.
  char previous_non_space(size_t offset) const {
    while (offset > 0) {
      char c = text_[--offset];
      if (!is_space(c)) return c;
    }
    return '\0';
  }

  // Turns the lexer's or parser's complaint into the reader's wording and position.
  JsonError translate(size_t position, const std::string& last_token, std::string_view what) const {
    const size_t len = text_.size();
    // The parsed text is one blank longer than text_, so a position beyond len means that the
    // caller's text was used up. For "tru" the lexer fails on the added blank, at position 4 with
    // len 3.
    const bool at_eof = position > len;
    // Clamped, because the added blank and the end-of-input mark must not show up as columns of
    // the caller's text.
    const JsonPos here = positions_.at(std::min(position, len));
    const JsonPos end = positions_.at(len);

    // Tested on the whole message, since the overflow complaint has no "while parsing" part to
    // split off.
    if (what.find("number overflow") != std::string_view::npos) return syntax("number out of range", here);

    std::string_view context;
    std::string_view detail = what;
    // Splits the message at the library's own phrasing: "while parsing object key - unexpected
    // ..." gives the context "object key" and a detail that starts with "unexpected". The
    // comparisons below depend on these words, so a change in nlohmann's wording changes which
    // error is reported. A detail that matches none of them ends as "expected value".
    if (auto p = what.find("while parsing "); p != std::string_view::npos) {
      auto rest = what.substr(p + 14);
      auto dash = rest.find(" - ");
      context = rest.substr(0, dash);
      detail = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 3);
    }

    if (detail.starts_with("unexpected ")) {
      std::string_view token = detail.substr(11);
      // Cuts off the library's list of what it expected, so that only the token's name is
      // compared.
      token = token.substr(0, token.find(';'));
      // The text ended where a token was due. "[" alone comes with the context of a value, so
      // last_open_array_ is needed to call it a list; "[1," is a missing value.
      if (token == "end of input") {
        if (context == "object key" || context == "object separator" || context == "object")
          return eof("EOF while parsing an object", end);
        if (context == "array" || last_open_array_) return eof("EOF while parsing a list", end);
        return eof("EOF while parsing a value", end);
      }
      // Structural tokens are one character; the lexer's token text is only kept for others.
      size_t token_len = token.size() == 3 && token.front() == '\'' ? 1 : last_token.size();
      // Goes back from the end of the token to its first character; peek is the position once that
      // character has been read. In "[1 2]" the 2 ends at offset 4, so start is 3 and the error is
      // placed at column 4.
      size_t start = position >= token_len ? position - token_len : 0;
      JsonPos peek = positions_.at(std::min(start + 1, len));
      bool closing = token == "']'" || token == "'}'";
      // "[01]" arrives as 0 and then 1; a digit directly before the second number shows that the
      // two were written as one. In "[1 2]" a blank stands there, so the complaint is about the
      // missing comma.
      bool glued_number = token == "number literal" && start > 0 && is_digit(text_[start - 1]);
      if (glued_number) return syntax("invalid number", peek);
      // The parser accepts a closing brace right after the opening one, so a brace met where a key
      // is due must follow a comma.
      if (context == "object key") return syntax(token == "'}'" ? "trailing comma" : "key must be a string", peek);
      if (context == "object separator") return syntax("expected `:`", peek);
      if (context == "object") return syntax("expected `,` or `}`", peek);
      if (context == "array") return syntax("expected `,` or `]`", peek);
      // After a comma in an array the parser wants a value, so "[1,]" can be told only by looking
      // back in the text. In {"a":] a colon stands there, and the error stays "expected value".
      if (closing && previous_non_space(start) == ',') return syntax("trailing comma", peek);
      return syntax("expected value", peek);
    }

    if (detail.starts_with("invalid literal")) {
      if (at_eof) return eof("EOF while parsing a value", end);
      char first = last_token.empty() ? '\0' : last_token.front();
      // The token includes the character that failed, so more than one character means that at
      // least the first one matched a known word: "nulx" gives "expected ident", while "x" gives
      // "expected value".
      bool ident = (first == 't' || first == 'f' || first == 'n') && last_token.size() > 1;
      return syntax(ident ? "expected ident" : "expected value", here);
    }
    // With the quote missing, the added blank becomes part of the string and the lexer runs on to
    // the end, so the error is placed at the end of the text.
    if (detail.starts_with("invalid string: missing closing quote")) return eof("EOF while parsing a string", end);
    if (detail.starts_with("invalid string: control character"))
      return syntax("control character (\\u0000-\\u001F) found while parsing a string", here);
    if (detail.starts_with("invalid string: forbidden character after backslash")) return syntax("invalid escape", here);
    if (detail.starts_with("invalid string: '\\u' must be followed")) {
      // The added blank may have been read in place of a hex digit; then the string was cut short
      // and the escape is not wrong in itself.
      if (at_eof) return eof("EOF while parsing a string", end);
      return syntax("invalid escape", here);
    }
    if (detail.starts_with("invalid string: surrogate U+D800"))
      return syntax("lone leading surrogate in hex escape", here);
    // Takes the remaining string complaints, such as a trailing surrogate without a leading one or
    // bytes that are not UTF-8.
    if (detail.starts_with("invalid string")) return syntax("invalid unicode code point", here);
    if (detail.starts_with("invalid number")) {
      // "1." at the end of the text is an unfinished number, whereas "1.x" is a wrong one.
      if (at_eof) return eof("EOF while parsing a value", end);
      return syntax("invalid number", here);
    }
    return syntax("expected value", here);
  }

  std::string_view text_;
  const Positions& positions_;
  const size_t& consumed_;
  size_t max_depth_;
  std::vector<JsonToken>& tokens_;
  size_t depth_ = 0;
  // Offset just after the root value. place() sets it at depth 0, and tokenize reads it only after
  // a parse without error.
  size_t root_end_offset_ = 0;
  bool root_is_number_ = false;
  bool last_open_array_ = false;
  std::optional<JsonError> error_;
};

using OrderedEntries = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;

// Builds an order-keeping value from a tree by recursion. The only failure that starts here is a
// repeated key under DuplicateKeys::Reject.
JsonResult<nlohmann::ordered_json> convert(const JsonValue& value, DuplicateKeys duplicates) {
  using nlohmann::ordered_json;
  switch (value.kind) {
    case JsonValue::Kind::Null: return ordered_json(nullptr);
    case JsonValue::Kind::Bool: return ordered_json(value.boolean);
    case JsonValue::Kind::Signed: return ordered_json(value.signed_value);
    case JsonValue::Kind::Unsigned: return ordered_json(value.unsigned_value);
    case JsonValue::Kind::Float: return ordered_json(value.float_value);
    case JsonValue::Kind::String: return ordered_json(value.text);
    case JsonValue::Kind::Array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value.items) out.push_back(TRY(convert(item, duplicates)));
      return out;
    }
    case JsonValue::Kind::Object: {
      // The order-keeping object searches its members one by one; a hash of the keys seen keeps
      // duplicate detection and placement linear in the number of members.
      ordered_json out = ordered_json::object();
      // The cast reaches the vector of pairs under nlohmann's ordered_map, so that appending skips
      // the map's own search for the key. Keeping the keys unique is then up to this loop.
      auto& entries = static_cast<OrderedEntries&>(out.get_ref<ordered_json::object_t&>());
      entries.reserve(value.members.size());
      // Maps a key to its index in entries. The views point into value.members, which stays
      // unchanged during the loop.
      std::unordered_map<std::string_view, size_t> slots;
      slots.reserve(value.members.size());
      for (const auto& member : value.members) {
        auto [slot, fresh] = slots.try_emplace(member.key, entries.size());
        if (!fresh && duplicates == DuplicateKeys::Reject)
          return common::fail(JsonError{JsonErrorKind::Data, "duplicate field `" + member.key + "`", member.key_end});
        ordered_json converted = TRY(convert(member.value, duplicates));
        // A repeated key keeps its first place and takes the last value: a=1, b=2, a=3 becomes
        // a=3, b=2.
        if (fresh) entries.emplace_back(member.key, std::move(converted));
        else entries[slot->second].second = std::move(converted);
      }
      return out;
    }
  }
  return ordered_json(nullptr);
}

}  // namespace

std::string JsonError::text() const {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Joins the segments from the outermost inwards: key a, index 2 and key b give "a[2].b".
std::string JsonError::path_text() const {
  std::string out;
  for (const auto& segment : path) {
    if (segment.is_index) {
      out += "[" + std::to_string(segment.index) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += segment.key;
    }
  }
  return out;
}

std::string JsonError::text_with_path() const {
  std::string p = path_text();
  return p.empty() ? text() : p + ": " + text();
}

// Puts the key in front, since an error collects its path on the way out, innermost container
// first. The returned reference is to this same error, so a temporary must be used before it is
// gone.
JsonError&& JsonError::under_key(std::string_view key) && {
  path.insert(path.begin(), JsonPathSegment{std::string(key), 0, false});
  return std::move(*this);
}

JsonError&& JsonError::under_index(size_t index) && {
  path.insert(path.begin(), JsonPathSegment{{}, index, true});
  return std::move(*this);
}

// Searches from the back, so a repeated key gives its last value, as DuplicateKeys::KeepLast does.
// The pointer leads into this value's members and holds only while they stay unchanged; null means
// that the key is missing.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// On failure the tokens before the error stay in the result beside it, so a reader can meet a
// problem of its own in the good part first.
JsonTokens tokenize(std::string_view text, const JsonParseOptions& options) {
  JsonTokens out;
  Positions positions(text);
  // A byte-order mark is not JSON, though nlohmann would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    out.error = syntax("expected value", positions.at(1));
    return out;
  }

  // A closing blank gives the lexer a character to stop on after a final number, so every
  // number ends one character before the lexer's read position. The reported positions
  // stay within the caller's text.
  std::string padded;
  padded.reserve(text.size() + 1);
  padded.append(text);
  padded += ' ';
  size_t consumed = 0;
  // Typical JSON has a token every eight bytes or more; reserving that many spares the growing
  // vector most of its copies (pages left untouched cost nothing).
  out.tokens.reserve(text.size() / 8 + 1);
  TokenRecorder recorder(text, positions, consumed, options.max_depth, out.tokens);
  CountingIterator first{padded.data(), &consumed};
  CountingIterator last{padded.data() + padded.size(), &consumed};
  // Not strict, so the parser stops after the root value and the check below words what follows
  // it. The result is not needed, because a stopped parse has left its error in the recorder.
  nlohmann::json::sax_parse(first, last, &recorder, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (recorder.failed()) {
    out.error = recorder.take_error();
    return out;
  }

  if (!options.allow_trailing) {
    // Blanks after the root value are passed over, and the first other byte is the error: "1 2"
    // gives at = 2 and column 3.
    size_t at = recorder.root_end_offset();
    size_t value_end = at;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at < text.size()) {
      // "01" reads as 0 then 1 in the lexer; it is one bad number to a person.
      bool glued_digit = at == value_end && recorder.root_is_number() && is_digit(text[at]);
      out.error = syntax(glued_digit ? "invalid number" : "trailing characters", positions.at(at + 1));
    }
  }
  return out;
}

// Covers the whole document. The cursor does not own the tokens, which must outlive it.
JsonCursor::JsonCursor(JsonTokens& tokens) : tokens_(&tokens), at_(0), end_(tokens.tokens.size()) {}

// Covers the tokens from begin up to, but not including, end.
JsonCursor::JsonCursor(JsonTokens& tokens, size_t begin, size_t end, bool replay)
    : tokens_(&tokens), at_(begin), end_(end), replay_(replay) {}

JsonError JsonCursor::ran_out() const {
  // Only the whole document's cursor meets the reading's own failure; a held value is
  // complete, so a reader that runs past it has read more than one value.
  if (!replay_ && tokens_->error) return *tokens_->error;
  return JsonError{JsonErrorKind::Eof, "EOF while parsing a value", pos()};
}

JsonResult<const JsonToken*> JsonCursor::peek() {
  if (at_ == end_) return common::fail(ran_out());
  return &tokens_->tokens[at_];
}

// Hands out a changeable token, because take_text may move its string away.
JsonResult<JsonToken*> JsonCursor::next() {
  if (at_ == end_) return common::fail(ran_out());
  return &tokens_->tokens[at_++];
}

// Position of the last token taken, or the start of the text if there is none before the cursor.
JsonPos JsonCursor::pos() const {
  if (at_ == 0) return JsonPos{1, 0};
  return tokens_->tokens[at_ - 1].pos;
}

JsonResult<void> JsonCursor::skip() {
  // Iterative, so that the skip needs no stack of its own; the nesting limit already holds.
  size_t depth = 0;
  // The cursor must stand at the start of a value. A scalar leaves depth at 0 and ends the loop at
  // once; for [1,[2]] the depth runs 1, 1, 2, 2, 1, 0 and six tokens are taken.
  do {
    const JsonToken* token = TRY(next());
    switch (token->kind) {
      case JsonToken::Kind::BeginObject:
      case JsonToken::Kind::BeginArray: ++depth; break;
      case JsonToken::Kind::EndObject:
      case JsonToken::Kind::EndArray: --depth; break;
      default: break;
    }
  } while (depth > 0);
  return {};
}

// Steps over one value and remembers its range of token indexes, so that it can be read later,
// even more than once, without copying tokens.
JsonResult<JsonCursor::Held> JsonCursor::hold() {
  size_t begin = at_;
  TRY_VOID(skip());
  return Held{begin, at_};
}

JsonCursor JsonCursor::replay(Held held) const { return JsonCursor(*tokens_, held.begin, held.end, true); }

// A held value may be replayed again, so its strings are copied; the document's own cursor passes
// a token once and can move the string out.
std::string JsonCursor::take_text(JsonToken& token) const {
  if (replay_) return token.text;
  return std::move(token.text);
}

// Builds a tree by recursion. An error gets a path segment from each container it leaves: for
// {"a":[1,[ the inner array fails, the outer one adds index 1 and the object adds its key, which
// gives "a[1]".
JsonResult<JsonValue> JsonCursor::read_tree() {
  JsonToken* token = TRY(next());
  JsonValue value;
  value.end = token->pos;
  switch (token->kind) {
    case JsonToken::Kind::Null: break;
    case JsonToken::Kind::Bool:
      value.kind = JsonValue::Kind::Bool;
      value.boolean = token->boolean;
      break;
    case JsonToken::Kind::Signed:
      value.kind = JsonValue::Kind::Signed;
      value.signed_value = token->signed_value;
      break;
    case JsonToken::Kind::Unsigned:
      value.kind = JsonValue::Kind::Unsigned;
      value.unsigned_value = token->unsigned_value;
      break;
    case JsonToken::Kind::Float:
      value.kind = JsonValue::Kind::Float;
      value.float_value = token->float_value;
      break;
    case JsonToken::Kind::String:
      value.kind = JsonValue::Kind::String;
      value.text = take_text(*token);
      break;
    case JsonToken::Kind::BeginArray: {
      value.kind = JsonValue::Kind::Array;
      value.start = token->pos;
      // Only peeks, because a token that is not the closing bracket belongs to the recursive call.
      while (TRY(peek())->kind != JsonToken::Kind::EndArray) {
        auto item = read_tree();
        // The failed item has not been added, so items.size() is its index.
        if (!item.ok()) return common::fail(std::move(item).error().under_index(value.items.size()));
        value.items.push_back(std::move(item).value());
      }
      value.end = TRY(next())->pos;
      break;
    }
    case JsonToken::Kind::BeginObject: {
      value.kind = JsonValue::Kind::Object;
      value.start = token->pos;
      for (;;) {
        JsonToken* key = TRY(next());
        if (key->kind == JsonToken::Kind::EndObject) {
          value.end = key->pos;
          break;
        }
        JsonMember member;
        member.key = take_text(*key);
        member.key_end = key->pos;
        auto item = read_tree();
        if (!item.ok()) return common::fail(std::move(item).error().under_key(member.key));
        member.value = std::move(item).value();
        value.members.push_back(std::move(member));
      }
      break;
    }
    // No value starts with these; they turn up when the cursor does not stand at a value.
    case JsonToken::Kind::Key:
    case JsonToken::Kind::EndObject:
    case JsonToken::Kind::EndArray:
      return common::fail(JsonError{JsonErrorKind::Syntax, "expected value", token->pos});
  }
  return value;
}

// Unread tokens are reported first. With the tokens used up, the document's error may still be
// waiting, such as text after the root value; a replay cursor leaves that one alone.
JsonResult<void> JsonCursor::finish() {
  if (at_ != end_) return common::fail(JsonError{JsonErrorKind::Syntax, "trailing characters", pos()});
  if (!replay_ && tokens_->error) return common::fail(*tokens_->error);
  return {};
}

JsonResult<JsonValue> parse_tree(std::string_view text, const JsonParseOptions& options) {
  JsonTokens tokens = tokenize(text, options);
  JsonCursor cursor(tokens);
  JsonValue tree = TRY(cursor.read_tree());
  TRY_VOID(cursor.finish());
  return tree;
}

namespace {

// Builds the order-keeping value straight from the tokens, with no tree in between. A repeated
// key is noted, not reported at once: a syntax error anywhere in the text is reported first,
// as when the whole text is read before any key is checked.
class OrderedReader {
 public:
  OrderedReader(JsonCursor& cursor, DuplicateKeys duplicates) : cursor_(cursor), duplicates_(duplicates) {}

  JsonResult<nlohmann::ordered_json> read() {
    using nlohmann::ordered_json;
    JsonToken* token = TRY(cursor_.next());
    switch (token->kind) {
      case JsonToken::Kind::Null: return ordered_json(nullptr);
      case JsonToken::Kind::Bool: return ordered_json(token->boolean);
      case JsonToken::Kind::Signed: return ordered_json(token->signed_value);
      case JsonToken::Kind::Unsigned: return ordered_json(token->unsigned_value);
      case JsonToken::Kind::Float: return ordered_json(token->float_value);
      case JsonToken::Kind::String: return ordered_json(cursor_.take_text(*token));
      case JsonToken::Kind::BeginArray: {
        ordered_json out = ordered_json::array();
        auto& items = out.get_ref<ordered_json::array_t&>();
        while (TRY(cursor_.peek())->kind != JsonToken::Kind::EndArray) {
          auto item = read();
          if (!item.ok()) return common::fail(with_path(std::move(item).error(), [&](JsonError&& e) {
            return std::move(e).under_index(items.size());
          }));
          items.push_back(std::move(item).value());
        }
        TRY(cursor_.next());
        return out;
      }
      case JsonToken::Kind::BeginObject: {
        // The order-keeping object searches its members one by one; a hash of the keys seen
        // keeps duplicate detection and placement linear in the number of members.
        ordered_json out = ordered_json::object();
        auto& entries = static_cast<OrderedEntries&>(out.get_ref<ordered_json::object_t&>());
        // Owns copies of the keys, unlike the map in convert: the name is moved into entries,
        // which may also reallocate, so a view of it would not last.
        std::unordered_map<std::string, size_t> slots;
        for (;;) {
          JsonToken* key = TRY(cursor_.next());
          if (key->kind == JsonToken::Kind::EndObject) break;
          std::string name = cursor_.take_text(*key);
          const JsonPos key_end = key->pos;
          auto item = read();
          if (!item.ok()) return common::fail(with_path(std::move(item).error(), [&](JsonError&& e) {
            return std::move(e).under_key(name);
          }));
          // Must run before the name is moved away; entries.size() is the index that a new member
          // will get.
          auto [slot, fresh] = slots.try_emplace(name, entries.size());
          if (fresh) {
            entries.emplace_back(std::move(name), std::move(item).value());
            continue;
          }
          // Only the first repeat noted is kept. A member's value is read before its key is
          // checked, so a repeat inside the value is noted earlier.
          if (duplicates_ == DuplicateKeys::Reject && !duplicate_)
            duplicate_ = JsonError{JsonErrorKind::Data, "duplicate field `" + name + "`", key_end};
          entries[slot->second].second = std::move(item).value();
        }
        return out;
      }
      case JsonToken::Kind::Key:
      case JsonToken::Kind::EndObject:
      case JsonToken::Kind::EndArray: break;
    }
    return common::fail(JsonError{JsonErrorKind::Syntax, "expected value", token->pos});
  }

  // Call after read(); empty if no key was repeated or if repeats are not rejected.
  std::optional<JsonError> take_duplicate() { return std::move(duplicate_); }

 private:
  // Reading errors name the path to where they happened, as the tree reader's do.
  template <class Extend>
  static JsonError with_path(JsonError error, Extend extend) {
    return error.is_syntax() ? extend(std::move(error)) : std::move(error);
  }

  JsonCursor& cursor_;
  DuplicateKeys duplicates_;
  std::optional<JsonError> duplicate_;
};

}  // namespace

JsonResult<nlohmann::ordered_json> parse_ordered(std::string_view text, DuplicateKeys duplicates,
                                                 const JsonParseOptions& options) {
  JsonTokens tokens = tokenize(text, options);
  JsonCursor cursor(tokens);
  OrderedReader reader(cursor, duplicates);
  // The order of these steps decides which error wins: {"a":1,"a":2} followed by x gives "trailing
  // characters", not the duplicate field.
  nlohmann::ordered_json value = TRY(reader.read());
  TRY_VOID(cursor.finish());
  if (auto duplicate = reader.take_duplicate()) return common::fail(std::move(*duplicate));
  return value;
}

nlohmann::ordered_json to_ordered_json(const JsonValue& value) {
  // KeepLast gives convert no reason to fail, so the value can be taken without a check.
  return std::move(convert(value, DuplicateKeys::KeepLast).value());
}

namespace {

// No text stands behind these tokens, so their position keeps its default.
JsonToken bracket(JsonToken::Kind kind) {
  JsonToken token;
  token.kind = kind;
  return token;
}

// Appends one value in document order, the reverse of OrderedReader::read. Scalars share the push
// at the end; containers return early because they have pushed their own brackets.
void append_tokens(const nlohmann::ordered_json& value, std::vector<JsonToken>& out) {
  using Type = nlohmann::ordered_json::value_t;
  JsonToken token;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    // The tokens have no form for discarded or binary values, so both are written as null.
    case Type::binary: break;
    case Type::boolean:
      token.kind = JsonToken::Kind::Bool;
      token.boolean = value.get<bool>();
      break;
    case Type::number_integer: {
      // As the parser does: Signed holds negative integers only.
      const int64_t n = value.get<int64_t>();
      // A 5 stored as a signed integer becomes Unsigned 5, while -5 stays Signed, so readers see
      // the same kinds as for parsed text.
      if (n < 0) {
        token.kind = JsonToken::Kind::Signed;
        token.signed_value = n;
      } else {
        token.kind = JsonToken::Kind::Unsigned;
        token.unsigned_value = static_cast<uint64_t>(n);
      }
      break;
    }
    case Type::number_unsigned:
      token.kind = JsonToken::Kind::Unsigned;
      token.unsigned_value = value.get<uint64_t>();
      break;
    case Type::number_float:
      token.kind = JsonToken::Kind::Float;
      token.float_value = value.get<double>();
      break;
    case Type::string:
      token.kind = JsonToken::Kind::String;
      token.text = value.get_ref<const std::string&>();
      break;
    case Type::array:
      out.push_back(bracket(JsonToken::Kind::BeginArray));
      for (const auto& item : value) append_tokens(item, out);
      out.push_back(bracket(JsonToken::Kind::EndArray));
      return;
    case Type::object:
      out.push_back(bracket(JsonToken::Kind::BeginObject));
      for (auto it = value.begin(); it != value.end(); ++it) {
        JsonToken key;
        key.kind = JsonToken::Kind::Key;
        key.text = it.key();
        out.push_back(std::move(key));
        append_tokens(it.value(), out);
      }
      out.push_back(bracket(JsonToken::Kind::EndObject));
      return;
  }
  out.push_back(std::move(token));
}

}  // namespace

// Copies the strings, so a cursor may move them out of the tokens without changing `value`.
JsonTokens tokens_of(const nlohmann::ordered_json& value) {
  JsonTokens out;
  append_tokens(value, out.tokens);
  return out;
}

}  // namespace common::json
