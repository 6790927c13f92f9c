#pragma once
// Writing the store's compact JSON records: keys in the order written, every key present,
// absent values and non-finite numbers as null, reals in their shortest round-trip digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/float_format.h"
#include "common/json_write.h"

namespace tessel::metrics {

class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Writes the key and returns the text to which the caller appends its value.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    common::json::append_quoted(out_, name);
    out_ += ':';
    return out_;
  }

  void text(std::string_view name, std::string_view value) { common::json::append_quoted(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name) += "null";
    }
  }
  void integer(std::string_view name, int64_t value) { key(name) += std::to_string(value); }
  void real(std::string_view name, double value) { key(name) += common::json_number(value); }
  void optional_real(std::string_view name, const std::optional<double>& value) {
    key(name) += value ? common::json_number(*value) : "null";
  }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace tessel::metrics
