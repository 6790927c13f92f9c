/*
 * Turns an image reference into bytes, choosing the way from the text of the reference. load_image
 * classifies it and hands it to the web, data URI, file or base64 reader, while load_client_image
 * takes just the forms that carry their own bytes. Both trim the text first, because the readers
 * match prefixes at its very start. A failure travels up as text, with the stage that failed put
 * in front, and no state is kept between calls.
 */
#include "tessel/server/image_io/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/read_file.h"
#include "common/unicode_case.h"

namespace tessel::server::image_io {
namespace {

constexpr const char* kTarget = "tessel_server::image_io";

// The error_code overload reports failure as false instead of throwing. Long base64 text, which
// exceeds the limit on file names, thus simply counts as no file.
bool names_regular_file(std::string_view text) {
  if (text.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(text), ec);
}

// With HOME=/home/u, "~/a.png" gives "/home/u/a.png"; "~bob/a.png" stays as written, and so does
// everything when HOME is unset. Both leading characters are dropped because a right-hand path
// starting with "/" would replace the home folder instead of extending it.
std::string expand_home(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(path);
  return (std::filesystem::path(home) / std::filesystem::path(path.substr(2))).string();
}

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

std::string_view kind_name(ImageRefKind kind) {
  switch (kind) {
    case ImageRefKind::Url: return "url";
    case ImageRefKind::DataUri: return "data_uri";
    case ImageRefKind::File: return "file";
    case ImageRefKind::Base64: return "base64";
  }
  // Reached only by a value outside the enumeration.
  return "base64";
}

ImageRefKind classify_reference(std::string_view reference) {
  const std::string_view text = common::trim_unicode_whitespace(reference);
  if (text.starts_with("https://") || text.starts_with("http://")) return ImageRefKind::Url;
  if (text.starts_with("data:")) return ImageRefKind::DataUri;
  if (text.starts_with("/") || text.starts_with("./") || text.starts_with("~/")) return ImageRefKind::File;
  // The one test that touches the disk, so it comes after the prefixes. "cat.png" is a File when
  // the working directory holds it, otherwise Base64.
  if (names_regular_file(text)) return ImageRefKind::File;
  return ImageRefKind::Base64;
}

std::string_view detect_kind(std::string_view reference) { return kind_name(classify_reference(reference)); }

// Keep these prefixes in step with classify_reference. A bare "cat.png" passes here whether or not
// such a file exists, and then fails in base64_decode at the ".".
std::optional<std::string> client_reference_refusal(std::string_view reference) {
  const std::string_view text = common::trim_unicode_whitespace(reference);
  if (text.starts_with("https://") || text.starts_with("http://")) {
    return "image references must be data URIs or base64 text; web addresses are not fetched";
  }
  if (text.starts_with("data:")) return std::nullopt;
  if (text.starts_with("/") || text.starts_with("./") || text.starts_with("~/")) {
    return "image references must be data URIs or base64 text; file paths are not read";
  }
  return std::nullopt;
}

ImageResult load_client_image(std::string_view reference) {
  if (auto refusal = client_reference_refusal(reference)) return common::fail(std::move(*refusal));
  const std::string_view text = common::trim_unicode_whitespace(reference);
  if (text.starts_with("data:")) return decode_data_uri(text);
  auto bytes = base64_decode(text);
  if (!bytes.ok()) return common::fail("base64 decode: " + bytes.error() + " (not a data URI)");
  return bytes;
}

ImageResult load_image(std::string_view reference, uint64_t timeout_secs) {
  const std::string_view text = common::trim_unicode_whitespace(reference);
  // Classifying trims again, which changes nothing on text already trimmed.
  const ImageRefKind kind = classify_reference(text);
  if (common::log_event_enabled(common::LogLevel::Debug, kTarget)) {
    common::log(common::LogLevel::Debug, kTarget, "load_image",
                {common::LogField::number("timeout", timeout_secs), {"kind", std::string(kind_name(kind))}});
  }
  switch (kind) {
    case ImageRefKind::Url: return fetch_image(std::string(text), timeout_secs);
    case ImageRefKind::DataUri: return decode_data_uri(text);
    case ImageRefKind::File: return read_image_file(text);
    case ImageRefKind::Base64: {
      auto bytes = base64_decode(text);
      if (!bytes.ok()) return common::fail("base64 decode: " + bytes.error() + " (not a data URI or readable path)");
      return bytes;
    }
  }
  return common::fail(std::string("unknown image reference"));
}

ImageResult decode_data_uri(std::string_view uri) {
  // For "data:image/png;base64,AAAA" the rest starts after 5 characters, its comma is at index 16,
  // and "AAAA" decodes to three zero bytes. A second comma would be part of the payload and fail
  // as an invalid character.
  const std::string_view rest = uri.substr(uri.starts_with("data:") ? 5 : 0);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return common::fail(std::string("malformed data URI (no comma)"));
  // The media type is the preprocessor's business; only the encoding matters here.
  if (rest.substr(0, comma).find("base64") == std::string_view::npos)
    return common::fail(std::string("only base64 data URIs are supported"));
  auto bytes = base64_decode(rest.substr(comma + 1));
  if (!bytes.ok()) return common::fail("data URI base64 decode: " + bytes.error());
  return bytes;
}

ImageResult read_image_file(std::string_view reference) {
  const std::string path = expand_home(reference);
  auto failed = [&](const std::string& why) { return common::fail("cannot read image file " + path + ": " + why); };
  // Non-blocking, so that opening a FIFO without a writer returns at once to be refused below.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failed(system_text(errno));
  struct stat info {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return failed(system_text(errno));
  // A folder can be opened for reading, so open() does not reject it.
  if (S_ISDIR(info.st_mode)) return failed(system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");
  const std::string too_large = "larger than " + std::to_string(kMaxImageBytes) + " bytes";
  // Exactly 52428800 bytes pass, one more is refused. Checking before the reserve below also
  // bounds the memory set aside.
  if (static_cast<uint64_t>(info.st_size) > kMaxImageBytes) return failed(too_large);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  ImageBytes bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  bool over = false;
  // The file may grow between the size check and the read.
  auto read = common::read_chunks(fd.get(), [&](std::string_view piece) {
    // Tested before the piece is appended, so bytes never grows past the limit.
    if (bytes.size() + piece.size() > kMaxImageBytes) {
      over = true;
      return false;
    }
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (!read.ok()) return failed(read.error().message());
  // Without this flag, a read stopped at the limit would be returned as a complete image.
  if (over) return failed(too_large);
  return bytes;
}

}  // namespace tessel::server::image_io
