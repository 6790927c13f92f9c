#pragma once
// Fetches the files of one model repository from the model hub into a folder, proving every
// file against the checksum the hub's listing gives for it. It knows nothing of catalogue
// entries, the models folder or model states: the model manager drives it.
//
// What a download leaves on disk is all the state there is. For a file P fetched into folder F
// the target is F/P and its staging file F/P.part; a later download with the same list and
// folder resumes file by file (a complete target is skipped by its size, a short part file is
// continued with a Range request, a part file of the full size is only checked and moved).
//
// Thread use: every operation blocks and runs on a worker. The operations take turns (one
// lock), so a download that is cancelled and replaced has stopped writing its part files
// before the next one in the same folder begins.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/hub_environment.h"
#include "common/result.h"
#include "common/url_policy.h"
#include "halyard/helpers/downloader/speed_meter.h"
#include "common/cancel_flag.h"
#include "halyard/base/foundation/clock.h"

namespace halyard {

// One file of the repository, as the listing names it.
struct RemoteFile {
  std::string path;  // relative to the repository root, "/" between folders
  int64_t size = 0;
  std::string gitOID;                 // git blob id (hexadecimal)
  std::optional<std::string> sha256;  // for large-file-storage files

  bool operator==(const RemoteFile&) const = default;
};

struct DownloadProgress {
  int64_t downloadedBytes = 0;  // of the list's bytes on disk (complete files and part files)
  int64_t totalBytes = 0;       // every file of the list
  int64_t bytesPerSecond = 0;   // over the last 10 s

  bool operator==(const DownloadProgress&) const = default;
};

struct DownloadError {
  enum class Kind {
    // The downloader's own refusals, each with a description for the user.
    badListing,    // detail: why
    verifyFailed,  // detail: the file's repository path
    http,          // detail: the file's repository path; status: 0 when the answer was not HTTP
    diskFull,
    // Failures passed on as they came, with their own message in detail.
    cancelled,
    network,
    decoding,
    fileSystem,
  };

  Kind kind = Kind::network;
  std::string detail;
  int status = 0;  // http, and badListing when the listing was answered with another status

  bool operator==(const DownloadError&) const = default;

  // One of the four refusals above (their description is the user's text).
  bool isDownloaderError() const;
  // The user-facing text of a refusal; the message itself for the others.
  std::string description() const;
};

template <class T>
using DownloadResult = common::Result<T, DownloadError>;

class ModelDownloader {
 public:
  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  struct Options {
    std::string hubBaseURL = "https://huggingface.co";  // scheme and host, no trailing slash
    std::chrono::milliseconds idleTimeout{60'000};      // longest silence on one request
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(24 * 7)};  // longest request
    // While the hub cannot be reached (no route, no name resolution), a request is tried again
    // this often until the resource time-out: the machine may be offline for a while.
    std::chrono::milliseconds connectRetryInterval{3'000};
    // The listing, which the user waits on before any progress, gives up on an unreachable hub
    // after this long (a download already under way keeps trying until the resource time-out).
    std::chrono::milliseconds listingUnreachableLimit{20'000};
    // The machine keeps away from the hub (HF_HUB_OFFLINE): the listing is refused at once.
    bool offline = false;
  };

  // The options the machine's hub variables give (HF_ENDPOINT, HF_HUB_DOWNLOAD_TIMEOUT,
  // HF_HUB_OFFLINE), over the defaults.
  static Options hubOptions(const common::HubEnvironment& hub);

  // One piece of a body: handed to the writer, written and reported as one.
  static constexpr int64_t kWriteBytes = int64_t{1} << 20;
  // The most libcurl reads at a time for a file body: half a piece instead of its default
  // 16 KiB, so up to 32 times fewer calls on the receiving thread.
  static constexpr int64_t kReadBytes = int64_t{512} << 10;
  static constexpr int64_t kMaxListingBytes = int64_t{16} << 20;
  static constexpr int kAttemptsPerFile = 3;

  // `clock` times the speed meter and the connection retries; it must outlive the downloader.
  ModelDownloader(Options options, Clock& clock);

  // The repository's files, in listing order.
  DownloadResult<std::vector<RemoteFile>> listFiles(const std::string& repo, const std::string& revision,
                                                    const common::CancelFlag& cancel);
  // Bytes of the list already in the folder: complete targets and the part files of the rest.
  int64_t bytesPresent(const std::vector<RemoteFile>& files, const std::filesystem::path& folder);
  // Fetches every file not yet complete in the folder, one after another, proving each. The
  // progress handler runs on this thread after each write and must return quickly.
  DownloadResult<void> download(const std::string& repo, const std::string& revision,
                                const std::vector<RemoteFile>& files, const std::filesystem::path& folder,
                                const ProgressHandler& progress, const common::CancelFlag& cancel);
  // The repository paths of the files whose target is missing, of another size or fails its
  // checksum, in list order. Empty: every file is in place and proven.
  std::vector<std::string> failedFiles(const std::vector<RemoteFile>& files, const std::filesystem::path& folder);

  // The file's size, -1 when it cannot be read (a missing file never matches a listed size).
  static int64_t fileSize(const std::filesystem::path& file);
  // Whether the content matches the listed SHA-256, else the git blob id. A file that cannot be
  // opened is false; a read error is an error.
  static DownloadResult<bool> verify(const std::filesystem::path& file, const RemoteFile& remote);
  // The listing's JSON body as files, with every refusal of unsafe or unusable entries.
  static DownloadResult<std::vector<RemoteFile>> parseListing(std::string_view body);
  // The path as it goes into a request address: "/" and the URL path characters stay.
  static std::string encodePath(std::string_view path);

 private:
  struct FileJob;
  // bytesPresent's count, for a caller that holds the turn already.
  static int64_t bytesOnDisk(const std::vector<RemoteFile>& files, const std::filesystem::path& folder);
  DownloadResult<void> downloadFile(const std::string& repo, const std::string& revision, FileJob& job,
                                    const common::CancelFlag& cancel);
  // A request's address checked against the hub's URL policy.
  DownloadResult<void> checkAddress(const std::string& url) const;

  Options options_;
  Clock& clock_;
  common::Result<common::UrlPolicy, std::string> policy_;
  std::mutex turn_;
};

}  // namespace halyard
