#include "common/read_file.h"
#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"
#include "read_prefix.h"

namespace quarry {

// Reads at most `limit` bytes; the caller cuts to a character boundary afterwards.
Result<std::string> read_prefix(const std::filesystem::path& path, size_t limit) {
  auto failure = [&](std::error_code code) {
    return common::fail(Error(os_error_text(code.value())).context("could not read " + path.string()));
  };
  auto fd = common::open_for_reading(path);
  if (!fd) return failure(fd.error());
  std::string bytes;
  auto read = common::read_chunks(fd->get(), [&](std::string_view piece) {
    bytes.append(piece.substr(0, limit - bytes.size()));
    return bytes.size() < limit;
  });
  if (!read) return failure(read.error());
  return bytes;
}

Result<std::string> read_plain(const std::filesystem::path& path) {
  // Three bytes past the cap finish any character that straddles it; an incomplete sequence
  // at the very end of the read then lies beyond the cap and is cut with it.
  auto bytes = TRY(read_prefix(path, kTextCapBytes + 4));
  std::string text = lossy_utf8(bytes);
  cap_utf8(text);
  return text;
}

}  // namespace quarry
