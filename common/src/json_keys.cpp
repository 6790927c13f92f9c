/*
 * Finds the first listed key that occurs twice in a JSON text's outermost object, by streaming the
 * text through a SAX handler instead of building a tree, in which the repeat would no longer show.
 */
#include "common/json_keys.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace common {
namespace {

class KeyWatcher : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit KeyWatcher(const std::vector<std::string>& keys) : keys_(keys) {}
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { ++depth_; return true; }
  bool end_object() override { --depth_; return true; }
  bool start_array(std::size_t) override { ++depth_; return true; }
  bool end_array() override { --depth_; return true; }
  bool key(string_t& k) override {
    // Depth 1 is the outermost object: with "a" watched, {"a":1,"b":{"a":2},"a":3} passes the
    // inner "a" at depth 2 and stops at the last one.
    if (depth_ != 1 || std::find(keys_.begin(), keys_.end(), k) == keys_.end()) return true;
    if (!seen_.insert(k).second) {
      repeated = k;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  const std::vector<std::string>& keys_;
  std::set<std::string> seen_;
  int depth_ = 0;
};

}  // namespace

std::optional<std::string> repeated_top_level_key(std::string_view text, const std::vector<std::string>& keys) {
  KeyWatcher watcher(keys);
  // The parse result is dropped: malformed text gives no key unless a repeat came before the
  // error.
  nlohmann::json::sax_parse(text.begin(), text.end(), &watcher, nlohmann::json::input_format_t::json, true, false);
  return watcher.repeated;
}

}  // namespace common
