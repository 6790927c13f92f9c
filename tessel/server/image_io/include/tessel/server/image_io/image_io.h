#pragma once
// Image references written by API clients (a web address, a base64 data URI, a file path or
// bare base64 text) turned into the image's bytes. Nothing here decodes or checks the image:
// that is the model's preprocessing. Every failure is a message the caller passes on or wraps.
// All calls block the calling thread for a file read or a web fetch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessel::server::image_io {

using ImageBytes = std::vector<uint8_t>;
using ImageResult = common::Result<ImageBytes, std::string>;

// The most a fetched image, or an image file, may hold: 50 MiB.
inline constexpr uint64_t kMaxImageBytes = 52428800;

enum class ImageRefKind : uint8_t { Url, DataUri, File, Base64 };

// "url", "data_uri", "file", "base64".
std::string_view kind_name(ImageRefKind kind);

// What the reference is, after trimming Unicode white space at both ends: "https://" or
// "http://" first, then "data:", then a path ("/", "./", "~/", or the name of an existing
// regular file relative to the working directory), else base64. Byte comparisons, case-sensitive.
ImageRefKind classify_reference(std::string_view reference);
// kind_name of classify_reference, for logs.
std::string_view detect_kind(std::string_view reference);

// Why a reference written by an API client is not read, or nothing for one that carries its bytes
// itself (a data URI or bare base64 text). A path would let any client read the server's files
// (and learn which exist); an address would make the server fetch whatever a client names,
// loopback and private hosts included. Decided by the text alone: nothing is looked up.
std::optional<std::string> client_reference_refusal(std::string_view reference);
// The bytes of a reference that client_reference_refusal accepts; its refusal otherwise.
ImageResult load_client_image(std::string_view reference);

// The bytes the reference names. timeout_secs bounds a web fetch as a whole (connection,
// request, answer and body).
ImageResult load_image(std::string_view reference, uint64_t timeout_secs);

// Lenient standard-alphabet base64: white space (space, tab, line feed, form feed, carriage
// return) and "=" are skipped wherever they stand; bits short of a byte at the end are dropped.
// "invalid base64 char '{c}'" for any other byte outside the alphabet, "empty base64 payload"
// when nothing decodes.
ImageResult base64_decode(std::string_view text);

// The pieces load_image dispatches to, each given the trimmed reference.
ImageResult fetch_image(const std::string& url, uint64_t timeout_secs);
ImageResult decode_data_uri(std::string_view uri);
// `path` after "~/" expansion is read only when it names a regular file of at most
// kMaxImageBytes: a FIFO or a device would never end, a folder has no bytes.
ImageResult read_image_file(std::string_view path);

}  // namespace tessel::server::image_io
