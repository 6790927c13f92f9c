#include "halyard/helpers/downloader/model_downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/fd.h"
#include "common/http/client.h"
#include "part_writer.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;

DownloadError fileError(const std::string& what, const fs::path& path, int error) {
  return {Kind::fileSystem, what + " " + path.string() + ": " + std::strerror(error), 0};
}

DownloadError fromHttp(const common::http_client::Error& error) {
  switch (error.kind) {
    case common::http_client::Error::Kind::cancelled:
      return {Kind::cancelled, error.message, 0};
    case common::http_client::Error::Kind::invalidURL:
    case common::http_client::Error::Kind::cannotFindHost:
    case common::http_client::Error::Kind::cannotConnect:
    case common::http_client::Error::Kind::timedOut:
    case common::http_client::Error::Kind::tooManyRedirects:
    case common::http_client::Error::Kind::redirectRefused:
    case common::http_client::Error::Kind::bodyTooLarge:
    case common::http_client::Error::Kind::other:
      break;
  }
  return {Kind::network, error.message, 0};
}

// Another process (a second app, `./x fetch-model`, a test beside this one) may fetch the same
// repository into the same folder at the same time; both would append to one part file, and
// the one that moves it into place second finds it gone. The folder's lock file lets one
// download in at a time: the one that waited finds the files already there. The file stays, as
// a waiter may already hold it open.
constexpr const char* kFolderLockFile = ".download.lock";
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

DownloadResult<common::UniqueFd> lockFolder(const fs::path& folder, const common::CancelFlag& cancel) {
  const fs::path path = folder / kFolderLockFile;
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return common::fail(fileError("could not open", path, errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return common::fail(fileError("could not lock", path, errno));
    if (cancel.cancelled()) return common::fail(DownloadError{Kind::cancelled, "cancelled", 0});
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return fd;
}

fs::path partFileOf(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

// Disk blocks reserved past the end of a part file for the rest of its body. A write into
// reserved blocks spares the file system a block reservation for every page (on ext4 a fifth
// to a third of what a 1 MiB buffered write costs), and the writer is the busiest thread of a
// transfer. The file's size still grows only by what is written; whatever the transfer leaves
// unwritten is handed back, so a paused download holds no more of the disk than its size.
class TailReservation {
 public:
  explicit TailReservation(int fd) : fd_(fd) {}
  ~TailReservation() { release(); }
  TailReservation(const TailReservation&) = delete;
  TailReservation& operator=(const TailReservation&) = delete;

  // A file system that cannot reserve (or a disk without the room) leaves the writes to
  // allocate as they go, and to fail as they would have.
  void reserve(int64_t from, int64_t length) {
    if (length <= 0) return;
    end_ = from + length;
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, length);  // may also fail part-way
  }
  // Truncating a file to its own size frees the blocks past its end.
  void release() {
    struct stat status {};
    if (end_ > 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < end_)
      (void)::ftruncate(fd_, status.st_size);
    end_ = 0;
  }

 private:
  int fd_;
  int64_t end_ = 0;  // of the reservation; 0 when none is held
};

}  // namespace

bool DownloadError::isDownloaderError() const {
  return kind == Kind::badListing || kind == Kind::verifyFailed || kind == Kind::http || kind == Kind::diskFull;
}

std::string DownloadError::description() const {
  switch (kind) {
    case Kind::badListing:
      return "Couldn't read the model listing — " + detail;
    case Kind::verifyFailed:
      return "A downloaded file didn't check out (" + detail + ").";
    case Kind::http:
      return "The download server answered " + std::to_string(status) + " for " + detail + ".";
    case Kind::diskFull:
      return "The disk filled up during the download.";
    case Kind::cancelled:
    case Kind::network:
    case Kind::decoding:
    case Kind::fileSystem:
      break;
  }
  return detail;
}

// One file of a download call, with the call's running figures.
struct ModelDownloader::FileJob {
  const RemoteFile& file;
  fs::path target;
  int64_t& downloaded;  // the call's running count, updated in place
  int64_t total;
  SpeedMeter& meter;
  const ProgressHandler& progress;

  void report(int64_t bytes) {
    downloaded += bytes;
    const int64_t speed = meter.record(bytes);
    if (progress) progress(DownloadProgress{downloaded, total, speed});
  }
};

ModelDownloader::ModelDownloader(Options options, Clock& clock)
    : options_(std::move(options)), clock_(clock), policy_(common::UrlPolicy::for_base(options_.hubBaseURL)) {}

DownloadResult<void> ModelDownloader::checkAddress(const std::string& url) const {
  if (!policy_.ok()) return common::fail(DownloadError{Kind::badListing, policy_.error(), 0});
  if (auto allowed = policy_->check(url); !allowed.ok())
    return common::fail(DownloadError{Kind::network, std::move(allowed).error(), 0});
  return {};
}

namespace {

// One request through the app's HTTP client, every redirect hop checked by the hub's policy,
// tried again while the hub cannot be reached (the machine may be offline) until the
// resource time-out or cancellation.
common::http_client::Result sendToHub(common::http_client::Request request, const common::UrlPolicy& policy, const ModelDownloader::Options& options,
                     Clock& clock, const common::CancelFlag& cancel, std::chrono::milliseconds unreachableLimit) {
  request.idle_timeout = options.idleTimeout;
  request.total_timeout = options.resourceTimeout;
  request.connect_timeout = options.idleTimeout;
  request.max_redirects = 10;
  request.on_redirect = [&policy](const common::http_client::ResponseHead&, const std::string& to) { return policy.check(to).ok(); };
  const auto giveUpAt = clock.monotonicNow() + std::min(options.resourceTimeout, unreachableLimit);
  for (;;) {
    auto answer = common::http_client::send(request, &cancel);
    if (answer.ok()) return answer;
    const auto kind = answer.error().kind;
    const bool unreachable = kind == common::http_client::Error::Kind::cannotConnect || kind == common::http_client::Error::Kind::cannotFindHost;
    if (!unreachable || clock.monotonicNow() + options.connectRetryInterval > giveUpAt) return answer;
    if (!clock.sleepFor(options.connectRetryInterval, cancel))
      return common::fail(common::http_client::Error{common::http_client::Error::Kind::cancelled, "cancelled"});
  }
}

}  // namespace

ModelDownloader::Options ModelDownloader::hubOptions(const common::HubEnvironment& hub) {
  Options options;
  options.hubBaseURL = hub.endpoint;
  if (hub.read_timeout_seconds) options.idleTimeout = std::chrono::seconds(*hub.read_timeout_seconds);
  options.offline = hub.offline;
  return options;
}

DownloadResult<std::vector<RemoteFile>> ModelDownloader::listFiles(const std::string& repo,
                                                                    const std::string& revision,
                                                                    const common::CancelFlag& cancel) {
  std::lock_guard turn(turn_);
  if (options_.offline) return common::fail(DownloadError{Kind::network, std::string(common::kOfflineRefusal), 0});
  const std::string url = options_.hubBaseURL + "/api/models/" + repo + "/tree/" + revision + "?recursive=true";
  TRY_VOID(checkAddress(url));
  common::http_client::Request request;
  request.url = url;
  request.max_body_bytes = static_cast<size_t>(kMaxListingBytes);
  auto answer = sendToHub(std::move(request), *policy_, options_, clock_, cancel, options_.listingUnreachableLimit);
  if (!answer.ok()) {
    if (answer.error().kind == common::http_client::Error::Kind::bodyTooLarge)
      return common::fail(DownloadError{Kind::badListing, "the listing is larger than 16 MiB", 0});
    return common::fail(fromHttp(answer.error()));
  }
  if (answer->status() != 200)
    return common::fail(DownloadError{Kind::badListing, "server answered " + std::to_string(answer->status()),
                                      static_cast<int>(answer->status())});
  return parseListing(answer->body);
}

int64_t ModelDownloader::fileSize(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) return -1;
  return static_cast<int64_t>(size);
}

