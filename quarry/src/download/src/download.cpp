/*
 * Streams an HTTP body into a hidden partial file next to the target, hashing it on the way, and
 * gives it the target's name once size and digest checks pass. fetch_file puts progress calls
 * around fetch_into, which does the work. The request's callbacks share one Sink: the redirect and
 * head callbacks collect published values and tighten the byte limit, then write_piece stores,
 * hashes and counts the body. After send returns, the Sink's flags help pick the error text, and
 * TempFile removes the partial file on failure.
 */
#include "quarry/download/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "common/fd.h"
#include "common/http/client.h"
#include "common/read_file.h"
#include "common/sha256.h"

namespace quarry::download {

namespace {
// fetch_into appends the status number directly to this text and refused_status parses it back, so
// a change to the format must be made in both places.
constexpr std::string_view kRefusal = "the server answered with HTTP status ";
}  // namespace

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A published digest: the hub sends the SHA-256 of large files as a quoted ETag, sometimes weak.
std::optional<std::string> sha256_from_etag(std::string etag) {
  // The weak mark goes first, then the quotes: W/"AB12..." becomes "AB12..." with its quotes, then
  // ab12... in lower case.
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  etag = lower(etag);
  // An ETag that is not 64 hex digits is some other kind of tag. It counts as no digest instead of
  // failing the download.
  if (etag.size() != 64 || etag.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return etag;
}

// What the body writer keeps of the final answer.
struct Sink {
  // Borrowed from TempFile, which closes it.
  int fd = -1;
  common::Sha256Stream sha;
  uint64_t received = 0;
  uint64_t announced = 0;         // the final answer's Content-Length, 0 when it has none
  std::optional<uint64_t> limit;  // more bytes than the file can have stop the transfer
  // This flag and write_errno keep the reason why write_piece returned false, so that fetch_into
  // can report it after the transfer stops.
  bool over_limit = false;
  int write_errno = 0;
};

// Takes one piece of the body: false stops the transfer.
bool write_piece(Sink& t, std::string_view piece, Progress& progress) {
  // Checked before writing, so the file does not grow past the limit. With a limit of 1000 and 900
  // received, a piece of 100 passes and one of 101 is refused whole.
  if (t.limit && t.received + piece.size() > *t.limit) {
    t.over_limit = true;
    return false;
  }
  // write may accept part of the data, so the loop goes on from where it stopped. An interrupted
  // call is repeated.
  for (size_t done = 0; done < piece.size();) {
    ssize_t n = ::write(t.fd, piece.data() + done, piece.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.write_errno = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Hash and count advance after the whole piece is written, so both describe the same bytes.
  t.sha.update(piece);
  t.received += piece.size();
  progress.update(t.received, t.announced);
  return true;
}

// Owns the partial file. The destructor closes the descriptor and then deletes the file unless
// keep is set, which covers the early returns in fetch_into.
struct TempFile {
  std::filesystem::path path;
  common::UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep) ::unlink(path.c_str());
  }
};

// The number must reach the end of the text: "1000" gives 1000, while an empty text or "12x" gives
// nullopt.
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
  progress.begin_file(target.filename().string());
  auto fetched = fetch_into(url, target, policy, limits, expected, progress);
  // Failures come back as a Result, so end_file also runs for them, with 0 bytes.
  progress.end_file(fetched.ok() ? *fetched : 0, fetched.ok());
  return fetched;
}

namespace {

Result<uint64_t> fetch_into(const std::string& url, const std::filesystem::path& target, const common::UrlPolicy& policy,
                            const Limits& limits, const Expected& expected, Progress& progress) {
  auto wrap = [&](Error error) { return common::fail(std::move(error).context("could not download " + url)); };
  // The process id keeps two processes (a scan and the watcher) from writing one file.
  TempFile temp;
  // For m.bin and process 42 this gives ".m.bin.42.partial". Staying in the target's folder lets
  // the final rename replace the target in one step.
  std::string partial = ".";
  partial.append(target.filename().string()).append(".").append(std::to_string(::getpid())).append(".partial");
  temp.path = target.parent_path() / partial;
  temp.fd.reset(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!temp.fd) return wrap(Error(temp.path.string() + ": " + std::strerror(errno)));

  Sink t;
  t.fd = temp.fd.get();
  t.limit = expected.size;

  std::optional<std::string> published_sha;
  std::optional<uint64_t> published_size;
  // The hub publishes a large file's digest and size on the redirect to it.
  auto note_published = [&](const common::http_client::ResponseHead& head) {
    // The first usable digest wins. An ETag that is no SHA-256 leaves the value empty, so a later
    // response can still supply it.
    if (auto etag = head.header("X-Linked-Etag"); etag && !published_sha) published_sha = sha256_from_etag(*etag);
    if (auto size = head.header("X-Linked-Size"); size && !published_size) {
      published_size = parse_size(*size);
      // The limit can only shrink here: expected 1000 and published 900 gives 900.
      if (published_size && (!t.limit || *published_size < *t.limit)) t.limit = published_size;
    }
  };

  // on_redirect sees the later hops, so the first URL needs its own check before sending.
  if (auto allowed = policy.check(url); !allowed.ok()) return wrap(Error(std::move(allowed).error()));
  std::optional<std::string> refused;  // why the policy refused a hop
  common::http_client::Request request;
  request.url = url;
  request.headers = {{"User-Agent", "quarry"}};
  request.connect_timeout = std::chrono::seconds(limits.connect_timeout_seconds);
  request.idle_timeout = std::chrono::seconds(limits.stall_timeout_seconds);
  if (limits.total_timeout_seconds > 0) request.total_timeout = std::chrono::seconds(limits.total_timeout_seconds);
  request.max_redirects = kMaxRedirects;
  request.on_redirect = [&](const common::http_client::ResponseHead& redirect, const std::string& to) {
    // The headers are read before the policy check because the redirect response itself carries
    // the published values.
    note_published(redirect);
    auto allowed = policy.check(to);
    if (!allowed.ok()) refused = std::move(allowed).error();
    return !refused.has_value();
  };
  long status = 0;
  request.on_head = [&](const common::http_client::ResponseHead& head) {
    status = head.status;
    note_published(head);
    // An unreadable length becomes 0, which progress treats as an unknown total.
    if (auto length = head.header("Content-Length")) t.announced = parse_size(*length).value_or(0);
  };
  // The body of an error page is not the file.
  request.on_body = [&](std::string_view piece) { return status != 200 || write_piece(t, piece, progress); };

  auto answer = common::http_client::send(request);
  if (!answer.ok()) {
    using Kind = common::http_client::Error::Kind;
    const common::http_client::Error& failed = answer.error();
    // A policy refusal is reported first. Below it, later assignments override earlier ones, so an
    // exceeded limit outranks a write error, and both outrank the client's own message.
    if (refused) return wrap(Error(*refused));
    std::string cause = failed.message;
    if (failed.kind == Kind::tooManyRedirects) cause = "too many redirects";
    if (t.write_errno != 0) cause = temp.path.string() + ": " + std::strerror(t.write_errno);
    if (t.over_limit) cause = "the server sent more than the " + std::to_string(*t.limit) + " bytes the file has";
    if (t.received > 0) {
      std::string total = published_size ? " of " + std::to_string(*published_size) : "";
      return wrap(Error(cause).context("the transfer was interrupted after " + std::to_string(t.received) + total +
                                       " bytes"));
    }
    return wrap(Error(cause));
  }
  if (status >= 300 && status < 400 && !answer->head.header("Location"))
    return wrap(Error("HTTP status " + std::to_string(status) + " without a location"));
  if (status != 200) return wrap(Error(std::string(kRefusal) + std::to_string(status)));

  // The data is flushed before the rename, so the target's name is not given to unwritten content.
  // release() gives up ownership, which keeps TempFile from closing the descriptor a second time.
  if (::fsync(temp.fd.get()) != 0 || ::close(temp.fd.release()) != 0) {
    return wrap(Error(temp.path.string() + ": " + std::strerror(errno)));
  }
  // The limit catches surplus bytes during the transfer; these comparisons catch a body that ended
  // early.
  if (published_size && t.received != *published_size)
    return wrap(Error("received " + std::to_string(t.received) + " bytes, but the model hub published a size of " +
                      std::to_string(*published_size)));
  if (expected.size && t.received != *expected.size)
    return wrap(Error("received " + std::to_string(t.received) + " bytes, but the file has " +
                      std::to_string(*expected.size)));
  std::string actual = t.sha.finish_hex();
  if (published_sha && actual != *published_sha)
    return wrap(Error("the file's SHA-256 is " + actual + ", but the model hub published " + *published_sha));
  // Compared as given, so the expected digest must use the same letter case as finish_hex.
  if (expected.sha256 && actual != *expected.sha256)
    return wrap(Error("the file's SHA-256 is " + actual + ", but it should be " + *expected.sha256));
  std::error_code ec;
  std::filesystem::rename(temp.path, target, ec);
  if (ec) return wrap(Error(target.string() + ": " + ec.message()));
  // Set after the rename has succeeded; until then the destructor must still delete the partial
  // file.
  temp.keep = true;
  return t.received;
}

}  // namespace

// Hashes the file piece by piece, so its size does not decide how much memory is needed.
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

std::optional<long> refused_status(const Error& error) {
  // The refusal text is the innermost cause, beneath the context that fetch_into adds, hence the
  // last entry of the chain.
  const std::string& cause = error.chain().back();
  if (!cause.starts_with(kRefusal)) return std::nullopt;
  long status = 0;
  for (char c : std::string_view(cause).substr(kRefusal.size())) {
    // The bound is tested before another digit is added, which keeps status from overflowing:
    // "404" goes 4, 40, 404, while "12345" stops at 1234.
    if (c < '0' || c > '9' || status > 999) return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace quarry::download
