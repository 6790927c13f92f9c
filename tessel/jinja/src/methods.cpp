/*
 * Runs the Python-style methods that templates call on strings, lists and maps, none of which
 * changes its receiver. A name is looked up by receiver kind in `kMethods`, and `bound_method`
 * wraps the function found there together with its receiver into a callable value. Apart from
 * `str_format`, which reads the call directly, the functions take their arguments through `Args`,
 * which turns wrong counts and types into errors naming the method. Templates count positions in
 * characters while the strings are UTF-8 bytes, so `char_span` converts on the way in and
 * `char_index` on the way out. Work that grows with its input is charged to `RenderBudget` in many
 * places before it is done, so an exhausted budget surfaces as an ordinary error result.
 */
#include "methods.h"

#include <algorithm>
#include <utf8proc.h>

#include "common/utf8.h"
#include "ops.h"
#include "tessel/jinja/environment.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/strings.h"

namespace tessel::jinja {
namespace {

// The arguments of one method call, read as Python binds them: by position, else by keyword.
class Args {
 public:
  // Keeps a view of the name and a reference to the call, so an `Args` must not outlive either;
  // the methods here use it only as a local or a temporary.
  Args(std::string_view method, const CallArgs& call) : method_(method), call_(call) {}

  // Positional and keyword arguments count together against the limit, so `center(5,
  // fillchar='*')` uses up both of its two places.
  JResult<void> at_most(size_t n) const {
    if (call_.args.size() + call_.kwargs.size() <= n) return {};
    return common::fail(too_many_arguments(std::string(method_) + "() takes at most " + std::to_string(n) +
                                           " argument" + (n == 1 ? "" : "s")));
  }
  // An absent argument reads as undefined, and the other readers build on that.
  Value get(size_t index, std::string_view name) const { return call_.get(index, name); }
  // An argument passed explicitly but undefined counts as not given.
  bool given(size_t index, std::string_view name) const { return !get(index, name).is_undefined(); }

  // For a required text: an absent argument is undefined, hence not a string, and gets the same
  // type error as a number or none would.
  JResult<std::string> text(size_t index, std::string_view name) const {
    Value v = get(index, name);
    if (v.is_string()) return v.as_string();
    return common::fail(type_error(std::string("argument ") + std::string(name) + " must be a string, not " + v.type_name()));
  }
  // A text, or none for an absent or none argument.
  JResult<std::optional<std::string>> optional_text(size_t index, std::string_view name) const {
    Value v = get(index, name);
    if (v.is_undefined() || v.is_none()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(index, name)));
  }
  // Booleans pass as integers, as in Python, where True is 1. Floats are refused rather than
  // truncated.
  JResult<std::optional<int64_t>> optional_int(size_t index, std::string_view name) const {
    Value v = get(index, name);
    if (v.is_undefined() || v.is_none()) return std::optional<int64_t>();
    if (v.is_int() || v.is_bool()) return std::optional<int64_t>(v.as_int());
    return common::fail(type_error(std::string("argument ") + std::string(name) + " must be an integer, not " + v.type_name()));
  }
  // None is folded into "absent" by `optional_int`, so passing none for a required integer is also
  // reported as missing.
  JResult<int64_t> integer(size_t index, std::string_view name) const {
    auto v = TRY(optional_int(index, name));
    if (!v) return common::fail(type_error("missing argument " + std::string(name)));
    return *v;
  }
  // Only builds the error, prefixed with the method name; the caller still has to wrap it in
  // `common::fail`.
  JinjaError type_error(std::string detail) const {
    return invalid_operation(std::string(method_) + "(): " + std::move(detail));
  }

