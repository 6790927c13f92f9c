#include "testkit/safetensors_writer.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testkit {

void SafetensorsWriter::add(std::string name, std::string dtype, std::vector<uint64_t> shape, std::string bytes) {
  entries_.push_back({std::move(name), std::move(dtype), std::move(shape), std::move(bytes)});
}

void SafetensorsWriter::add(SafetensorsEntry entry) { entries_.push_back(std::move(entry)); }

uint64_t SafetensorsWriter::data_size() const {
  uint64_t total = 0;
  for (const auto& e : entries_) total += e.bytes.size();
  return total;
}

std::string SafetensorsWriter::header_json() const {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata_.empty()) header["__metadata__"] = metadata_;
  uint64_t offset = 0;
  for (const auto& e : entries_) {
    header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {offset, offset + e.bytes.size()}}};
    offset += e.bytes.size();
  }
  return header.dump();
}

std::string SafetensorsWriter::serialize() const {
  std::string header = header_json();
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string data;
  data.reserve(data_size());
  for (const auto& e : entries_) data += e.bytes;
  return raw_safetensors(header, data);
}

void SafetensorsWriter::write(const std::filesystem::path& path) const { write_bytes(path, serialize()); }

std::string raw_safetensors(std::string_view header_json, std::string_view data) {
  std::string out;
  uint64_t n = header_json.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(header_json);
  out.append(data);
  return out;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testkit
