#include "testkit/fake_model_hub.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace testkit {
namespace {

// EVP_Digest reports how many bytes it wrote, and only those are encoded: 20 bytes become 40 hex
// digits for SHA-1, 32 become 64 for SHA-256.
std::string digestHex(const EVP_MD* md, const std::string& bytes) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  return common::hex_lower(std::span<const uint8_t>(digest, length));
}

// A file that cannot be opened gives an empty string, and a read error ends the loop with the
// bytes gathered so far; neither is reported.
std::string readWhole(const std::filesystem::path& file) {
  std::string bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char piece[1 << 16];
  for (ssize_t got; (got = ::read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<size_t>(got));
  ::close(fd);
  return bytes;
}

}  // namespace

// The mutex guards the fields declared after it. port is written once in the constructor, before
// the listening thread starts.
struct FakeModelHub::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::vector<Entry> entries;
  std::map<std::string, Behaviour> behaviours;
  // Counts each request that reaches serveFile, including those that end in a redirect, a fixed
  // status or a 404.
  std::map<std::string, int> answered;  // file answers given per path
  // When set, replaces both the status and the body of the generated listing.
  std::optional<std::pair<int, std::string>> listing;
  std::map<std::string, int> refusals;  // repository: status
  std::vector<Request> requests;
  std::condition_variable releasedChanged;
  // Goes from false to true once and is not set back, so after a release later holds pass straight
  // through.
  bool released = false;

  // The bytes [offset, offset + length) of an entry's content.
  static std::string slice(const Entry& entry, int64_t offset, size_t length) {
    if (!entry.file) return entry.content.substr(static_cast<size_t>(offset), length);
    std::string bytes(length, '\0');
    const int fd = ::open(entry.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, bytes.data(), length, offset);
    ::close(fd);
    // pread may return fewer bytes than asked, or -1. Trimming to the real count keeps the zero
    // padding out of the body.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

  // If the file's size cannot be read, the non-throwing file_size returns its all-ones error
  // value, which the cast turns into -1.
  static int64_t sizeOf(const Entry& entry) {
    if (!entry.file) return static_cast<int64_t>(entry.content.size());
    std::error_code error;
    return static_cast<int64_t>(std::filesystem::file_size(*entry.file, error));
  }

  // The first matching case wins: redirect, fixed status, unknown file, then range handling. The
  // entry and behaviour are copied under the lock, so a later add() or setBehaviour() cannot
  // change an answer already under way.
  void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    // The handler answers ranges itself; the server must not cut the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    Entry entry;
    Behaviour behaviour;
    int answer = 0;
    bool found = false;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.path == path && e.type == "file"; });
      if (it != entries.end()) {
        entry = *it;
        found = true;
      }
      // Looked up whether or not an entry exists, so a path that was never added can still
      // redirect or return a fixed status.
      if (auto b = behaviours.find(path); b != behaviours.end()) behaviour = b->second;
      // The old count is this answer's number, starting at 0. With corruptAnswers at 1, answer 0
      // is corrupted and answer 1 is not.
      answer = answered[path]++;
    }
    if (behaviour.redirectTo) {
      res.set_redirect(*behaviour.redirectTo, 302);
      return;
    }
    if (behaviour.status != 0) {
      res.status = behaviour.status;
      res.set_content("{\"error\":\"fixed status\"}", "application/json");
      return;
    }
    if (!found) {
      res.status = 404;
      return;
    }
    const int64_t size = sizeOf(entry);
    int64_t from = 0;
    const std::string range = req.get_header_value("Range");
    // Only the open-ended form used to resume a download is honoured: "bytes=100-" has 10
    // characters, so substr(6, 3) yields "100". A closed range such as "bytes=0-99" gets the whole
    // file with status 200.
    if (!range.empty() && !behaviour.ignoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
      from = std::stoll(range.substr(6, range.size() - 7));
      // Valid offsets end at size - 1, so resuming a 10-byte file at 10 is already out of range.
      if (from >= size) {
        res.status = 416;
        return;
      }
      res.status = 206;
      // Resuming a 10-byte file at 4 gives "bytes 4-9/10". shortBy does not alter this header,
      // only the body length below.
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                          std::to_string(size));
    } else {
      res.status = 200;
    }
    // With size 10, from 4 and shortBy 2 the body is 4 bytes long. The clamp covers a shortBy
    // larger than what remains.
    const int64_t length = std::max<int64_t>(size - from - behaviour.shortBy, 0);
    const bool corrupt = answer < behaviour.corruptAnswers;
    const int64_t holdAfter = behaviour.holdAfter;
    // httplib calls this provider after serveFile has returned, so the lambda owns its entry. Impl
    // outlives it because the destructor joins the server thread first.
    res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [this, entry = std::move(entry), from, corrupt, holdAfter](size_t offset, size_t want, httplib::DataSink& sink) {
          // Offsets here count from the start of this body, not of the file. With holdAfter 5, the
          // first calls are cut so that exactly 5 bytes go out, and the call at offset 5 waits for
          // release(). Zero holds before the first byte; a negative value never holds.
          if (holdAfter >= 0 && static_cast<int64_t>(offset) >= holdAfter) {
            std::unique_lock lock(mutex);
            releasedChanged.wait(lock, [&] { return released; });
          } else if (holdAfter >= 0) {
            want = std::min<size_t>(want, static_cast<size_t>(holdAfter) - offset);
          }
          // Sends at most 1 MiB per call; httplib calls again with a larger offset until the
          // declared length is written.
          std::string bytes = slice(entry, from + static_cast<int64_t>(offset), std::min<size_t>(want, 1 << 20));
          // XOR with a nonzero value always changes the byte while the length stays right, so only
          // a checksum can reveal it. In a resumed answer this hits the first byte of the resumed
          // part.
          if (corrupt && offset == 0 && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
          // Returning false makes httplib abort the transfer, so a file that vanished or shrank
          // does not leave it asking for bytes forever.
          return !bytes.empty() && sink.write(bytes.data(), bytes.size());
        });
  }
};