 private:
  std::string_view method_;
  const CallArgs& call_;
};

// Python's slice of a text by character positions (`text[start:end]`) as byte offsets;
// `reaches` is false when start lies beyond the text, where find and its kin find nothing.
struct CharSpan {
  // Byte offsets into the whole text, `to` exclusive. They stay zero when `reaches` is false, so
  // check that flag before using them.
  size_t from = 0, to = 0;
  int64_t first_char = 0;  // the character at `from`
  bool reaches = true;
};

// Reads the start argument at `index` and the end argument right after it. Example: "añb" has 3
// characters in 4 bytes; start -2 with no end gives lo = 1 and hi = 3, hence from = 1, to = 4 and
// first_char = 1.
JResult<CharSpan> char_span(std::string_view s, const Args& a, size_t index) {
  auto start = TRY(a.optional_int(index, "start")), end = TRY(a.optional_int(index + 1, "end"));
  const int64_t n = static_cast<int64_t>(utf8_char_count(s));
  int64_t lo = start.value_or(0), hi = end.value_or(n);
  // A negative position counts from the end and stops at 0 when it goes past the beginning: -5 in
  // a text of 3 characters becomes 0.
  if (lo < 0) lo = std::max<int64_t>(lo + n, 0);
  if (hi < 0) hi = std::max<int64_t>(hi + n, 0);
  // Only the end is cut to the length. The start stays as given, because the next test must still
  // see that it lies beyond the text.
  hi = std::min(hi, n);
  CharSpan span;
  // A start equal to the length still reaches: in "abc", an empty text is found at 3 but not at 4.
  span.reaches = lo <= n && lo <= hi;
  if (!span.reaches) return span;
  span.first_char = lo;
  span.from = utf8_char_offset(s, static_cast<size_t>(lo));
  // Measured from `from` onward, so the characters before the span are not walked a second time.
  span.to = span.from + utf8_char_offset(s.substr(span.from), static_cast<size_t>(hi - lo));
  return span;
}

// Turns a byte offset in the whole text back into a character position, counting only from the
// start of the span. `byte_at` must not lie before `span.from`, or the subtraction wraps around.
// In "añb" with from = 1 and first_char = 1, byte 3 gives 1 + 1 = 2.
int64_t char_index(std::string_view s, const CharSpan& span, size_t byte_at) {
  return span.first_char + static_cast<int64_t>(utf8_char_count(s.substr(span.from, byte_at - span.from)));
}

// The receiver must be a string, which holds because the functions using this stand only in the
// String rows of `kMethods`. The result is a reference into the receiver, so views taken from it
// last only as long as `self`.
const std::string& self_text(const Value& self) { return self.as_string(); }

// Takes the pieces by value so that each string can be moved into the list instead of copied.
Value text_list(std::vector<std::string> pieces) {
  ValueList out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) out.emplace_back(std::move(piece));
  return Value(std::move(out));
}

