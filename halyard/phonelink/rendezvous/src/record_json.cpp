#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"

namespace halyard {

namespace {

struct FieldToJson {
  nlohmann::json operator()(const std::string& text) const { return {{"type", "string"}, {"value", text}}; }
  nlohmann::json operator()(const CloudBytes& bytes) const {
    return {{"type", "bytes"}, {"value", common::base64_encode(bytes.bytes)}};
  }
  nlohmann::json operator()(const CloudDate& date) const { return {{"type", "date"}, {"value", date.seconds}}; }
  nlohmann::json operator()(const CloudStringList& list) const { return {{"type", "stringList"}, {"value", list}}; }
};

std::optional<CloudValue> fieldFromJson(const nlohmann::json& field) {
  if (!field.is_object() || !field.contains("type") || !field.contains("value")) return std::nullopt;
  const auto& type = field["type"];
  const auto& value = field["value"];
  if (!type.is_string()) return std::nullopt;
  const auto kind = type.get<std::string>();
  if (kind == "string" && value.is_string()) return CloudValue(value.get<std::string>());
  if (kind == "date" && value.is_number()) return CloudValue(CloudDate{value.get<double>()});
  if (kind == "bytes" && value.is_string()) {
    auto bytes = common::base64_decode(value.get<std::string>());
    if (!bytes) return std::nullopt;
    return CloudValue(CloudBytes{std::move(*bytes)});
  }
  if (kind == "stringList" && value.is_array()) {
    CloudStringList list;
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return CloudValue(std::move(list));
  }
  return std::nullopt;
}

}  // namespace

std::string cloudRecordToJson(const CloudRecord& record) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [name, value] : record.fields) fields[name] = std::visit(FieldToJson{}, value);
  return nlohmann::json{{"recordType", record.recordType}, {"fields", fields}}.dump();
}

std::optional<CloudRecord> cloudRecordFromJson(std::string_view text, const std::string& name) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto type = json.find("recordType");
  auto fields = json.find("fields");
  if (type == json.end() || !type->is_string() || fields == json.end() || !fields->is_object()) return std::nullopt;
  CloudRecord record{type->get<std::string>(), name, {}, {}};
  for (const auto& [field, value] : fields->items())
    if (auto parsed = fieldFromJson(value)) record.fields[field] = std::move(*parsed);
  return record;
}

}  // namespace halyard
