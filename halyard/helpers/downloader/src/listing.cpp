// The hub's tree listing: a JSON array of entries, of which the files are kept. The listing is
// outside input that names paths to write, so every path is checked before any is used.

#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halyard/helpers/downloader/model_downloader.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

DownloadError decoding(std::string text) { return {DownloadError::Kind::decoding, std::move(text), 0}; }
DownloadError refused(std::string detail) { return {DownloadError::Kind::badListing, std::move(detail), 0}; }

// A required key of the entry with the JSON type asked, else the decoding error.
template <class Check>
DownloadResult<const Json*> field(const Json& entry, const char* key, size_t index, Check isRightType,
                                  const char* typeName) {
  auto found = entry.find(key);
  if (found == entry.end()) return common::fail(decoding("entry " + std::to_string(index) + " has no \"" + key + "\""));
  if (!isRightType(*found))
    return common::fail(decoding("\"" + std::string(key) + "\" of entry " + std::to_string(index) + " is not " + typeName));
  return &*found;
}

bool isString(const Json& value) { return value.is_string(); }
bool isInteger(const Json& value) {
  return value.is_number_integer() && (!value.is_number_unsigned() || value.get<uint64_t>() <= INT64_MAX);
}

// Why a path would leave the folder or cannot name a file there; empty when it is safe.
std::string pathRefusal(std::string_view path) {
  if (path.empty()) return "the listing names a file with an empty path";
  if (path.front() == '/') return "the listing names a file outside the model folder: " + std::string(path);
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return "the listing names a file with a backslash or NUL in its path: " + std::string(path);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return "the listing names a file outside the model folder: " + std::string(path);
    start = end + 1;
  }
  return {};
}

DownloadResult<RemoteFile> fileOf(const Json& entry, size_t index) {
  RemoteFile file;
  file.path = TRY(field(entry, "path", index, isString, "a string"))->get<std::string>();
  file.size = TRY(field(entry, "size", index, isInteger, "an integer"))->get<int64_t>();
  file.gitOID = TRY(field(entry, "oid", index, isString, "a string"))->get<std::string>();
  auto lfs = entry.find("lfs");
  if (lfs != entry.end() && !lfs->is_null()) {
    if (!lfs->is_object())
      return common::fail(decoding("\"lfs\" of entry " + std::to_string(index) + " is not an object"));
    file.sha256 = TRY(field(*lfs, "oid", index, isString, "a string"))->get<std::string>();
    file.size = TRY(field(*lfs, "size", index, isInteger, "an integer"))->get<int64_t>();
  }
  return file;
}

}  // namespace

DownloadResult<std::vector<RemoteFile>> ModelDownloader::parseListing(std::string_view body) {
  const Json listing = Json::parse(body, nullptr, false);
  if (listing.is_discarded()) return common::fail(decoding("the listing is not valid JSON"));
  if (!listing.is_array()) return common::fail(decoding("the listing is not a JSON array"));

  std::vector<RemoteFile> files;
  for (size_t index = 0; index < listing.size(); ++index) {
    const Json& entry = listing[index];
    if (!entry.is_object()) return common::fail(decoding("entry " + std::to_string(index) + " is not an object"));
    const std::string type = TRY(field(entry, "type", index, isString, "a string"))->get<std::string>();
    // Every entry is decoded, also those that are dropped, so a malformed listing fails whole.
    auto file = TRY(fileOf(entry, index));
    if (type != "file") continue;
    files.push_back(std::move(file));
  }

  std::set<std::string_view> paths;
  for (const auto& file : files) {
    if (auto why = pathRefusal(file.path); !why.empty()) return common::fail(refused(why));
    if (file.size < 0) return common::fail(refused("the listing gives " + file.path + " a negative size"));
    paths.insert(file.path);
  }
  // A listed "x.part" would be the staging file of a listed "x": the two would overwrite
  // each other.
  for (const auto& file : files) {
    if (paths.contains(file.path + ".part"))
      return common::fail(refused("the listing names both " + file.path + " and " + file.path + ".part"));
  }
  if (files.empty()) return common::fail(refused("repo listed no files"));
  return files;
}

std::string ModelDownloader::encodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace halyard