// A text of `width` characters at least: `s` with `fill` on the left and on the right.
JResult<Value> padded(const Value& self, const CallArgs& call, std::string_view method, char how) {
  // `how` names the side the text keeps: 'l' puts all the fill on the right, 'r' all of it on the
  // left, and any other value centres.
  Args a(method, call);
  TRY_VOID(a.at_most(2));
  int64_t width = TRY(a.integer(0, "width"));
  std::string fill = " ";
  if (a.given(1, "fillchar")) {
    fill = TRY(a.text(1, "fillchar"));
    // One character, not one byte: "é" is a valid fill and takes two bytes, which is why the sizes
    // below multiply by `fill.size()`.
    if (utf8_char_count(fill) != 1) return common::fail(a.type_error("the fill character must be exactly one character long"));
  }
  const std::string& s = self_text(self);
  const int64_t length = static_cast<int64_t>(utf8_char_count(s));
  // Also covers zero and negative widths, and guarantees that the margin below is positive before
  // it becomes unsigned.
  if (width <= length) return self;
  const uint64_t margin = static_cast<uint64_t>(width - length);
  // Dividing the limit instead of multiplying the margin keeps the test free of overflow; once it
  // passes, the product on the next line cannot overflow either.
  if (margin > kMaxBuiltBytes / fill.size()) return common::fail(invalid_operation(std::string(method) + "() width is too large"));
  TRY_VOID(RenderBudget::spend_checked(margin * fill.size()));
  // When centring an odd margin, the spare fill goes left only if the width is odd too, as in
  // Python. "ab" in 5: margin 3, left = 1 + 1 = 2, right 1. "a" in 4: margin 3, left = 1 + 0 = 1,
  // right 2.
  uint64_t left = how == 'l' ? 0 : how == 'r' ? margin : margin / 2 + (margin & static_cast<uint64_t>(width) & 1);
  std::string out;
  for (uint64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (uint64_t i = left; i < margin; ++i) out += fill;
  return Value(std::move(out));
}

JResult<Value> str_center(const Value& self, const CallArgs& a) { return padded(self, a, "center", 'c'); }
JResult<Value> str_ljust(const Value& self, const CallArgs& a) { return padded(self, a, "ljust", 'l'); }
JResult<Value> str_rjust(const Value& self, const CallArgs& a) { return padded(self, a, "rjust", 'r'); }

JResult<Value> str_zfill(const Value& self, const CallArgs& call) {
  Args a("zfill", call);
  TRY_VOID(a.at_most(1));
  int64_t width = TRY(a.integer(0, "width"));
  const std::string& s = self_text(self);
  const int64_t length = static_cast<int64_t>(utf8_char_count(s));
  // As in `padded`, a width that adds nothing returns the receiver and keeps the margin positive.
  if (width <= length) return self;
  const uint64_t margin = static_cast<uint64_t>(width - length);
  if (margin > kMaxBuiltBytes) return common::fail(invalid_operation("zfill() width is too large"));
  TRY_VOID(RenderBudget::spend_checked(margin));
  // A leading sign stays in front of the zeros and is part of the length: "-42" to width 5 has
  // margin 2 and becomes "-0042".
  size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return Value(s.substr(0, sign) + std::string(margin, '0') + s.substr(sign));
}

// The text function is a template argument, so each instantiation is a plain function whose
// address fits a `MethodFn` slot in the table.
template <std::string (*Change)(std::string_view)>
JResult<Value> recased(const Value& self, const CallArgs& call) {
  // One label serves all instantiations, so the error for an extra argument does not name the
  // particular method.
  TRY_VOID(Args("case change", call).at_most(0));
  return Value(Change(self_text(self)));
}

JResult<Value> str_strip_as(const Value& self, const CallArgs& call, std::string_view method, bool left, bool right) {
  Args a(method, call);
  TRY_VOID(a.at_most(1));
  // Absent and none both arrive as an empty optional, which is distinct from an empty text given
  // as `chars`.
  return Value(python_strip(self_text(self), TRY(a.optional_text(0, "chars")), left, right));
}
JResult<Value> str_strip(const Value& self, const CallArgs& a) { return str_strip_as(self, a, "strip", true, true); }
JResult<Value> str_lstrip(const Value& self, const CallArgs& a) { return str_strip_as(self, a, "lstrip", true, false); }
JResult<Value> str_rstrip(const Value& self, const CallArgs& a) { return str_strip_as(self, a, "rstrip", false, true); }

JResult<Value> str_split_as(const Value& self, const CallArgs& call, bool from_end) {
  Args a(from_end ? "rsplit" : "split", call);
  TRY_VOID(a.at_most(2));
  auto sep = TRY(a.optional_text(0, "sep"));
  // Only a separator that was given can be empty; an absent or none separator stays an empty
  // optional and is passed on as such.
  if (sep && sep->empty()) return common::fail(invalid_operation("empty separator"));
  // -1 is Python's value for "no limit", and stands in when the argument is absent or none.
  long max_splits = static_cast<long>(TRY(a.optional_int(1, "maxsplit")).value_or(-1));
  const std::string& s = self_text(self);
  return text_list(from_end ? python_rsplit(s, sep, max_splits) : python_split(s, sep, max_splits));
}
JResult<Value> str_split(const Value& self, const CallArgs& a) { return str_split_as(self, a, false); }
JResult<Value> str_rsplit(const Value& self, const CallArgs& a) { return str_split_as(self, a, true); }

JResult<Value> str_splitlines(const Value& self, const CallArgs& call) {
  Args a("splitlines", call);
  TRY_VOID(a.at_most(1));
  // Any truthy value keeps the line ends, not only a boolean; an absent argument is undefined.
  return text_list(python_splitlines(self_text(self), a.get(0, "keepends").truthy()));
}

JResult<Value> str_replace(const Value& self, const CallArgs& call) {
  Args a("replace", call);
  TRY_VOID(a.at_most(3));
  // Both texts are required, so a missing or none `new` is an error rather than a deletion.
  std::string from = TRY(a.text(0, "old")), to = TRY(a.text(1, "new"));
  int64_t count = TRY(a.optional_int(2, "count")).value_or(-1);
  return Value(TRY(python_replace(self_text(self), from, to, count)));
}

// startswith / endswith: a text or a list (Python's tuple) of alternatives, within start..end.
JResult<Value> str_affix(const Value& self, const CallArgs& call, bool at_start) {
  Args a(at_start ? "startswith" : "endswith", call);
  TRY_VOID(a.at_most(3));
  // An absent argument is undefined, fits neither branch below, and ends in the type error.
  Value affix = a.get(0, "prefix");
  std::vector<std::string> alternatives;
  if (affix.is_string()) {
    alternatives.push_back(affix.as_string());
  } else if (affix.is_list()) {
    for (const auto& alt : affix.as_list()) {
      // The alternatives are all checked before any is compared, so a wrong type is reported even
      // if an earlier alternative would have matched.
      if (!alt.is_string()) return common::fail(a.type_error("a tuple of alternatives must hold strings only"));
      alternatives.push_back(alt.as_string());
    }
  } else {
    return common::fail(a.type_error(std::string("the argument must be a string or a tuple of strings, not ") + affix.type_name()));
  }
  const std::string& s = self_text(self);
  CharSpan span = TRY(char_span(s, a, 1));
  // Must come before the comparison: an empty affix matches every span, yet Python answers false
  // when the start lies beyond the text.
  if (!span.reaches) return Value(false);
  std::string_view part = std::string_view(s).substr(span.from, span.to - span.from);
  for (const auto& x : alternatives) {
    // Without this, `part.size() - x.size()` would wrap around in the suffix test and `substr`
    // would throw.
    if (x.size() > part.size()) continue;
    if (at_start ? part.substr(0, x.size()) == x : part.substr(part.size() - x.size()) == x) return Value(true);
  }
  return Value(false);
}
JResult<Value> str_startswith(const Value& self, const CallArgs& a) { return str_affix(self, a, true); }
JResult<Value> str_endswith(const Value& self, const CallArgs& a) { return str_affix(self, a, false); }

// find, rfind, index, rindex: the character position of `sub` within start..end.
JResult<Value> str_search(const Value& self, const CallArgs& call, std::string_view method, bool from_end, bool must_find) {
  Args a(method, call);
  TRY_VOID(a.at_most(3));
  std::string sub = TRY(a.text(0, "sub"));
  const std::string& s = self_text(self);
  CharSpan span = TRY(char_span(s, a, 1));
  size_t at = std::string_view::npos;
  if (span.reaches) {
    // The part begins at byte 0, not at the start of the span, so hits are offsets into the whole
    // text as `char_index` expects. Its end is cut at the span's end so that no match can run past
    // it.
    std::string_view part = std::string_view(s).substr(0, span.to);
    at = from_end ? rfind_text(part, sub, span.to) : find_text(part, sub, span.from);
    // A backward search knows nothing of the start. "abcabc".rfind("abc", 4) hits byte 3, which
    // lies before the span, so it counts as not found; since it was the last hit, no later one is
    // missed.
    if (at != std::string_view::npos && at < span.from) at = std::string_view::npos;
  }
  // The single point where the two families part: index and rindex fail, find and rfind answer -1.
  if (at == std::string_view::npos) {
    if (must_find) return common::fail(invalid_operation("substring not found"));
    return Value(int64_t{-1});
  }
  return Value(char_index(s, span, at));
}
JResult<Value> str_find(const Value& self, const CallArgs& a) { return str_search(self, a, "find", false, false); }
JResult<Value> str_rfind(const Value& self, const CallArgs& a) { return str_search(self, a, "rfind", true, false); }
JResult<Value> str_index(const Value& self, const CallArgs& a) { return str_search(self, a, "index", false, true); }
JResult<Value> str_rindex(const Value& self, const CallArgs& a) { return str_search(self, a, "rindex", true, true); }

JResult<Value> str_count(const Value& self, const CallArgs& call) {
  Args a("count", call);
  TRY_VOID(a.at_most(3));
  std::string sub = TRY(a.text(0, "sub"));
  const std::string& s = self_text(self);
  CharSpan span = TRY(char_span(s, a, 1));
  if (!span.reaches) return Value(int64_t{0});
  std::string_view part = std::string_view(s).substr(span.from, span.to - span.from);
  // An empty text fits before each character and once at the end: "abc" gives 4. The case must be
  // handled here, since the loop below would never move forward by zero bytes.
  if (sub.empty()) return Value(static_cast<int64_t>(utf8_char_count(part)) + 1);
  int64_t count = 0;
  // Resumes after the whole match, so overlapping ones are not counted: "aaa" holds "aa" once.
  for (size_t at = find_text(part, sub); at != std::string_view::npos; at = find_text(part, sub, at + sub.size())) {
    ++count;
    TRY_VOID(RenderBudget::spend_checked(kElementUnits));
  }
  return Value(count);
}

JResult<Value> str_partition_as(const Value& self, const CallArgs& call, bool from_end) {
  Args a(from_end ? "rpartition" : "partition", call);
  TRY_VOID(a.at_most(1));
  std::string sep = TRY(a.text(0, "sep"));
  if (sep.empty()) return common::fail(invalid_operation("empty separator"));
  const std::string& s = self_text(self);
  size_t at = from_end ? rfind_text(s, sep) : find_text(s, sep);
  // Without a separator the whole text stays at the end where the search began: first for
  // partition, last for rpartition.
  if (at == std::string_view::npos)
    return Value(from_end ? ValueList{Value(""), Value(""), self} : ValueList{self, Value(""), Value("")});
  // The list has three items in every case, so a template can unpack it without a check. "a=b=c"
  // at "=" gives "a", "=", "b=c", and from the end "a=b", "=", "c".
  return Value(ValueList{Value(s.substr(0, at)), Value(sep), Value(s.substr(at + sep.size()))});
}
JResult<Value> str_partition(const Value& self, const CallArgs& a) { return str_partition_as(self, a, false); }
JResult<Value> str_rpartition(const Value& self, const CallArgs& a) { return str_partition_as(self, a, true); }

JResult<Value> str_remove_affix(const Value& self, const CallArgs& call, bool prefix) {
  Args a(prefix ? "removeprefix" : "removesuffix", call);
  TRY_VOID(a.at_most(1));
  std::string x = TRY(a.text(0, prefix ? "prefix" : "suffix"));
  const std::string& s = self_text(self);
  // The length test also protects the suffix branch, where `s.size() - x.size()` would otherwise
  // wrap around.
  if (x.empty() || x.size() > s.size()) return self;
  if (prefix) return s.compare(0, x.size(), x) == 0 ? Value(s.substr(x.size())) : self;
  return s.compare(s.size() - x.size(), x.size(), x) == 0 ? Value(s.substr(0, s.size() - x.size())) : self;
}
JResult<Value> str_removeprefix(const Value& self, const CallArgs& a) { return str_remove_affix(self, a, true); }
JResult<Value> str_removesuffix(const Value& self, const CallArgs& a) { return str_remove_affix(self, a, false); }

JResult<Value> str_join(const Value& self, const CallArgs& call) {
  Args a("join", call);
  TRY_VOID(a.at_most(1));
  const std::string& separator = self_text(self);
  std::string out;
  size_t i = 0;
  // `iterate` decides what can be joined: a text gives its characters, so "-" joins "abc" to
  // "a-b-c", a map gives its keys, and an undefined or absent argument gives an empty text.
  for (const auto& item : TRY(iterate(a.get(0, "iterable")))) {
    if (!item.is_string())
      return common::fail(a.type_error("sequence item " + std::to_string(i) + ": expected a string, " + item.type_name() + " found"));
    // Charged before the text grows. The separator is charged for the first item too, though none
    // is written there, which makes the charge a slight overestimate.
    TRY_VOID(RenderBudget::spend_checked(separator.size() + item.as_string().size()));
    if (i++ > 0) out += separator;
    out += item.as_string();
  }
  return Value(std::move(out));
}

// str.format with automatic ("{}"), numbered ("{0}") and named ("{name}") fields, each printed
// as str() or, after "!r", repr(); "{{" and "}}" are braces. Format specifications are refused.
JResult<Value> str_format(const Value& self, const CallArgs& call) {
  const std::string& s = self_text(self);
  std::string out;
  // The position the next "{}" takes.
  size_t next_auto = 0;
  enum class Numbering { Unset, Automatic, Manual } numbering_mode = Numbering::Unset;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Doubled braces are tested before single ones, otherwise "{{" would open a field. The extra
    // `++i` skips the second brace.
    if ((c == '{' || c == '}') && i + 1 < s.size() && s[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c == '}') return common::fail(invalid_operation("format(): single '}' encountered in format string"));
    if (c != '{') {
      out += c;
      continue;
    }
    // The field ends at the first closing brace, so fields cannot be nested.
    size_t close = s.find('}', i);
    if (close == std::string::npos) return common::fail(invalid_operation("format(): single '{' encountered in format string"));
    std::string field = s.substr(i + 1, close - i - 1);
    // Leaves `i` on the closing brace; the loop's own increment then steps past it.
    i = close;
    bool as_repr = false;
    // The conversion is cut off before the field is classified, so "{!r}" becomes an empty field
    // and takes the next automatic argument, printed as repr().
    if (size_t bang = field.find('!'); bang != std::string::npos) {
      std::string conversion = field.substr(bang + 1);
      if (conversion != "r" && conversion != "s") return common::fail(invalid_operation("format(): unknown conversion '" + conversion + "'"));
      as_repr = conversion == "r";
      field.resize(bang);
    }
    // Refuses format specifications, attribute access and indexing, so a field can only name an
    // argument of the call and never reach inside one.
    if (field.find_first_of(":.[") != std::string::npos)
      return common::fail(invalid_operation("format(): only plain fields are supported, not '{" + field + "}'"));
    const Value* value = nullptr;
    if (field.empty() || std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      // Python refuses a mix of "{}" and "{0}" in one format.
      Numbering numbering = field.empty() ? Numbering::Automatic : Numbering::Manual;
      if (numbering_mode != Numbering::Unset && numbering_mode != numbering)
        return common::fail(invalid_operation("format(): cannot switch between automatic and manual field numbering"));
      numbering_mode = numbering;
      // Advances for numbered fields as well, which does no harm because the two styles cannot
      // meet in one format.
      size_t index = next_auto++;
      if (!field.empty()) {
        // At most nine digits, so the value stays below 10^9, fits even a 32-bit `unsigned long`,
        // and `std::stoul` cannot throw.
        if (field.size() > 9) return common::fail(invalid_operation("format(): field number too large"));
        index = std::stoul(field);
      }
      if (index < call.args.size()) value = &call.args[index];
      if (!value) return common::fail(invalid_operation("format(): replacement index " + std::to_string(index) + " out of range"));
    } else {
      value = call.kwarg(field);
      if (!value) return common::fail(invalid_operation("format(): no argument named '" + field + "'"));
    }
    std::string text = as_repr ? value->repr() : value->to_output();
    // The printed text already exists here; the charge comes before it is added to the output.
    TRY_VOID(RenderBudget::spend_checked(text.size()));
    out += text;
  }
  return Value(std::move(out));
}

// The is... tests: true when the text has at least one character and each passes.
template <bool (*Test)(char32_t)>
JResult<Value> every_char(const Value& self, const CallArgs& call) {
  TRY_VOID(Args("character test", call).at_most(0));
  const std::string& s = self_text(self);
  if (s.empty()) return Value(false);
  // `utf8_next` advances `pos` past the character it returns, which is what moves the loop on.
  size_t pos = 0;
  while (pos < s.size())
    if (!Test(common::utf8_next(s, pos))) return Value(false);
  return Value(true);
}

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }
// Letters of the five general categories. Digits and combining marks do not pass.
bool alpha(char32_t cp) {
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}
bool decimal(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_ND; }
// Wider than `decimal`: letter numbers such as "Ⅷ" and other numbers such as "½" pass here but not
// there.
bool numeric(char32_t cp) {
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}
bool alnum(char32_t cp) { return alpha(cp) || numeric(cp); }
bool space(char32_t cp) { return is_python_whitespace(cp); }
bool ascii(char32_t cp) { return cp < 0x80; }