int64_t ModelDownloader::bytesPresent(const std::vector<RemoteFile>& files, const fs::path& folder) {
  std::lock_guard turn(turn_);
  return bytesOnDisk(files, folder);
}

int64_t ModelDownloader::bytesOnDisk(const std::vector<RemoteFile>& files, const fs::path& folder) {
  int64_t present = 0;
  for (const auto& file : files) {
    const fs::path target = folder / file.path;
    if (fileSize(target) == file.size) {
      present += file.size;
    } else if (const int64_t part = fileSize(partFileOf(target)); part >= 1) {
      present += part;
    }
  }
  return present;
}

DownloadResult<void> ModelDownloader::download(const std::string& repo, const std::string& revision,
                                               const std::vector<RemoteFile>& files, const fs::path& folder,
                                               const ProgressHandler& progress, const common::CancelFlag& cancel) {
  std::lock_guard turn(turn_);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return common::fail(DownloadError{Kind::fileSystem, "could not create " + folder.string() + ": " + error.message(), 0});
  const common::UniqueFd folderLock = TRY(lockFolder(folder, cancel));
  int64_t downloaded = bytesOnDisk(files, folder);

  int64_t total = 0;
  for (const auto& file : files) total += file.size;
  SpeedMeter meter(clock_);

  for (const auto& file : files) {
    FileJob job{file, folder / file.path, downloaded, total, meter, progress};
    if (fileSize(job.target) == file.size) continue;
    fs::create_directories(job.target.parent_path(), error);
    if (error)
      return common::fail(DownloadError{
          Kind::fileSystem, "could not create " + job.target.parent_path().string() + ": " + error.message(), 0});
    for (int attempt = 1;; ++attempt) {
      auto fetched = downloadFile(repo, revision, job, cancel);
      if (fetched.ok()) break;
      if (fetched.error().kind != Kind::verifyFailed || attempt >= kAttemptsPerFile) return fetched;
      // Start the file again from nothing; the next progress call shows the drop. All of the
      // part file comes off, as all of it was counted, also when it was longer than the file.
      const fs::path part = partFileOf(job.target);
      downloaded -= std::max<int64_t>(fileSize(part), 0);
      fs::remove(part, error);
    }
  }
  return {};
}

