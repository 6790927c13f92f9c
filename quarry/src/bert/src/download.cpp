#include "quarry/bert/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "download_progress.h"

namespace quarry::bert {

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

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, slot] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                            std::pair{CURLUPART_PORT, &origin.port}}) {
    char* value = nullptr;
    CURLUcode code = curl_url_get(handle.get(), part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0);
    if (code != CURLUE_OK) return std::nullopt;
    *slot = lower(value);
    curl_free(value);
  }
  return origin;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Weights come over https only; plain http is allowed just within one loopback server (a
// local test hub), so a redirect can never downgrade a real download.
Result<void> check_url(const std::string& url, const Origin& hub) {
  auto origin = origin_of(url);
  if (!origin) return common::fail(Error("not a valid URL: " + url));
  if (origin->scheme == "https") return {};
  if (origin->scheme == "http" && hub.scheme == "http" && is_loopback_host(hub.host) && origin->host == hub.host &&
      origin->port == hub.port)
    return {};
  return common::fail(Error("refusing to fetch " + url + ": only https is allowed"));
}

struct Transfer {
  int fd = -1;
  common::Sha256Stream sha;
  uint64_t received = 0;
  long status = 0;
  std::map<std::string, std::string> headers;  // of the current response, names in lower case
  int write_errno = 0;
  DownloadProgress* progress = nullptr;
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

// Fetches one file to `target` through a temporary file in the same folder.
Result<void> download_file(const std::string& url, const std::filesystem::path& target, const Origin& hub,
                           const DownloadOptions& options, DownloadProgress& progress) {
  auto wrap = [&](Error error) { return common::fail(std::move(error).context("could not download " + url)); };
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
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quarry");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  std::optional<std::string> published_sha;
  std::optional<uint64_t> published_size;
  auto note_published = [&] {
    if (auto it = t.headers.find("x-linked-etag"); it != t.headers.end() && !published_sha)
      published_sha = sha256_from_etag(it->second);
    if (auto it = t.headers.find("x-linked-size"); it != t.headers.end() && !published_size) {
      char* end = nullptr;
      unsigned long long size = std::strtoull(it->second.c_str(), &end, 10);
      if (end != it->second.c_str() && *end == '\0') published_size = size;
    }
  };

  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    if (auto allowed = check_url(hop, hub); !allowed.ok()) return wrap(std::move(allowed).error());
    curl_easy_setopt(c, CURLOPT_URL, hop.c_str());
    curl_error[0] = '\0';
    t.status = 0;
    t.headers.clear();
    CURLcode code = curl_easy_perform(c);
    note_published();
    if (code != CURLE_OK) {
      std::string cause = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
      if (t.write_errno != 0) cause = temp.path.string() + ": " + std::strerror(t.write_errno);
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
  if (published_sha) {
    std::string actual = t.sha.finish_hex();
    if (actual != *published_sha)
      return wrap(Error("the file's SHA-256 is " + actual + ", but the model hub published " + *published_sha));
  }
  std::error_code ec;
  std::filesystem::rename(temp.path, target, ec);
  if (ec) return wrap(Error(target.string() + ": " + ec.message()));
  temp.keep = true;
  progress.end_file(t.received, true);
  return {};
}

}  // namespace

bool model_folder_complete(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto file : kModelFiles)
    if (!std::filesystem::is_regular_file(folder / file, ec)) return false;
  return true;
}

Result<void> download_model(const std::filesystem::path& folder, const ModelSpec& model,
                            const DownloadOptions& options) {
  init_curl_once();
  std::string hub = options.hub_base_url;
  while (hub.ends_with('/')) hub.pop_back();
  auto origin = origin_of(hub);
  if (!origin) return common::fail(Error("the model hub URL " + hub + " is not a valid URL"));
  if (!check_url(hub, *origin).ok())
    return common::fail(Error("the model hub URL " + hub + " must use https"));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return common::fail(Error(folder.string() + ": " + ec.message()));

  std::ostream& out = options.progress != nullptr ? *options.progress : std::cerr;
  bool redraw = options.redraw.value_or(options.progress == nullptr && ::isatty(STDERR_FILENO) == 1);
  DownloadProgress progress(out, redraw);
  bool announced = false;
  for (auto file : kModelFiles) {
    std::filesystem::path target = folder / file;
    if (std::filesystem::is_regular_file(target, ec)) continue;
    if (!announced) progress.begin_model(model.name, model.repo_id);
    announced = true;
    progress.begin_file(file);
    std::string url = hub + "/" + std::string(model.repo_id) + "/resolve/" + options.revision + "/" + std::string(file);
    if (auto done = download_file(url, target, *origin, options, progress); !done.ok()) {
      progress.end_file(0, false);
      return done;
    }
  }
  if (announced) progress.end_model(folder.string());
  return {};
}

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

}  // namespace quarry::bert