// islower / isupper: some cased character, and none of the other case.
template <bool Upper>
JResult<Value> of_one_case(const Value& self, const CallArgs& call) {
  TRY_VOID(Args(Upper ? "isupper" : "islower", call).at_most(0));
  const std::string& s = self_text(self);
  bool cased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = common::utf8_next(s, pos);
    // Uncased characters have no say: "A1" is upper case, while "12" never sets `cased` and gives
    // false.
    if (!is_cased(cp)) continue;
    // The upper test asks for the category itself, so a title-case letter such as "ǅ" makes
    // isupper false.
    if (Upper ? category(cp) != UTF8PROC_CATEGORY_LU : !is_lower_case(cp)) return Value(false);
    cased = true;
  }
  return Value(cased);
}

// Walks the text remembering whether the previous character was cased. Upper or title case may
// only start a run and lower case may only continue one: "Hello World" passes, "HEllo" fails at
// "E", and "Hello world" fails at "w". A text without cased characters gives false.
JResult<Value> str_istitle(const Value& self, const CallArgs& call) {
  TRY_VOID(Args("istitle", call).at_most(0));
  const std::string& s = self_text(self);
  bool cased = false, previous_cased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = common::utf8_next(s, pos);
    if (is_upper_or_title_case(cp)) {
      if (previous_cased) return Value(false);
      previous_cased = cased = true;
    } else if (is_lower_case(cp)) {
      if (!previous_cased) return Value(false);
      previous_cased = cased = true;
    } else {
      // Any uncased character ends the run, so the next letter has to be upper case: "They're"
      // fails at "r", while "They'Re" passes.
      previous_cased = false;
    }
  }
  return Value(cased);
}

