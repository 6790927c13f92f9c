#pragma once
// A model hub on 127.0.0.1 for tests of model downloads: one repository at one revision, its
// tree listing made from an in-memory table ("/api/models/<repo>/tree/<revision>") and each
// file served at "/<repo>/resolve/<revision>/<path>" with open byte ranges ("bytes=N-"). Per
// path a test can make the hub ignore ranges, answer a fixed status, cut the body short,
// corrupt the first answers or redirect; every request is logged with its Range value.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class FakeModelHub {
 public:
  struct Entry {
    std::string path;
    std::string content{};                    // served as is (unless `file` is set)
    std::optional<std::filesystem::path> file{};  // served from this file on disk instead
    std::string type = "file";                // "directory" entries are listed and never served
    bool lfs = false;                         // listed with an "lfs" object carrying the SHA-256
    std::optional<std::string> oid{};         // the listed id in place of the computed one
  };

  struct Behaviour {
    bool ignoreRange = false;              // answer 200 with the whole file even to a Range
    int status = 0;                        // a fixed status (404, 416, 503, ...) instead of the file
    int64_t shortBy = 0;                   // leave this many bytes off the end of each answer
    int corruptAnswers = 0;                // flip a byte in the first k answers
    std::optional<std::string> redirectTo{};  // answer 302 with this Location
    int64_t holdAfter = -1;                   // stop sending after this many bytes until release()
  };

  struct Request {
    std::string path;   // as decoded by the server
    std::string target;  // as sent: percent-escapes kept, query included
    std::string range;   // the Range header, empty when none
  };

  FakeModelHub(std::string repo = "org/model", std::string revision = "main");
  ~FakeModelHub();
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  void add(Entry entry);
  void setBehaviour(const std::string& path, Behaviour behaviour);
  // Lets the answers held by `holdAfter` go on (and every later one pass).
  void release();
  // Replaces the listing's answer (status and body) made from the table.
  void setListing(int status, std::string body);
  // Every request for another repository ("org/name": its listing and files) is answered with
  // this status, as a hub that does not serve it here answers (403); other repositories get 404.
  void refuse(const std::string& repo, int status);

  const std::string& repo() const { return repo_; }
  const std::string& revision() const { return revision_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  // The listing body the table gives (what is served unless setListing replaced it).
  std::string listingBody() const;

  std::vector<Request> requests() const;
  // Requests for the file at that repository path.
  std::vector<Request> fileRequests(const std::string& path) const;
  void clearRequests();

  // Ids as the hub lists them: the git blob id (SHA-1 over "blob <size>\0" and the content)
  // and the SHA-256 of the content, in lower-case hexadecimal.
  static std::string gitBlobID(const std::string& content);
  static std::string sha256Hex(const std::string& content);
  // File content that differs from byte to byte (so a misplaced piece shows), by seed.
  static std::string patternBytes(size_t size, unsigned seed = 1);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string repo_;
  std::string revision_;
};

}  // namespace testkit
