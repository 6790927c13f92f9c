/*
 * Writes safetensors files: an 8-byte little-endian header length, a JSON header, then the tensor
 * bytes back to back. SafetensorsWriter holds every tensor in memory and serializes them at once.
 * SafetensorsFileWriter knows only types and shapes up front, writes the header from them, and
 * then takes each tensor's bytes in slot order through write_next until finish. Both share
 * header_text, which gets sizes through a callable because one has the bytes and the other only
 * computed lengths.
 */
#include "testkit/safetensors_writer.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/safetensors.h"

namespace testkit {
namespace {

// The header naming each tensor with its bytes' place, tensors back to back in the order given.
template <class Tensors, class Length>
std::string header_text(const Tensors& tensors, const std::map<std::string, std::string>& metadata, Length length) {
  // The ordered JSON type keeps the tensors in the order given. Names must differ: a repeated one
  // replaces its header entry while its bytes still take up space.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const uint64_t n = length(i);
    // Offsets count from the start of the data, end exclusive: tensors of 12 and 4 bytes get [0,
    // 12] and [12, 16].
    header[tensors[i].name] = {{"dtype", tensors[i].dtype}, {"shape", tensors[i].shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  return header.dump();
}

std::string padded(std::string header) {
  // Spaces are valid JSON padding, and with the 8-byte prefix they start the data on a multiple of
  // 8. A 61-byte header gains 3, a 64-byte one none.
  header.append((8 - header.size() % 8) % 8, ' ');
  return header;
}

}  // namespace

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
  return header_text(entries_, metadata_, [&](size_t i) { return uint64_t(entries_[i].bytes.size()); });
}

std::string SafetensorsWriter::serialize() const {
  const std::string header = padded(header_json());
  std::string data;
  data.reserve(data_size());
  for (const auto& e : entries_) data += e.bytes;
  return raw_safetensors(header, data);
}

void SafetensorsWriter::write(const std::filesystem::path& path) const { write_bytes(path, serialize()); }

SafetensorsFileWriter::SafetensorsFileWriter(std::filesystem::path path, std::vector<SafetensorsSlot> slots,
                                             std::map<std::string, std::string> metadata)
    : path_(std::move(path)), slots_(std::move(slots)) {
  // All slots are checked before the file is opened, so a bad one does not truncate an existing
  // file.
  for (const SafetensorsSlot& slot : slots_) {
    const auto dtype = common::safetensors::dtype_from_name(slot.dtype);
    if (!dtype) fail(slot.name + " has a type the container does not know: " + slot.dtype);
    // Starts at one element's size, so an empty shape means a single value; F32 of shape {2, 3}
    // goes 4, 8, 24.
    uint64_t n = common::safetensors::dtype_size(*dtype);
    for (const uint64_t d : slot.shape) {
      // Dividing beforehand detects the overflow without causing it; the zero test avoids a
      // division by zero and lets empty tensors through.
      if (d != 0 && n > UINT64_MAX / d) fail(slot.name + "'s shape needs more bytes than 64 bits count");
      n *= d;
    }
    lengths_.push_back(n);
  }
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  out_.open(path_, std::ios::binary | std::ios::trunc);
  if (!out_) fail("cannot be opened for writing");
  // Padding comes before the size is taken, since the length prefix includes it.
  const std::string header = padded(header_text(slots_, metadata, [&](size_t i) { return lengths_[i]; }));
  const uint64_t n = header.size();
  char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out_.write(length, 8);
  out_.write(header.data(), static_cast<std::streamsize>(header.size()));
  if (!out_) fail("cannot be written");
}

void SafetensorsFileWriter::write_next(std::string_view bytes) {
  if (next_ == slots_.size()) fail("every tensor is written already");
  // A wrong size would shift every later tensor away from the offsets already written in the
  // header.
  if (bytes.size() != lengths_[next_])
    fail(slots_[next_].name + " is " + std::to_string(bytes.size()) + " bytes, its type and shape take " +
         std::to_string(lengths_[next_]));
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) fail("cannot be written (at " + slots_[next_].name + ")");
  // Advances only after a successful write, so error messages name the right slot.
  ++next_;
}

void SafetensorsFileWriter::finish() {
  if (next_ != slots_.size()) fail("left unfinished before " + slots_[next_].name);
  // Closing flushes the buffer, so a late write error shows up in the check below.
  out_.close();
  if (!out_) fail("cannot be written");
}

void SafetensorsFileWriter::fail(const std::string& what) const {
  throw std::runtime_error(path_.string() + ": " + what);
}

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
  // One check covers both steps, since a failed open leaves the stream in an error state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testkit
