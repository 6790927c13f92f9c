#include "quarry/download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/read_file.h"
#include "common/sha256.h"

namespace quarry::download {

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// A published digest: the hub sends the SHA-256 of large files as a quoted ETag, sometimes weak.
std::optional<std::string> sha256_from_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  etag = lower(etag);
  if (etag.size() != 64 || etag.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return etag;
}

struct Transfer {
  int fd = -1;
  common::Sha256Stream sha;
  uint64_t received = 0;
  std::optional<uint64_t> limit;  // more bytes than the file can have stop the transfer
  bool over_limit = false;
  long status = 0;
  std::map<std::string, std::string> headers;  // of the current response, names in lower case
  int write_errno = 0;
  Progress* progress = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    size_t space = line.find(' ');
    t.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (t.status != 200) return bytes;  // the body of a redirect or an error page
  if (t.limit && t.received + bytes > *t.limit) {
    t.over_limit = true;
    return 0;
  }
  for (size_t done = 0; done < bytes;) {
    ssize_t n = ::write(t.fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  t.sha.update(std::string_view(data, bytes));
  t.received += bytes;
  return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.status == 200 && t.progress != nullptr)
    t.progress->update(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
  return 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TempFile {
  std::filesystem::path path;
  common::UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep) ::unlink(path.c_str());
  }
};

std::optional<uint64_t> parse_size(const std::string& text) {
  char* end = nullptr;
  unsigned long long size = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return size;
}

Result<uint64_t> fetch_into(const std::string& url, const std::filesystem::path& target, const common::UrlPolicy& policy,
                            const Limits& limits, const Expected& expected, Progress& progress);

}  // namespace

Result<uint64_t> fetch_file(const std::string& url, const std::filesystem::path& target, const common::UrlPolicy& policy,
                            const Limits& limits, const Expected& expected, Progress& progress) {
  init_curl_once();
  progress.begin_file(target.filename().string());
  auto fetched = fetch_into(url, target, policy, limits, expected, progress);
  progress.end_file(fetched.ok() ? *fetched : 0, fetched.ok());
  return fetched;
}

namespace {

Result<uint64_t> fetch_into(const std::string& url, const std::filesystem::path& target, const common::UrlPolicy& policy,
                            const Limits& limits, const Expected& expected, Progress& progress) {
  auto wrap = [&](Error error) { return common::fail(std::move(error).context("could not download " + url)); };
  // The process id keeps two processes (a scan and the watcher) from writing one file.
  TempFile temp;
  std::string partial = ".";
  partial.append(target.filename().string()).append(".").append(std::to_string(::getpid())).append(".partial");
  temp.path = target.parent_path() / partial;
  temp.fd.reset(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!temp.fd) return wrap(Error(temp.path.string() + ": " + std::strerror(errno)));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return wrap(Error("could not start an HTTP client"));
  Transfer t;
  t.fd = temp.fd.get();
  t.progress = &progress;
  t.limit = expected.size;
  char curl_error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quarry");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  std::optional<std::string> published_sha;
  std::optional<uint64_t> published_size;
  auto note_published = [&] {
    if (auto it = t.headers.find("x-linked-etag"); it != t.headers.end() && !published_sha)
      published_sha = sha256_from_etag(it->second);
    if (auto it = t.headers.find("x-linked-size"); it != t.headers.end() && !published_size) {
      published_size = parse_size(it->second);
      if (published_size && (!t.limit || *published_size < *t.limit)) t.limit = published_size;
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.total_timeout_seconds);
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    if (auto allowed = policy.check(hop); !allowed.ok()) return wrap(Error(std::move(allowed).error()));
    curl_easy_setopt(c, CURLOPT_URL, hop.c_str());
    if (limits.total_timeout_seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    curl_error[0] = '\0';
    t.status = 0;
    t.headers.clear();
    CURLcode code = curl_easy_perform(c);
    note_published();
    if (code != CURLE_OK) {
      std::string cause = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
      if (t.write_errno != 0) cause = temp.path.string() + ": " + std::strerror(t.write_errno);
      if (t.over_limit) cause = "the server sent more than the " + std::to_string(*t.limit) + " bytes the file has";
      if (t.received > 0 || code == CURLE_PARTIAL_FILE) {
        std::string total = published_size ? " of " + std::to_string(*published_size) : "";
        return wrap(Error(cause).context("the transfer was interrupted after " + std::to_string(t.received) + total +
                                         " bytes"));
      }
      return wrap(Error(cause));
    }
    if (t.status >= 300 && t.status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return wrap(Error("HTTP status " + std::to_string(t.status) + " without a location"));
      if (redirects == kMaxRedirects) return wrap(Error("too many redirects"));
      hop = location;
      continue;
    }
    if (t.status != 200) return wrap(Error("the server answered with HTTP status " + std::to_string(t.status)));
    break;
  }

  if (::fsync(temp.fd.get()) != 0 || ::close(temp.fd.release()) != 0) {
    return wrap(Error(temp.path.string() + ": " + std::strerror(errno)));
  }
  if (published_size && t.received != *published_size)
    return wrap(Error("received " + std::to_string(t.received) + " bytes, but the model hub published a size of " +
                      std::to_string(*published_size)));
  if (expected.size && t.received != *expected.size)
    return wrap(Error("received " + std::to_string(t.received) + " bytes, but the file has " +
                      std::to_string(*expected.size)));
  std::string actual = t.sha.finish_hex();
  if (published_sha && actual != *published_sha)
    return wrap(Error("the file's SHA-256 is " + actual + ", but the model hub published " + *published_sha));
  if (expected.sha256 && actual != *expected.sha256)
    return wrap(Error("the file's SHA-256 is " + actual + ", but it should be " + *expected.sha256));
  std::error_code ec;
  std::filesystem::rename(temp.path, target, ec);
  if (ec) return wrap(Error(target.string() + ": " + ec.message()));
  temp.keep = true;
  return t.received;
}

}  // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto fd = common::open_for_reading(path);
  if (!fd) return common::fail(Error(path.string() + ": " + fd.error().message()));
  common::Sha256Stream sha;
  auto read = common::read_chunks(fd->get(), [&](std::string_view piece) {
    sha.update(piece);
    return true;
  });
  if (!read) return common::fail(Error(path.string() + ": " + read.error().message()));
  return sha.finish_hex();
}

}  // namespace quarry::download