JResult<Value> list_count(const Value& self, const CallArgs& call) {
  Args a("count", call);
  TRY_VOID(a.at_most(1));
  Value x = a.get(0, "value");
  int64_t count = 0;
  for (const auto& item : self.as_list()) {
    // Charged per item before comparing, so a long list stops as soon as the budget is gone.
    TRY_VOID(RenderBudget::spend_checked(kElementUnits));
    count += item.equals(x) ? 1 : 0;
  }
  return Value(count);
}

JResult<Value> list_index(const Value& self, const CallArgs& call) {
  Args a("index", call);
  TRY_VOID(a.at_most(3));
  Value x = a.get(0, "value");
  const ValueList& items = self.as_list();
  const int64_t n = static_cast<int64_t>(items.size());
  auto start = TRY(a.optional_int(1, "start")), stop = TRY(a.optional_int(2, "stop"));
  // Same handling of negative positions as in `char_span`, but a start beyond the list needs no
  // flag: the loop simply does not run and the search fails.
  int64_t lo = start.value_or(0), hi = stop.value_or(n);
  if (lo < 0) lo = std::max<int64_t>(lo + n, 0);
  if (hi < 0) hi = std::max<int64_t>(hi + n, 0);
  for (int64_t i = lo; i < std::min(hi, n); ++i) {
    TRY_VOID(RenderBudget::spend_checked(kElementUnits));
    // The position counts from the start of the list, not from `start`.
    if (items[static_cast<size_t>(i)].equals(x)) return Value(i);
  }
  return common::fail(invalid_operation(x.repr() + " is not in list"));
}

