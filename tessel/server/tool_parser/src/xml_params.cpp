/*
 * Gives XML tool-call parameters, which arrive as text, the JSON types their tool's schema asks
 * for. declare() folds each property's type into a bit mask stored by tool and key, and convert()
 * uses that mask to choose between the parsed value and the plain string. A tool has to be
 * declared before its values are converted, or they stay strings.
 */
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server {
namespace {

enum KindBit : uint8_t { kNumber = 1, kInteger = 2, kBoolean = 4, kArray = 8, kObject = 16 };

uint8_t kind_bit(const nlohmann::json& type) {
  if (!type.is_string()) return 0;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "number") return kNumber;
  if (t == "integer") return kInteger;
  if (t == "boolean") return kBoolean;
  if (t == "array") return kArray;
  if (t == "object") return kObject;
  return 0;
}

bool matches(const nlohmann::ordered_json& value, uint8_t kinds) {
  return ((kinds & kNumber) && value.is_number()) || ((kinds & kInteger) && value.is_number_integer()) ||
         ((kinds & kBoolean) && value.is_boolean()) || ((kinds & kArray) && value.is_array()) ||
         ((kinds & kObject) && value.is_object());
}

}  // namespace

void XmlParamTypes::declare(const std::string& tool, const nlohmann::json& parameters) {
  auto& keys = kinds_[tool];
  // A repeated declaration replaces the old one, even when the new schema is unusable.
  keys.clear();
  if (!parameters.is_object()) return;
  auto props = parameters.find("properties");
  if (props == parameters.end() || !props->is_object()) return;
  for (const auto& [key, schema] : props->items()) {
    if (!schema.is_object()) continue;
    auto type = schema.find("type");
    if (type == schema.end()) continue;
    uint8_t bits = 0;
    if (type->is_array()) {
      for (const auto& t : *type) bits |= kind_bit(t);
    } else {
      bits = kind_bit(*type);
    }
    // String-only keys have mask 0 and are not stored, so convert() leaves "42" as text.
    if (bits != 0) keys[key] = bits;
  }
}

nlohmann::ordered_json XmlParamTypes::convert(const std::string& tool, const std::string& key, std::string text) const {
  auto t = kinds_.find(tool);
  if (t != kinds_.end()) {
    auto k = t->second.find(key);
    if (k != t->second.end()) {
      auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
      // For an integer key, "2.5" parses but does not match, so the text is kept.
      if (!value.is_discarded() && matches(value, k->second)) return value;
    }
  }
  return nlohmann::ordered_json(std::move(text));
}

}  // namespace tessel::server