FakeModelHub::FakeModelHub(std::string repo, std::string revision)
    : impl_(std::make_unique<Impl>()), repo_(std::move(repo)), revision_(std::move(revision)) {
  // Each held download occupies a worker, so the pool needs spare threads to keep answering other
  // requests meanwhile.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(Request{req.path, req.target, req.get_header_value("Range")});
    }
    const std::string listingPath = "/api/models/" + repo_ + "/tree/" + revision_;
    const std::string filePrefix = "/" + repo_ + "/resolve/" + revision_ + "/";
    if (req.path == listingPath) {
      const_cast<httplib::Request&>(req).ranges.clear();
      std::optional<std::pair<int, std::string>> fixed;
      {
        std::lock_guard lock(impl_->mutex);
        // Copied out so that the lock is dropped before listingBody(), which locks the same
        // non-recursive mutex and would otherwise deadlock.
        fixed = impl_->listing;
      }
      res.status = fixed ? fixed->first : 200;
      res.set_content(fixed ? fixed->second : listingBody(), "application/json");
    } else if (req.path.starts_with(filePrefix)) {
      impl_->serveFile(req, res, req.path.substr(filePrefix.size()));
    } else {
      std::lock_guard lock(impl_->mutex);
      res.status = 404;
      // The slash after the name keeps a refusal for "org/a" from matching "org/ab". Paths served
      // by the two branches above never get here.
      for (const auto& [repo, status] : impl_->refusals)
        if (req.path.starts_with("/api/models/" + repo + "/") || req.path.starts_with("/" + repo + "/")) res.status = status;
    }
  });
  // Binding happens before the thread starts, so the port is known, and a failure can be thrown,
  // while no thread is running yet.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake model hub could not bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits up to about a second (500 times 2 ms) for the accept loop, then carries on either way.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeModelHub::~FakeModelHub() {
  // Must come first: a worker still waiting on a hold would keep the server from shutting down,
  // and join() would hang.
  release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeModelHub::add(Entry entry) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.push_back(std::move(entry));
}

void FakeModelHub::setBehaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviours[path] = std::move(behaviour);
  // Restarts the numbering so that corruptAnswers counts from this call on.
  impl_->answered[path] = 0;
}

void FakeModelHub::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a worker cannot check the flag, miss the notification and then
    // sleep on.
    impl_->released = true;
  }
  impl_->releasedChanged.notify_all();
}

void FakeModelHub::setListing(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->listing = std::make_pair(status, std::move(body));
}

void FakeModelHub::refuse(const std::string& repo, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals[repo] = status;
}

std::string FakeModelHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeModelHub::listingBody() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(impl_->mutex);
    // Works on a copy, so reading and hashing large files does not block the request handlers.
    entries = impl_->entries;
  }
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& entry : entries) {
    const int64_t size = Impl::sizeOf(entry);
    nlohmann::json item = {{"type", entry.type}, {"path", entry.path}, {"size", size}};
    if (entry.type != "file") {
      item["size"] = 0;
      item["oid"] = std::string(40, '0');
    } else if (entry.lfs) {
      // The outer oid and size stand for the small Git LFS pointer; the real content's SHA-256 and
      // size go in the "lfs" object.
      item["oid"] = gitBlobID("version https://git-lfs.github.com/spec/v1\n");
      item["size"] = 134;  // the size of the pointer file, which the downloader must not use
      // A preset oid replaces the computed digest, which lets a test announce a hash that the
      // content does not have.
      const std::string sha = entry.oid ? *entry.oid : sha256Hex(entry.file ? readWhole(*entry.file) : entry.content);
      item["lfs"] = {{"oid", sha}, {"size", size}, {"pointerSize", 134}};
    } else {
      item["oid"] = entry.oid ? *entry.oid : gitBlobID(entry.file ? readWhole(*entry.file) : entry.content);
    }
    listing.push_back(std::move(item));
  }
  return listing.dump();
}

std::vector<FakeModelHub::Request> FakeModelHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<FakeModelHub::Request> FakeModelHub::fileRequests(const std::string& path) const {
  const std::string filePath = "/" + repo_ + "/resolve/" + revision_ + "/" + path;
  std::vector<Request> out;
  for (auto& request : requests())
    if (request.path == filePath) out.push_back(request);
  return out;
}

void FakeModelHub::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Git hashes a header before the content: "hello" is digested as "blob 5", a NUL byte, then
// "hello". The NUL is pushed separately because a string literal would end at it.
std::string FakeModelHub::gitBlobID(const std::string& content) {
  std::string blob = "blob " + std::to_string(content.size());
  blob.push_back('\0');
  return digestHex(EVP_sha1(), blob + content);
}

// A linear congruential generator with 32-bit wraparound: the same seed gives the same bytes, and
// a shorter result is a prefix of a longer one. The top byte is taken because the low bits of such
// a generator repeat quickly. Seed 0 works too; its first byte is 60.
std::string FakeModelHub::patternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (auto& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string FakeModelHub::sha256Hex(const std::string& content) { return digestHex(EVP_sha256(), content); }

}  // namespace testkit