// Copies the list, or the entries of the map; nothing here descends into the items themselves.
JResult<Value> copy_of(const Value& self, const CallArgs& call) {
  TRY_VOID(Args("copy", call).at_most(0));
  if (self.is_list()) return Value(ValueList(self.as_list()));
  auto copy = std::make_shared<ValueMap>();
  // Only the entries are taken over; other fields of the new map keep their defaults. Namespaces
  // do not get this far, because `has_methods` turns them away.
  copy->entries = self.as_map().entries;
  return Value(std::move(copy));
}

JResult<Value> map_get(const Value& self, const CallArgs& call) {
  Args a("get", call);
  TRY_VOID(a.at_most(2));
  // Keys are compared as text, so `get(1)` and `get('1')` look for the same entry. A stored none
  // is returned as it is, without the default.
  if (const Value* v = self.as_map().find(key_text(a.get(0, "key")))) return *v;
  Value fallback = a.get(1, "default");
  // A missing key without a default gives none, where reading it as an attribute would give
  // undefined.
  return fallback.is_undefined() ? Value::none() : fallback;
}

// items, keys and values: lists here, where Python gives views of the map.
template <int Part>
JResult<Value> map_view(const Value& self, const CallArgs& call) {
  TRY_VOID(Args(Part == 0 ? "keys" : Part == 1 ? "values" : "items", call).at_most(0));
  const ValueMap& m = self.as_map();
  // Charged for the whole map before the list is reserved.
  TRY_VOID(RenderBudget::spend_checked(m.entries.size() * kElementUnits));
  ValueList out;
  out.reserve(m.entries.size());
  for (const auto& [k, v] : m.entries) {
    if constexpr (Part == 0) out.emplace_back(k);
    else if constexpr (Part == 1) out.push_back(v);
    else out.emplace_back(ValueList{Value(k), v});
  }
  return Value(std::move(out));
}

