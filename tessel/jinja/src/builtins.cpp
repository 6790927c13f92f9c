/*
 * Fills the two tables that `x | name` and `x is name` are looked up in. Each entry takes the
 * input value and the call's arguments and answers with a value, or for a test a bool, or with a
 * JinjaError. Arguments are mostly read through CallArgs::get, where a position wins over a
 * keyword. Dotted paths go through attribute_path, and sort, dictsort, min and max share
 * sort_values. Many entries consult the render's budget before or during their loops, so that a
 * large input ends in an error. The map and select families call back into the environment by
 * name.
 */
#include "builtins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/utf8.h"
#include "ops.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/strings.h"

namespace tessel::jinja {
namespace {

// Wider than any real indentation; a width beyond it would build an absurd string per line.
constexpr int64_t kMaxIndentWidth = 4096;

// Nothing is converted: a number or an undefined value fails here instead of being printed, and
// `what` puts the filter's name in the error.
JResult<std::string> string_arg(const Value& v, const char* what) {
  if (v.is_string()) return v.as_string();
  return common::fail(invalid_operation(std::string(what) + " expects a string, got " + v.type_name()));
}

// Looks up a dotted attribute path ("a.b") the way map/selectattr/sort/join do: each part as a
// subscript (a map's key before a method of that name).
JResult<Value> attribute_path(const Value& v, const std::string& path) {
  // The path "a.0.b" is walked as "a", "0", "b": the middle part is all digits and becomes an
  // integer key, the others stay strings.
  Value cur = v;
  size_t pos = 0;
  // With <= an empty path still looks up one empty part, and "a." looks up "a" and then an empty
  // part.
  while (pos <= path.size()) {
    size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // A missing step ends the walk with undefined, not an error, so callers such as map can put a
    // default in its place.
    if (cur.is_undefined()) return Value();
    // all_of is true for an empty range, so the empty part has to be ruled out first. A part with
    // a minus sign is not numeric and is looked up as a name.
    bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    cur = TRY(get_item(cur, numeric ? integer_key(part) : Value(part)));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return cur;
}

// Works out each key once, sorts the pairs of key and item, then writes the items back. The items
// are moved out of the list while keys are computed, so after an error the list holds moved-from
// values and the caller must drop it.
JResult<void> sort_values(ValueList& items, bool reverse, bool case_sensitive, const Value& attribute) {
  std::vector<std::pair<Value, Value>> keyed;
  for (auto& v : items) {
    Value key = v;
    if (attribute.is_string()) key = TRY(attribute_path(v, attribute.as_string()));
    // Only the key is lowered. The item keeps its own spelling, so "b", "A" sorts to "A", "b".
    if (!case_sensitive && key.is_string()) key = Value(to_lower(key.as_string()));
    keyed.emplace_back(std::move(key), std::move(v));
  }
  std::optional<JinjaError> failure;
  // The comparator cannot return an error, so the first one is kept aside and every later
  // comparison answers false, which lets the sort run out. Reversing swaps the operands instead of
  // turning the finished list around, so equal items keep their input order: keys 1, 2, 1 of items
  // x, y, z sort in reverse to y, x, z.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (failure) return false;
    auto r = reverse ? less_than(b.first, a.first) : less_than(a.first, b.first);
    if (!r.ok()) {
      failure = std::move(r).error();
      return false;
    }
    return *r;
  });
  if (failure) return common::fail(std::move(*failure));
  items.clear();
  for (auto& [_, v] : keyed) items.push_back(std::move(v));
  return {};
}

// Working byte by byte is enough, because these five ASCII characters cannot occur inside a
// multi-byte UTF-8 sequence. Text that is already escaped has its ampersands escaped again.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void register_builtins(std::map<std::string, FilterFn, std::less<>>& f, std::map<std::string, TestFn, std::less<>>& t,
                       const Environment& env) {
  // The lambdas outlive this call and keep this pointer, so the environment must outlive the
  // tables and stay at the same address.
  const Environment* e = &env;

  f["length"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(TRY(length_of(v))); };
  // An alias is a copy of the function as it is now, so the original must be registered first.
  // Replacing "length" later leaves "count" as it was.
  f["count"] = f["length"];
  f["string"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(v.to_output()); };
  // Value carries no mark for escaped text, so this hands the input back and a later escape still
  // escapes it.
  f["safe"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return v; };
  f["escape"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(html_escape(v.to_output())); };
  f["e"] = f["escape"];
  // Without `chars`, or with one that is not a string, `set` stays empty and python_strip gets no
  // set at all. An empty string is passed on as an empty set.
  f["trim"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value chars = a.get(0, "chars");
    std::optional<std::string> set;
    if (chars.is_string()) set = chars.as_string();
    return Value(python_strip(TRY(string_arg(v, "trim")), set, true, true));
  };
  f["lower"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(to_lower(v.to_output())); };
  f["upper"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(to_upper(v.to_output())); };
  f["capitalize"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(python_capitalize(v.to_output())); };
  // Jinja2's own rule, not str.title(): a word starts after a run of whitespace or of "-({[<",
  // so "they're" becomes "They're".
  f["title"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    // `text` has to stay alive and unchanged through the loop, since the characters are views into
    // it.
    std::string out, text = v.to_output();
    auto chars = utf8_chars(text);
    // utf8_chars returns nothing once the budget is spent. Without this check that would pass for
    // an empty string.
    TRY_VOID(RenderBudget::check());
    bool word_start = true;
    // For "foo-bar" the f is raised, both o's are lowered, the dash is copied and starts a new
    // word, and the b is raised, which gives "Foo-Bar".
    for (const auto& ch : chars) {
      size_t p = 0;
      char32_t cp = common::utf8_next(ch, p);
      // The range test has to come before the cast. U+0128 cut down to one byte is 0x28, an
      // opening parenthesis, and would count as a separator.
      bool separator =
          is_python_whitespace(cp) || (cp < 0x80 && std::string_view("-({[<").find(static_cast<char>(cp)) != std::string_view::npos);
      out += separator ? std::string(ch) : word_start ? to_upper(ch) : to_lower(ch);
      word_start = separator;
    }
    return Value(std::move(out));
  };
  f["replace"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    // Only `old` must be a string. `new` is printed, so leaving it out deletes the matches, as
    // undefined prints nothing. A count that is not an integer becomes -1, Python's value for no
    // limit.
    std::string from = TRY(string_arg(a.get(0, "old"), "replace")), to = a.get(1, "new").to_output();
    Value count_v = a.get(2, "count");
    int64_t count = count_v.is_int() ? count_v.as_int() : -1;
    return Value(TRY(python_replace(v.to_output(), from, to, count)));
  };
  f["format"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    return percent_format(TRY(string_arg(v, "format")), Value(a.args));
  };
  f["join"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value sep = a.get(0, "d"), attribute = a.get(1, "attribute");
    const std::string separator = sep.is_undefined() ? "" : sep.to_output();
    std::string out;
    bool first = true;
    for (const auto& item : TRY(iterate(v))) {
      // The separator is charged for each item before it is appended, the first item included, so
      // a long separator over many items fails before the text has grown.
      TRY_VOID(RenderBudget::spend_checked(separator.size()));
      // A flag is needed, as testing whether `out` is empty would lose a separator after a leading
      // empty item: "" and "a" joined by "," give ",a".
      if (!first) out += separator;
      first = false;
      out += attribute.is_string() ? TRY(attribute_path(item, attribute.as_string())).to_output() : item.to_output();
    }
    return Value(std::move(out));
  };
  f["default"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value fallback = a.get(0, "default_value");
    if (fallback.is_undefined()) fallback = Value("");
    bool boolean = a.get(1, "boolean").truthy();
    // Only undefined is replaced unless `boolean` is set. So none and 0 pass through default("x"),
    // while default("x", true) turns both into "x".
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
  };
  f["d"] = f["default"];
  f["first"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    auto items = TRY(iterate(v));
    // An empty input gives undefined, not an error, so a default filter can follow.
    return items.empty() ? Value() : items.front();
  };
  f["last"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    auto items = TRY(iterate(v));
    return items.empty() ? Value() : items.back();
  };
  f["list"] = [](const Value& v, const CallArgs&) -> JResult<Value> { return Value(TRY(iterate(v))); };
  f["reverse"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    // A string is reversed by characters, not bytes, which keeps multi-byte characters whole, and
    // stays a string. Other inputs come back as a list.
    if (v.is_string()) {
      auto chars = utf8_chars(v.as_string());
      TRY_VOID(RenderBudget::check());
      std::string out;
      for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
      return Value(std::move(out));
    }
    auto items = TRY(iterate(v));
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  };
  f["sort"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    auto items = TRY(iterate(v));
    // The arguments stand in the order reverse, case_sensitive, attribute. Left out, the flags are
    // undefined and so false: ascending and ignoring case.
    TRY_VOID(sort_values(items, a.get(0, "reverse").truthy(), a.get(1, "case_sensitive").truthy(), a.get(2, "attribute")));
    return Value(std::move(items));
  };
  f["unique"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    ValueList out;
    for (const auto& item : TRY(iterate(v))) {
      // Each item is compared with everything kept so far, so the work grows with the square of
      // the distinct items. The charge follows it: four distinct items pay for 0 + 1 + 2 + 3 = 6
      // elements.
      TRY_VOID(RenderBudget::spend_checked(out.size() * kElementUnits));
      bool seen = false;
      for (const auto& o : out) seen = seen || o.equals(item);
      if (!seen) out.push_back(item);
    }
    return Value(std::move(out));
  };
  // Sorts everything and takes the front, descending for max. As sort_values keeps equal items in
  // input order both ways, the first of several equal extremes wins. An empty input gives
  // undefined.
  auto extreme = [](bool want_max) {
    return [want_max](const Value& v, const CallArgs& a) -> JResult<Value> {
      auto items = TRY(iterate(v));
      TRY_VOID(sort_values(items, want_max, a.get(0, "case_sensitive").truthy(), a.get(1, "attribute")));
      return items.empty() ? Value() : items.front();
    };
  };
  f["min"] = extreme(false);
  f["max"] = extreme(true);
  f["sum"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value attribute = a.get(0, "attribute"), total = a.get(1, "start");
    // Starting from an integer 0 keeps a sum of integers an integer. An empty input returns the
    // start value itself.
    if (total.is_undefined()) total = Value(0);
    for (const auto& item : TRY(iterate(v))) {
      // An addition can build a new value as large as the total so far, so the budget is looked at
      // before each one.
      TRY_VOID(RenderBudget::check());
      total = TRY(binary_op("+", total, attribute.is_string() ? TRY(attribute_path(item, attribute.as_string())) : item));
    }
    return total;
  };
  f["items"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    // Lets a loop over the items of a missing map run zero times, while any other value that is
    // not a map is an error.
    if (v.is_undefined()) return Value(ValueList{});
    if (!v.is_map()) return common::fail(invalid_operation("items expects a map"));
    ValueList out;
    // Each entry becomes a list of two, the shape that a loop with two targets unpacks.
    for (const auto& [k, x] : v.as_map().entries) out.emplace_back(ValueList{Value(k), x});
    return Value(std::move(out));
  };
  f["dictsort"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    if (!v.is_map()) return common::fail(invalid_operation("dictsort expects a map"));
    bool case_sensitive = a.get(0, "case_sensitive").truthy();
    // Any `by` other than "value" sorts by key. The argument order differs from sort: here it is
    // case_sensitive, by, reverse.
    bool by_value = a.get(1, "by").is_string() && a.get(1, "by").as_string() == "value";
    ValueList items;
    for (const auto& [k, x] : v.as_map().entries) items.emplace_back(ValueList{Value(k), x});
    // The path "0" or "1" is all digits, so attribute_path uses it as an index into the pair and
    // picks the key or the value.
    TRY_VOID(sort_values(items, a.get(2, "reverse").truthy(), case_sensitive, Value(by_value ? "1" : "0")));
    return Value(std::move(items));
  };
  f["int"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value fallback = a.get(0, "default");
    if (fallback.is_undefined()) fallback = Value(0);
    // Floats beyond 64 bits saturate (float_to_int); NaN has no integer value and gives the default.
    if (v.is_float()) {
      auto n = float_to_int(v.as_double());
      return n ? Value(*n) : fallback;
    }
    // Booleans get here too, as they count as numbers: true gives 1.
    if (v.is_number()) return Value(v.as_int());
    if (v.is_string()) {
      try {
        size_t used = 0;
        std::string s = python_strip(v.as_string(), std::nullopt, true, true);
        // `used` tells whether the whole text was read. "42" is taken at once. For "3.7" stoll
        // stops after one character, so stod reads the text again and float_to_int converts it.
        // "12abc" stops both and gives the default. Text that stoll cannot read or fit into 64
        // bits throws, and also gives the default.
        int64_t n = std::stoll(s, &used);
        if (used == s.size()) return Value(n);
        double d = std::stod(s, &used);
        if (used == s.size()) {
          auto n = float_to_int(d);
          return n ? Value(*n) : fallback;
        }
      } catch (const std::exception&) {
      }
    }
    return fallback;
  };
  f["float"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value fallback = a.get(0, "default");
    if (fallback.is_undefined()) fallback = Value(0.0);
    if (v.is_number()) return Value(v.as_double());
    if (v.is_string()) {
      try {
        size_t used = 0;
        std::string s = python_strip(v.as_string(), std::nullopt, true, true);
        double d = std::stod(s, &used);
        // The whole text must be a number: "1.5x" stops stod after three characters and gives the
        // default, as does text that makes stod throw.
        if (used == s.size()) return Value(d);
      } catch (const std::exception&) {
      }
    }
    return fallback;
  };
  f["abs"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    if (v.is_float()) return Value(std::fabs(v.as_double()));
    if (v.is_number()) {
      // The lowest 64-bit integer has no positive counterpart, so negating it would overflow.
      if (v.as_int() == std::numeric_limits<int64_t>::min()) return common::fail(integer_overflow("abs"));
      return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
    }
    return common::fail(invalid_operation(std::string("abs expects a number, got ") + v.type_name()));
  };
  f["round"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    if (!v.is_number()) return common::fail(invalid_operation("round expects a number"));
    Value p = a.get(0, "precision"), m = a.get(1, "method");
    int64_t precision = p.is_int() ? p.as_int() : 0;
    std::string method = m.is_string() ? m.as_string() : "common";
    // Scales, rounds and scales back: 2.345 with precision 1 becomes 23.45, then 23, then 2.3. A
    // negative precision rounds left of the point, so 1234 with -2 gives 1200. In the default
    // rounding mode nearbyint takes ties to the even neighbour, 2.5 to 2 and 3.5 to 4. The result
    // is a float even for an integer input.
    double scale = std::pow(10.0, static_cast<double>(precision)), x = v.as_double() * scale;
    double r = method == "ceil" ? std::ceil(x) : method == "floor" ? std::floor(x) : std::nearbyint(x);
    return Value(r / scale);
  };
  f["indent"] = [](const Value& v, const CallArgs& a) -> JResult<Value> {
    Value w = a.get(0, "width");
    // A negative width indents by nothing, as " " * -1 is empty in Python.
    int64_t spaces = w.is_int() ? std::max<int64_t>(w.as_int(), 0) : 4;
    // A string width is itself the padding, so the limit is for numbers only. It has to be tested
    // before the padding is built.
    if (!w.is_string() && spaces > kMaxIndentWidth) return common::fail(invalid_operation("indent width is too large"));
    std::string pad = w.is_string() ? w.as_string() : std::string(static_cast<size_t>(spaces), ' ');
    bool first = a.get(1, "first").truthy(), blank = a.get(2, "blank").truthy();
    std::string s = v.to_output(), out;
    size_t pos = 0;
    bool is_first = true;
    while (true) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // Charged line by line, as a wide padding over many short lines yields far more text than
      // came in.
      TRY_VOID(RenderBudget::spend_checked(pad.size() + line.size()));
      // `first` decides for the first line alone, `blank` for empty lines after it. With width 2,
      // the lines "a", "" and "b" become "a", "" and "  b", and with `blank` the middle one gets
      // two spaces as well.
      bool add = is_first ? first : (blank || !line.empty());
      if (add) out += pad;
      out += line;
      // Leaving before the newline is added keeps the line ends as they were: the text gains no
      // final newline, and one it had is kept.
      if (nl == std::string::npos) break;
      out += '\n';
      pos = nl + 1;
      is_first = false;
    }
    return Value(std::move(out));
  };
  f["wordcount"] = [](const Value& v, const CallArgs&) -> JResult<Value> {
    return Value(static_cast<int64_t>(python_split(v.to_output(), std::nullopt, -1).size()));
  };
  f["map"] = [e](const Value& v, const CallArgs& a) -> JResult<Value> {
    ValueList out;
    // The attribute= form wins over a filter name given by position.
    if (const Value* attribute = a.kwarg("attribute")) {
      const Value* dflt = a.kwarg("default");
      for (const auto& item : TRY(iterate(v))) {
        TRY_VOID(RenderBudget::check());
        // Printing the attribute lets a number work as well: attribute=0 becomes the path "0" and
        // picks by index.
        Value x = TRY(attribute_path(item, attribute->to_output()));
        // The default stands in for undefined only. An attribute that holds none stays none.
        out.push_back(x.is_undefined() && dflt ? *dflt : x);
      }
      return Value(std::move(out));
    }
    if (a.args.empty() || !a.args[0].is_string()) return common::fail(invalid_operation("map expects a filter name or attribute="));
    // Looked up when the filter runs, so filters added to the environment after the built-ins are
    // found too.
    const FilterFn* filter = e->find_filter(a.args[0].as_string());
    if (!filter) return common::fail(JinjaError::make("unknown filter", "filter " + a.args[0].as_string() + " is unknown"));
    // Drops the filter's name and passes on the rest: map("replace", "a", "b") calls replace with
    // "a" and "b" on each item.
    CallArgs rest{ValueList(a.args.begin() + 1, a.args.end()), a.kwargs};
    for (const auto& item : TRY(iterate(v))) {
      TRY_VOID(RenderBudget::check());
      out.push_back(TRY((*filter)(item, rest)));
    }
    return Value(std::move(out));
  };
  // Makes all four select and reject filters. `next` moves through the positional arguments: in
  // selectattr("age", "gt", 18) the attribute takes "age", the test takes "gt", and 18 is left for
  // the test.
  auto selector = [e](bool by_attribute, bool keep_when) {
    return [e, by_attribute, keep_when](const Value& v, const CallArgs& a) -> JResult<Value> {
      size_t next = 0;
      std::string attribute;
      if (by_attribute) {
        if (a.args.empty()) return common::fail(invalid_operation("selectattr needs an attribute"));
        attribute = a.args[next++].to_output();
      }
      // Without a test name the pointer stays null and the subject's truthiness decides.
      const TestFn* test = nullptr;
      if (next < a.args.size()) {
        std::string name = a.args[next++].to_output();
        test = e->find_test(name);
        if (!test) return common::fail(JinjaError::make("unknown test", "test " + name + " is unknown"));
      }
      CallArgs rest{ValueList(a.args.begin() + static_cast<long>(next), a.args.end()), {}};
      ValueList out;
      for (const auto& item : TRY(iterate(v))) {
        TRY_VOID(RenderBudget::check());
        // The attribute's value is what gets tested, but the whole item is what gets kept.
        Value subject = by_attribute ? TRY(attribute_path(item, attribute)) : item;
        bool r = test ? TRY((*test)(subject, rest)) : subject.truthy();
        if (r == keep_when) out.push_back(item);
      }
      return Value(std::move(out));
    };
  };
  f["select"] = selector(false, true);
  f["reject"] = selector(false, false);
  f["selectattr"] = selector(true, true);
  f["rejectattr"] = selector(true, false);

  // Tests.
  auto simple = [](bool (*fn)(const Value&)) {
    // Takes a plain function pointer, so the lambdas given to it can capture nothing. Tests that
    // read arguments, can fail or need the environment are written out in full below.
    return [fn](const Value& v, const CallArgs&) -> JResult<bool> { return fn(v); };
  };
  t["defined"] = simple([](const Value& v) { return !v.is_undefined(); });
  t["undefined"] = simple([](const Value& v) { return v.is_undefined(); });
  t["none"] = simple([](const Value& v) { return v.is_none(); });
  t["boolean"] = simple([](const Value& v) { return v.is_bool(); });
  // Only the boolean itself passes: 1 and other truthy values do not.
  t["true"] = simple([](const Value& v) { return v.is_bool() && v.as_bool(); });
  t["false"] = simple([](const Value& v) { return v.is_bool() && !v.as_bool(); });
  t["integer"] = simple([](const Value& v) { return v.is_int(); });
  t["float"] = simple([](const Value& v) { return v.is_float(); });
  // Booleans count as numbers here but not as integers, so true passes this test and fails
  // "integer".
  t["number"] = simple([](const Value& v) { return v.is_number(); });
  t["string"] = simple([](const Value& v) { return v.is_string(); });
  t["mapping"] = simple([](const Value& v) { return v.is_map(); });
  t["iterable"] = simple([](const Value& v) { return v.is_list() || v.is_map() || v.is_string() || v.is_undefined(); });
  t["sequence"] = simple([](const Value& v) { return v.is_list() || v.is_map() || v.is_string(); });
  t["callable"] = simple([](const Value& v) { return v.is_callable(); });
  t["lower"] = simple([](const Value& v) { return v.is_string() && to_lower(v.as_string()) == v.as_string(); });
  t["upper"] = simple([](const Value& v) { return v.is_string() && to_upper(v.as_string()) == v.as_string(); });
  t["odd"] = [](const Value& v, const CallArgs&) -> JResult<bool> {
    if (!v.is_int()) return common::fail(invalid_operation("odd expects an integer"));
    // The remainder of a negative number is negative in C++: -3 % 2 is -1, so comparing with 1
    // would miss it.
    return v.as_int() % 2 != 0;
  };
  t["even"] = [](const Value& v, const CallArgs&) -> JResult<bool> {
    if (!v.is_int()) return common::fail(invalid_operation("even expects an integer"));
    return v.as_int() % 2 == 0;
  };
  t["divisibleby"] = [](const Value& v, const CallArgs& a) -> JResult<bool> {
    Value d = a.get(0, "num");
    // fmod by zero gives NaN, which would read as "not divisible". The check makes it an error
    // instead.
    if (!v.is_number() || !d.is_number() || d.as_double() == 0) return common::fail(invalid_operation("divisibleby expects numbers"));
    return std::fmod(v.as_double(), d.as_double()) == 0;
  };
  t["eq"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return v.equals(a.get(0, "other")); };
  t["equalto"] = t["eq"];
  t["=="] = t["eq"];
  t["ne"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return !v.equals(a.get(0, "other")); };
  t["!="] = t["ne"];
  t["lt"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return less_than(v, a.get(0, "other")); };
  t["lessthan"] = t["lt"];
  t["<"] = t["lt"];
  // Every ordering test rests on less_than. This one swaps the operands, and "le" and "ge" negate
  // the opposite comparison: 3 le 3 asks whether 3 is less than 3 and turns the false into true.
  t["gt"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return less_than(a.get(0, "other"), v); };
  t["greaterthan"] = t["gt"];
  t[">"] = t["gt"];
  t["le"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return !TRY(less_than(a.get(0, "other"), v)); };
  t["<="] = t["le"];
  t["ge"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return !TRY(less_than(v, a.get(0, "other"))); };
  t[">="] = t["ge"];
  t["in"] = [](const Value& v, const CallArgs& a) -> JResult<bool> { return contains(a.get(0, "seq"), v); };
  t["sameas"] = [](const Value& v, const CallArgs& a) -> JResult<bool> {
    Value o = a.get(0, "other");
    // Comparing kinds first keeps 1 apart from 1.0 and from true, which are equal in Python, and
    // makes the as_bool call on `o` below valid.
    if (v.kind() != o.kind()) return false;
    if (v.is_none() || v.is_undefined()) return true;
    if (v.is_bool()) return v.as_bool() == o.as_bool();
    return v.equals(o) && !v.is_list() && !v.is_map();
  };
  // A value that is not a string is no filter name, so it answers false without an error.
  t["filter"] = [e](const Value& v, const CallArgs&) -> JResult<bool> { return v.is_string() && e->find_filter(v.as_string()); };
  t["test"] = [e](const Value& v, const CallArgs&) -> JResult<bool> { return v.is_string() && e->find_test(v.as_string()); };
}

}  // namespace tessel::jinja
