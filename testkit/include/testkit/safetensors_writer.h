#pragma once
// Writes safetensors containers: an 8-byte little-endian header length, a JSON header padded
// with spaces to a multiple of 8 bytes, then the tensors' bytes back to back in the order added.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct SafetensorsEntry {
  std::string name;
  std::string dtype;  // the container's type name, such as "BF16" or "U32"
  std::vector<uint64_t> shape;
  std::string bytes;
};

class SafetensorsWriter {
 public:
  // Bytes are taken as given: a length that disagrees with shape and type makes a file a
  // strict reader refuses, which tests of such readers want.
  void add(std::string name, std::string dtype, std::vector<uint64_t> shape, std::string bytes);
  void add(SafetensorsEntry entry);
  void set_metadata(std::map<std::string, std::string> metadata) { metadata_ = std::move(metadata); }

  const std::vector<SafetensorsEntry>& entries() const { return entries_; }
  uint64_t data_size() const;

  // The whole container.
  std::string serialize() const;
  // The JSON header alone, unpadded.
  std::string header_json() const;
  // Writes the container to a file, creating parent folders; throws on I/O failure.
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<SafetensorsEntry> entries_;
  std::map<std::string, std::string> metadata_;
};

// A tensor's place in a container before its bytes exist: how many bytes it takes follows from
// its type and shape.
struct SafetensorsSlot {
  std::string name;
  std::string dtype;  // a type name the container knows ("BF16", "U32", ...)
  std::vector<uint64_t> shape;
};

// Writes a container tensor by tensor: the header, laid out from every slot, goes to the file
// first, then each tensor's bytes as they are made, in slot order, so a caller never holds more
// than the tensor at hand (a model's forms are written this way, whatever the model's size). The
// file is written in place; a caller that must never leave half a file writes it beside its
// place and renames it. Every failure throws std::runtime_error naming the file.
class SafetensorsFileWriter {
 public:
  SafetensorsFileWriter(std::filesystem::path path, std::vector<SafetensorsSlot> slots,
                        std::map<std::string, std::string> metadata = {});

  // The next slot's bytes; refused when their length is not the slot's or every slot is written.
  void write_next(std::string_view bytes);
  // Refused unless every slot got its bytes; the file is flushed and closed.
  void finish();

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::filesystem::path path_;
  std::vector<SafetensorsSlot> slots_;
  std::vector<uint64_t> lengths_;
  size_t next_ = 0;
  std::ofstream out_;
};

// A container from a header text and a data section given verbatim; for malformed files.
std::string raw_safetensors(std::string_view header_json, std::string_view data);

// Little-endian bytes of a vector of plain values.
template <class T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Writes a whole file, creating parent folders; throws on I/O failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