// Kind and name together identify a row, since names such as "count" and "copy" occur for more
// than one kind.
struct MethodRow {
  Value::Kind kind;
  std::string_view name;
  MethodFn fn;
};

// Searched from top to bottom with the first match winning, so a kind and name pair should appear
// once; the order itself carries no meaning. A method that changes its receiver does not belong
// here, because `get_attr` asks this table before the lists of refused names.
constexpr MethodRow kMethods[] = {
    {Value::Kind::String, "capitalize", recased<python_capitalize>},
    {Value::Kind::String, "casefold", recased<to_lower>},
    {Value::Kind::String, "center", str_center},
    {Value::Kind::String, "count", str_count},
    {Value::Kind::String, "endswith", str_endswith},
    {Value::Kind::String, "find", str_find},
    {Value::Kind::String, "format", str_format},
    {Value::Kind::String, "index", str_index},
    {Value::Kind::String, "isalnum", every_char<alnum>},
    {Value::Kind::String, "isalpha", every_char<alpha>},
    {Value::Kind::String, "isascii", every_char<ascii>},
    {Value::Kind::String, "isdecimal", every_char<decimal>},
    {Value::Kind::String, "isdigit", every_char<decimal>},
    {Value::Kind::String, "islower", of_one_case<false>},
    {Value::Kind::String, "isnumeric", every_char<numeric>},
    {Value::Kind::String, "isspace", every_char<space>},
    {Value::Kind::String, "istitle", str_istitle},
    {Value::Kind::String, "isupper", of_one_case<true>},
    {Value::Kind::String, "join", str_join},
    {Value::Kind::String, "ljust", str_ljust},
    {Value::Kind::String, "lower", recased<to_lower>},
    {Value::Kind::String, "lstrip", str_lstrip},
    {Value::Kind::String, "partition", str_partition},
    {Value::Kind::String, "removeprefix", str_removeprefix},
    {Value::Kind::String, "removesuffix", str_removesuffix},
    {Value::Kind::String, "replace", str_replace},
    {Value::Kind::String, "rfind", str_rfind},
    {Value::Kind::String, "rindex", str_rindex},
    {Value::Kind::String, "rjust", str_rjust},
    {Value::Kind::String, "rpartition", str_rpartition},
    {Value::Kind::String, "rsplit", str_rsplit},
    {Value::Kind::String, "rstrip", str_rstrip},
    {Value::Kind::String, "split", str_split},
    {Value::Kind::String, "splitlines", str_splitlines},
    {Value::Kind::String, "startswith", str_startswith},
    {Value::Kind::String, "strip", str_strip},
    {Value::Kind::String, "swapcase", recased<python_swapcase>},
    {Value::Kind::String, "title", recased<python_title>},
    {Value::Kind::String, "upper", recased<to_upper>},
    {Value::Kind::String, "zfill", str_zfill},
    {Value::Kind::List, "copy", copy_of},
    {Value::Kind::List, "count", list_count},
    {Value::Kind::List, "index", list_index},
    {Value::Kind::Map, "copy", copy_of},
    {Value::Kind::Map, "get", map_get},
    {Value::Kind::Map, "items", map_view<2>},
    {Value::Kind::Map, "keys", map_view<0>},
    {Value::Kind::Map, "values", map_view<1>},
};