DownloadResult<void> ModelDownloader::downloadFile(const std::string& repo, const std::string& revision,
                                                   FileJob& job, const common::CancelFlag& cancel) {
  const RemoteFile& file = job.file;
  const fs::path part = partFileOf(job.target);
  auto mismatch = [&] { return common::fail(DownloadError{Kind::verifyFailed, file.path, 0}); };

  common::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return common::fail(fileError("could not open", part, errno));
  int64_t present = fileSize(part);
  if (present < file.size) {
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return common::fail(fileError("could not seek in", part, errno));
    const std::string url =
        options_.hubBaseURL + "/" + repo + "/resolve/" + revision + "/" + encodePath(file.path);
    TRY_VOID(checkAddress(url));

    common::http_client::Request request;
    request.url = url;
    request.receive_buffer_bytes = static_cast<size_t>(kReadBytes);
    if (present > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(present) + "-");
    long status = 0;
    std::optional<DownloadError> stopped;  // why the body was refused
    TailReservation reservation(fd.get());  // handed back after the writer's last write
    // Progress follows each piece once it is on disk, from the writer's thread.
    PartWriter writer(fd.get(), [&job](int64_t bytes) { job.report(bytes); });
    std::string buffer;
    buffer.reserve(static_cast<size_t>(kWriteBytes));
    auto flush = [&]() -> bool {
      if (!writer.submit(std::move(buffer))) {
        stopped = DownloadError{Kind::diskFull, {}, 0};
        return false;
      }
      buffer = writer.takeBuffer();
      buffer.reserve(static_cast<size_t>(kWriteBytes));
      return true;
    };
    request.on_head = [&](const common::http_client::ResponseHead& head) {
      status = head.status;
      if (status != 200 && status != 206) return;
      if (status == 200 && present > 0) {
        // The server ignored the range: the whole file comes again from its first byte.
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
          stopped = fileError("could not truncate", part, errno);
          return;
        }
        job.downloaded -= present;
        const int64_t speed = job.meter.record(-present);
        if (job.progress) job.progress(DownloadProgress{job.downloaded, job.total, speed});
        present = 0;
      }
      reservation.reserve(present, file.size - present);
    };
    request.on_body = [&](std::string_view piece) {
      if (stopped || (status != 200 && status != 206)) return false;
      while (!piece.empty()) {
        const size_t room = static_cast<size_t>(kWriteBytes) - buffer.size();
        const size_t take = std::min(room, piece.size());
        buffer.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (buffer.size() == static_cast<size_t>(kWriteBytes) && !flush()) return false;
      }
      return true;
    };

    auto answer = sendToHub(std::move(request), *policy_, options_, clock_, cancel, options_.resourceTimeout);
    // The pieces handed over are written before anything else is decided; bytes still in the
    // buffer after a failed transfer are dropped, so the part file holds whole pieces only.
    const bool writesOk = writer.finish();
    if (stopped) return common::fail(std::move(*stopped));
    if (!writesOk) return common::fail(DownloadError{Kind::diskFull, {}, 0});
    if (!answer.ok()) {
      // An error answer whose body was refused ends as "stopped": the status is what counts.
      if (status != 0 && status != 200 && status != 206)
        return common::fail(DownloadError{Kind::http, file.path, static_cast<int>(status)});
      return common::fail(fromHttp(answer.error()));
    }
    status = answer->status();
    if (status != 200 && status != 206) return common::fail(DownloadError{Kind::http, file.path, static_cast<int>(status)});
    // The writes trail the transfer, which may have taken the whole body before the progress
    // call of an earlier piece cancelled: such a cancel ends the call as it would have at the
    // next read, with the bytes still in the buffer dropped.
    if (cancel.cancelled()) return common::fail(DownloadError{Kind::cancelled, "cancelled", 0});
    if (!buffer.empty() && (!flush() || !writer.finish())) return common::fail(DownloadError{Kind::diskFull, {}, 0});
    reservation.release();
    fd.reset();
    if (fileSize(part) != file.size) return mismatch();
  } else {
    fd.reset();
    if (present > file.size) return mismatch();
  }

  const bool good = TRY(verify(part, file));
  if (!good) return mismatch();
  std::error_code error;
  fs::remove(job.target, error);
  fs::rename(part, job.target, error);
  if (error) return common::fail(DownloadError{Kind::fileSystem, "could not move " + part.string() + ": " + error.message(), 0});
  return {};
}

std::vector<std::string> ModelDownloader::failedFiles(const std::vector<RemoteFile>& files, const fs::path& folder) {
  std::lock_guard turn(turn_);
  std::vector<std::string> bad;
  for (const auto& file : files) {
    const fs::path target = folder / file.path;
    if (fileSize(target) != file.size) {
      bad.push_back(file.path);
      continue;
    }
    auto proven = verify(target, file);
    if (!proven.ok() || !*proven) bad.push_back(file.path);
  }
  return bad;
}

}  // namespace halyard
