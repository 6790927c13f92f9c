#pragma once
// A source shown under an answer.

#include <functional>
#include <optional>
#include <string>

namespace halyard {

// One source under an answer. Lists treat two citations with the same path as one item
// (identity()), while equality and hashing take all five fields.
struct Citation {
  std::string name;                     // the chip's title: a file name, a page title, ...
  std::string path;                     // document path relative to the root, page address,
                                        // or "imessage-attachment:..."
  std::optional<std::string> fileURL;   // absolute path of the local file to open
  std::optional<std::string> detail;    // a second line: pages, a host, when a picture was sent
  std::optional<std::string> thumbnail; // a small JPEG for the chip

  const std::string& identity() const { return path; }
  bool operator==(const Citation&) const = default;
};

}  // namespace halyard

template <>
struct std::hash<halyard::Citation> {
  size_t operator()(const halyard::Citation& citation) const noexcept;
};