constexpr std::string_view kMutatingListMethods[] = {"append", "clear", "extend", "insert", "pop", "remove", "reverse", "sort"};
constexpr std::string_view kMutatingMapMethods[] = {"clear", "pop", "popitem", "setdefault", "update"};

// The common gate for lookup and refusal. Namespaces are kept out, so that an attribute they hold
// under a name such as "items" is read as data. The `is_map` test must come before `as_map`.
bool has_methods(const Value& receiver) {
  return receiver.is_string() || receiver.is_list() || (receiver.is_map() && !receiver.as_map().is_namespace);
}

}  // namespace

// Null means "no such method" and covers receivers without any methods, such as numbers and none.
MethodFn find_method(const Value& receiver, std::string_view name) {
  if (!has_methods(receiver)) return nullptr;
  for (const auto& row : kMethods)
    if (row.kind == receiver.kind() && row.name == name) return row.fn;
  return nullptr;
}

bool is_mutating_method(const Value& receiver, std::string_view name) {
  if (!has_methods(receiver)) return false;
  if (receiver.is_list()) return std::ranges::find(kMutatingListMethods, name) != std::end(kMutatingListMethods);
  if (receiver.is_map()) return std::ranges::find(kMutatingMapMethods, name) != std::end(kMutatingMapMethods);
  // Strings end here: they have methods but none that changes them.
  return false;
}

std::optional<Value> bound_method(const Value& receiver, std::string_view name) {
  MethodFn fn = find_method(receiver, name);
  if (!fn) return std::nullopt;
  // The receiver is captured by value, because the function may be stored in a variable and called
  // after the reference passed in here is gone.
  return Value::function([receiver, fn](const CallArgs& args) { return fn(receiver, args); });
}

// Builds the error without testing the name; callers decide with `is_mutating_method` first.
JinjaError unsafe_method(const Value& receiver, std::string_view name) {
  return JinjaError::make("security error", "access to attribute '" + std::string(name) + "' of a " +
                                                receiver.type_name() + " is unsafe: templates cannot change values in place");
}

}  // namespace tessel::jinja
