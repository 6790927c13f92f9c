// Downloading and proving files: resuming from what is on disk, the retries of a failed check,
// progress, and the errors a download ends with.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/hex.h"
#include "halyard/helpers/downloader/model_downloader.h"
#include "testkit/fake_model_hub.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;
constexpr int64_t MiB = int64_t{1} << 20;

// Tests that need content of the same size but with other bytes pass another seed.
std::string pattern(size_t size, unsigned seed = 7) {
  return testkit::FakeModelHub::patternBytes(size, seed);
}

// SHA-256 through OpenSSL's one-shot digest, apart from the downloader's own reading.
std::string sha256Of(const std::string& bytes) {
  // A SHA-256 digest is 32 bytes, so the buffer fits exactly; EVP_Digest stores the count in
  // length.
  uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return common::hex_lower(std::span<const uint8_t>(digest, length));
}

// Leaves the SHA-256 unset, so the file is checked by its git blob id. Only the length of content
// is used, so it may differ from the bytes on disk.
RemoteFile blobFile(const std::string& path, const std::string& content, const std::string& oid) {
  return RemoteFile{path, static_cast<int64_t>(content.size()), oid, std::nullopt};
}

// Gives each test its own hub, temporary folder and downloader. A test describes the hub's files,
// may put files on disk first, calls run(), and then looks at the folder, the hub's requests and
// the recorded progress.
class Download : public ::testing::Test {
 protected:
  // Lists the hub's files and downloads them into the folder, recording progress.
  DownloadResult<void> run() {
    // The listing is made anew on each run, so a test can change the hub's files or behaviour
    // between runs. A failed listing is returned as the run's own error.
    auto files = downloader_.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
    if (!files.ok()) return common::fail(files.error());
    files_ = *files;
    // Dropping the requests seen so far lets a test that runs several times compare ranges() with
    // the last run alone.
    hub_.clearRequests();
    // Progress is appended and not cleared here; a test that runs more than once and looks at
    // progress has to clear it between runs.
    return downloader_.download(hub_.repo(), hub_.revision(), files_, folder(),
                                [this](const DownloadProgress& p) { progress_.push_back(p); }, common::CancelFlag());
  }
  // The fixture does not create this folder. A test that needs it beforehand makes it; otherwise
  // the download does.
  fs::path folder() const { return dir_.path() / "m.partial"; }
  // The prefix has to stay the same as the name in folder(), or files put here would not be where
  // the downloader looks.
  void put(const std::string& relative, const std::string& bytes) const { dir_.write("m.partial/" + relative, bytes); }
  std::string read(const std::string& relative) const { return testkit::read_file(folder() / relative); }
  bool exists(const std::string& relative) const { return fs::exists(folder() / relative); }
  // The Range header of each request for the path. An empty string is a request for the whole
  // file, while an empty vector means the file was not requested at all.
  std::vector<std::string> ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : hub_.fileRequests(path)) out.push_back(r.range);
    return out;
  }

  testkit::FakeClock clock_;
  testkit::FakeModelHub hub_;
  testkit::TempDir dir_;
  // Built from hub_ and clock_, so it has to be declared after them: members are initialised in
  // the order of their declaration.
  ModelDownloader downloader_{{.hubBaseURL = hub_.baseURL()}, clock_};
  std::vector<RemoteFile> files_;
  std::vector<DownloadProgress> progress_;
};

TEST(Verify, ChecksGitBlobIdsAndSha256AnyCase) {
  testkit::TempDir dir;
  const auto empty = dir.write("empty", "");
  const auto abc = dir.write("abc", "abc");
  const std::string big = pattern(5 * MiB + 3);  // more than one 4 MiB read
  const auto large = dir.write("large", big);
  // The remote side carries a size and a checksum, not content. That is why "abd" passes for a
  // file holding "abc": its length is 3 and the id is that of "abc". With "abcd" the size becomes
  // 4 and the same id no longer fits. The rows for the large file have "00" as git id, so they
  // pass only if the SHA-256 decides when there is one.
  struct Case {
    fs::path file;
    RemoteFile remote;
    bool good;
  } cases[] = {
      {empty, blobFile("e", "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"), true},
      {abc, blobFile("a", "abc", "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"), true},
      {abc, blobFile("a", "abc", "F2BA8F84AB5C1BCE84A7B441CB1959CFC7093B7F"), true},
      {abc, blobFile("a", "abd", "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"), true},
      {abc, blobFile("a", "abcd", "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"), false},  // the size is in the id
      {abc, blobFile("a", "abc", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"), false},
      {dir.write("hello", "hello\n"), blobFile("h", "hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"), true},
      {large, RemoteFile{"l", static_cast<int64_t>(big.size()), "00", sha256Of(big)}, true},
      {large, RemoteFile{"l", static_cast<int64_t>(big.size()), "00", [&] {
                           // The same digest in capitals has to match too, as the git id does in
                           // an earlier row.
                           std::string upper = sha256Of(big);
                           for (auto& c : upper) c = static_cast<char>(std::toupper(c));
                           return upper;
                         }()},
       true},
      {large, RemoteFile{"l", static_cast<int64_t>(big.size()), "00", sha256Of(big + "x")}, false},
      {dir / "missing", blobFile("m", "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"), false},
  };
  for (const auto& c : cases) {
    auto good = ModelDownloader::verify(c.file, c.remote);
    // A mismatch or a missing file is an answer of false, not an error, so the result is ok in
    // each row, the missing file included.
    ASSERT_TRUE(good.ok()) << c.file;
    EXPECT_EQ(*good, c.good) << c.file << " " << c.remote.gitOID;
  }
}

TEST_F(Download, FetchesEveryFileWithFoldersAndEscapedNames) {
  // One and a half MiB, so the file is not a whole number of mebibytes.
  const std::string weights = pattern(3 * MiB / 2);
  hub_.add({.path = "config.json", .content = "{\"a\":1}"});
  hub_.add({.path = "empty.txt", .content = ""});
  hub_.add({.path = "abc", .content = "abc"});
  // The directory entry is not a file to fetch; the folders on disk come from the path of the file
  // below it.
  hub_.add({.path = "sub", .type = "directory"});
  hub_.add({.path = "sub/deep/model 1.safetensors", .content = weights, .lfs = true});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read("config.json"), "{\"a\":1}");
  EXPECT_TRUE(exists("empty.txt"));
  EXPECT_EQ(read("abc"), "abc");
  EXPECT_EQ(read("sub/deep/model 1.safetensors"), weights);
  // The part file is moved to the final name, not copied, so nothing is left beside it.
  EXPECT_FALSE(exists("sub/deep/model 1.safetensors.part"));
  // The empty file needs no request: its empty part file is proven and moved.
  EXPECT_TRUE(hub_.fileRequests("empty.txt").empty());
  const auto requests = hub_.fileRequests("sub/deep/model 1.safetensors");
  ASSERT_EQ(requests.size(), 1u);
  // The space in the name is sent as %20, while the slashes between folders stay as they are.
  EXPECT_EQ(requests[0].target, "/org/model/resolve/main/sub/deep/model%201.safetensors");
  EXPECT_EQ(requests[0].range, "");
  // Checks the files on disk against their checksums once more, independently of the download's
  // own result.
  EXPECT_EQ(downloader_.failedFiles(files_, folder()), std::vector<std::string>{});
}

// Two processes fetching one repository into one folder take turns: the one that finds the
// folder taken waits, then finds the files in place and asks the hub for nothing.
TEST_F(Download, WaitsForAnotherDownloadOfTheSameFolder) {
  const std::string weights = pattern(MiB + 5);
  hub_.add({.path = "config.json", .content = "{}"});
  hub_.add({.path = "w.safetensors", .content = weights, .lfs = true});
  auto files = downloader_.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
  ASSERT_TRUE(files.ok());
  // The lock file lives inside the folder, so the folder has to exist before the lock can be
  // taken.
  fs::create_directories(folder());
  // The other process's hold, taken as it would take it: its own open file.
  const fs::path lock = folder() / ".download.lock";
  // flock belongs to the open file, not to the process. A second open of the same path therefore
  // conflicts with the downloader's lock even though both are in this process.
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Filled in by the thread and read only after join(), so it needs no lock; an empty value would
  // mean the download never returned.
  std::optional<DownloadResult<void>> second;
  std::thread waiter([&] {
    second = downloader_.download(hub_.repo(), hub_.revision(), *files, folder(), {}, common::CancelFlag());
  });
  // Gives the waiter time to reach the lock. A download that did not wait would have begun to
  // write, which the next two checks would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(exists("w.safetensors.part"));
  EXPECT_FALSE(exists("w.safetensors"));
  // The holder puts the files in place and lets go.
  put("config.json", "{}");
  // The content matches the listing, so the waiter can accept the file as it is once it gets the
  // lock.
  put("w.safetensors", weights);
  // Done while the lock is still held, so a request recorded from here on is the waiter's.
  hub_.clearRequests();
  ::close(held);
  waiter.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok());
  EXPECT_TRUE(hub_.fileRequests("w.safetensors").empty());
  EXPECT_EQ(read("w.safetensors"), weights);

  // A download that waits can still be cancelled.
  const int again = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // This open passes no O_CREAT, so its success also shows that the lock file stays in the folder
  // after a download ends.
  ASSERT_GE(again, 0);
  ASSERT_EQ(::flock(again, LOCK_EX), 0);
  // With a file missing the download would have work to do, so it could not end well merely
  // because the folder is complete.
  fs::remove(folder() / "w.safetensors");
  common::CancelFlag cancel;
  std::optional<DownloadResult<void>> cancelled;
  std::thread stopped([&] { cancelled = downloader_.download(hub_.repo(), hub_.revision(), *files, folder(), {}, cancel); });
  // The flag may be set before the thread reaches the lock or while it waits there; both have to
  // end as cancelled. The lock is still held until after join(), so the download cannot have ended
  // by getting it.
  cancel.cancel();
  stopped.join();
  ::close(again);
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().kind, Kind::cancelled);
}

// Side by side, two downloads of the same folder both end with every file whole.
TEST_F(Download, TwoDownloadsOfOneFolderAtOnceBothSucceed) {
  const std::string weights = pattern(4 * MiB + 17);
  hub_.add({.path = "config.json", .content = "{}"});
  hub_.add({.path = "w.safetensors", .content = weights, .lfs = true});
  auto files = downloader_.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
  ASSERT_TRUE(files.ok());
  // The second downloader has its own clock and shares nothing with the first but the hub and the
  // folder, so only the folder's lock can make them take turns.
  testkit::FakeClock clock;
  ModelDownloader other({.hubBaseURL = hub_.baseURL()}, clock);
  std::optional<DownloadResult<void>> a, b;
  std::thread first([&] { a = downloader_.download(hub_.repo(), hub_.revision(), *files, folder(), {}, common::CancelFlag()); });
  std::thread second([&] { b = other.download(hub_.repo(), hub_.revision(), *files, folder(), {}, common::CancelFlag()); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The error is asked for only when there is one, since the message's operand must not read an
  // error from a good result.
  EXPECT_TRUE(a->ok()) << (a->ok() ? std::string() : a->error().description());
  EXPECT_TRUE(b->ok()) << (b->ok() ? std::string() : b->error().description());
  EXPECT_EQ(read("w.safetensors"), weights);
  EXPECT_FALSE(exists("w.safetensors.part"));
  // One request from the two downloads together: whichever comes second finds the finished file
  // and does not fetch it.
  EXPECT_EQ(hub_.fileRequests("w.safetensors").size(), 1u);
}

// One row per state a file can be left in on disk, and what the next download does with it.
TEST_F(Download, ResumesFromWhatIsOnDisk) {
  // Less than one MiB, so a row that fetches data gets its final progress report from the end of
  // the file, not from a full mebibyte.
  const std::string content = pattern(100'000);
  // Target is the file under its final name and part the one ending in .part. An unset value means
  // no such file, which is not the same as an empty string, an empty file. With 40,000 bytes in
  // the part file the next byte is at offset 40,000, hence "bytes=40000-". A part file of full
  // size is checked first: if right it is moved without a request, if wrong it is fetched whole.
  struct Case {
    std::string name;
    std::optional<std::string> target, part;
    std::vector<std::string> ranges;  // of the requests made
    bool partStays = false;
  } cases[] = {
      {"complete target", content, std::nullopt, {}},
      {"nothing yet", std::nullopt, std::nullopt, {""}},
      {"short part file", std::nullopt, content.substr(0, 40'000), {"bytes=40000-"}},
      {"empty part file", std::nullopt, std::string(), {""}},
      {"complete part file", std::nullopt, content, {}},
      {"full-size part file that is wrong", std::nullopt, pattern(100'000, 9), {""}},
      {"part file too long", std::nullopt, content + "extra", {""}},
      {"target of another size", content.substr(0, 10), std::nullopt, {""}},
      {"complete target beside a part file", content, std::string("leftover"), {}, true},
  };
  hub_.add({.path = "w.bin", .content = content, .lfs = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, or its finished file would satisfy this one.
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.target) put("w.bin", *c.target);
    if (c.part) put("w.bin.part", *c.part);
    // run() only appends, so reports from the row before would make the checks below wrong.
    progress_.clear();
    auto done = run();
    ASSERT_TRUE(done.ok()) << done.error().description();
    EXPECT_EQ(read("w.bin"), content);
    EXPECT_EQ(ranges("w.bin"), c.ranges);
    // A part file beside a complete target is left alone; in the other rows it is used up or was
    // never there.
    EXPECT_EQ(exists("w.bin.part"), c.partStays);
    // A file that needs no request reports nothing, even when a complete part file had to be
    // checked and moved.
    if (c.ranges.empty()) {
      EXPECT_TRUE(progress_.empty());
    }
    if (!progress_.empty()) {
      // Resumed bytes count too: the short part file starts at 40,000 and still ends at 100,000.
      EXPECT_EQ(progress_.back().downloadedBytes, 100'000);
    }
  }
}

TEST_F(Download, ReportsProgressAfterEachMebibyteWritten) {
  hub_.add({.path = "small", .content = "abc"});
  hub_.add({.path = "big", .content = pattern(5 * MiB / 2), .lfs = true});
  // Already in place, so its 3 bytes are in the count from the start and it makes no report of its
  // own.
  put("small", "abc");
  ASSERT_TRUE(run().ok());
  const int64_t total = 3 + 5 * MiB / 2;
  // The big file is 2,621,440 bytes: reports come after its first and second full MiB, and the
  // last one after the remaining half.
  const std::vector<int64_t> expected = {3 + MiB, 3 + 2 * MiB, total};
  ASSERT_EQ(progress_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(progress_[i].downloadedBytes, expected[i]);
    EXPECT_EQ(progress_[i].totalBytes, total);
  }
  EXPECT_EQ(progress_[0].bytesPerSecond, MiB);  // the fake clock stands still: one-second floor
}

// A server that ignores the range sends the file from its first byte: the part file starts
// over, and the progress shows the drop before any new data.
TEST_F(Download, AResumeAnsweredWithTheWholeFileStartsOver) {
  const std::string content = pattern(3 * MiB / 2);
  hub_.add({.path = "w.bin", .content = content, .lfs = true});
  hub_.setBehaviour("w.bin", {.ignoreRange = true});
  // The part file holds a correct first MiB, so the range is asked for; only the hub's answer
  // forces the restart.
  put("w.bin.part", content.substr(0, MiB));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read("w.bin"), content);
  EXPECT_EQ(ranges("w.bin"), std::vector<std::string>{"bytes=1048576-"});
  // The drop to zero, the first full MiB, and the remaining half.
  ASSERT_EQ(progress_.size(), 3u);
  EXPECT_EQ(progress_[0].downloadedBytes, 0);
  // Taking back bytes shows up as a speed below zero.
  EXPECT_LT(progress_[0].bytesPerSecond, 0);
  EXPECT_EQ(progress_[1].downloadedBytes, MiB);
  EXPECT_EQ(progress_[2].downloadedBytes, 3 * MiB / 2);
}

TEST_F(Download, AFileThatNeverChecksOutIsTriedThreeTimes) {
  const std::string content = pattern(300'000);
  hub_.add({.path = "w.bin", .content = content, .lfs = true});
  hub_.add({.path = "later.bin", .content = "later"});
  // Far more bad answers than there are attempts, so no attempt can succeed.
  hub_.setBehaviour("w.bin", {.corruptAnswers = 100});
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, Kind::verifyFailed);
  EXPECT_EQ(done.error().description(), "A downloaded file didn't check out (w.bin).");
  // Each attempt asks for the whole file. Resuming would keep the bytes that failed the check.
  EXPECT_EQ(ranges("w.bin"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(fs::file_size(folder() / "w.bin.part"), content.size());  // the third attempt stays
  // The first file that fails for good ends the download, so the file listed after it is never
  // requested.
  EXPECT_TRUE(hub_.fileRequests("later.bin").empty());
  // Each fresh attempt took the discarded bytes out of the running count first.
  ASSERT_FALSE(progress_.empty());
  // Without that, three attempts of 300,000 bytes would add up to 900,000.
  EXPECT_EQ(progress_.back().downloadedBytes, 300'000);
}

TEST_F(Download, ABadAnswerIsFetchedAgainFromScratch) {
  const std::string content = pattern(300'000);
  struct Case {
    std::string name;
    testkit::FakeModelHub::Behaviour behaviour;
  } cases[] = {
      {"corrupt once", {.corruptAnswers = 1}},
      {"corrupt twice", {.corruptAnswers = 2}},
  };
  // Not an LFS file, so here the git blob id is what finds the corruption.
  hub_.add({.path = "w.bin", .content = content});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    hub_.setBehaviour("w.bin", c.behaviour);
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(read("w.bin"), content);
    // One request for each bad answer and one for the good one: two corrupt answers make three
    // requests, which is the last attempt allowed.
    EXPECT_EQ(ranges("w.bin").size(), static_cast<size_t>(c.behaviour.corruptAnswers + 1));
  }
  // A body that ends short every time fails its check on each of the three attempts.
  fs::remove_all(folder());
  // The missing 10 bytes are not asked for with a range: the short file counts as a failed check,
  // and the next attempt starts from the first byte.
  hub_.setBehaviour("w.bin", {.shortBy = 10});
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, Kind::verifyFailed);
  EXPECT_EQ(ranges("w.bin"), (std::vector<std::string>{"", "", ""}));
}

TEST_F(Download, StatusesOtherThan200And206EndTheDownload) {
  hub_.add({.path = "w.bin", .content = pattern(1000)});
  // The status is carried into the error's text, so each one is checked by its full message.
  for (int status : {404, 416, 503}) {
    hub_.setBehaviour("w.bin", {.status = status});
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, Kind::http);
    EXPECT_EQ(done.error().description(),
              "The download server answered " + std::to_string(status) + " for w.bin.");
  }
  // A resume refused with 416 leaves the part file as it was.
  put("w.bin.part", "0123456789");
  hub_.setBehaviour("w.bin", {.status = 416});
  EXPECT_EQ(run().error().status, 416);
  // The part file holds 10 bytes, at offsets 0 to 9, so the resume asks from 10.
  EXPECT_EQ(ranges("w.bin"), std::vector<std::string>{"bytes=10-"});
  // Since the bytes are kept, a later download can still go on from them.
  EXPECT_EQ(read("w.bin.part"), "0123456789");
}

TEST_F(Download, AFailedWriteIsAFullDisk) {
  hub_.add({.path = "w.bin", .content = pattern(10'000)});
  fs::create_directories(folder());
  // On Linux a write to /dev/full fails with ENOSPC. Through the link the part file's writes go
  // there, which gives a full disk without filling one.
  fs::create_symlink("/dev/full", folder() / "w.bin.part");
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, Kind::diskFull);
  EXPECT_EQ(done.error().description(), "The disk filled up during the download.");
}

TEST_F(Download, RedirectsAreFollowedOnlyWhereTheHubPolicyAllows) {
  const std::string content = pattern(5000);
  testkit::FakeModelHub elsewhere;  // another loopback server: plain http is not allowed there
  elsewhere.add({.path = "w.bin", .content = content});
  hub_.add({.path = "w.bin", .content = content});
  hub_.add({.path = "moved.bin", .content = content});
  // Points back at the same hub, which is allowed; the w.bin added above is what it leads to.
  hub_.setBehaviour("moved.bin", {.redirectTo = hub_.baseURL() + "/org/model/resolve/main/w.bin"});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read("moved.bin"), content);

  // Without this moved.bin would already be complete, no request would be made, and the second
  // redirect would not be met.
  fs::remove_all(folder());
  hub_.setBehaviour("moved.bin", {.redirectTo = elsewhere.baseURL() + "/org/model/resolve/main/w.bin"});
  auto done = run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, Kind::network);
  // The redirect is refused before anything is sent to the other server, not after its answer.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The writes trail the transfer: when the first progress call cancels, the rest of the body
// may still be on its way or already taken (the slow handler lets all of it in first).
TEST_F(Download, ACancelledDownloadKeepsItsPartFile) {
  hub_.add({.path = "w.bin", .content = pattern(3 * MiB)});
  auto files = downloader_.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
  ASSERT_TRUE(files.ok());
  for (const auto handlerTakes : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(handlerTakes.count());
    fs::remove_all(folder());
    common::CancelFlag cancel;
    auto done = downloader_.download(hub_.repo(), hub_.revision(), *files, folder(),
                                     [&](const DownloadProgress&) {
                                       // Later reports return at once, so the handler sleeps only
                                       // on the first one and cancels once.
                                       if (cancel.cancelled()) return;
                                       std::this_thread::sleep_for(handlerTakes);
                                       cancel.cancel();
                                     },
                                     cancel);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, Kind::cancelled);
    // The first report comes after one MiB is on disk, so at least that much is there. How much
    // more was written before the cancel took hold depends on timing, so there is no upper bound.
    EXPECT_GE(fs::file_size(folder() / "w.bin.part"), static_cast<uintmax_t>(MiB));
    // Even if the slow handler let the whole body in, a cancelled download does not move the file
    // to its final name.
    EXPECT_FALSE(exists("w.bin"));
  }
}

// Room for the rest of a file is reserved while it downloads; however an attempt ends, the part
// file it leaves holds no more of the disk than its size.
TEST_F(Download, AnUnfinishedPartFileHoldsNoSpaceBeyondItsSize) {
  hub_.add({.path = "w.bin", .content = pattern(4 * MiB), .lfs = true});
  // Both rows stop after the same amount: 4 MiB less 3 MiB is 1 MiB, and the other hub holds back
  // after 1 MiB. The size check below relies on this.
  struct Case {
    std::string name;
    testkit::FakeModelHub::Behaviour behaviour;
    Kind error;
  } cases[] = {
      {"every answer short", {.shortBy = 3 * MiB}, Kind::verifyFailed},
      {"cancelled while the hub holds the rest", {.holdAfter = MiB}, Kind::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    hub_.setBehaviour("w.bin", c.behaviour);
    auto files = downloader_.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
    ASSERT_TRUE(files.ok());
    common::CancelFlag cancel;
    auto done = downloader_.download(hub_.repo(), hub_.revision(), *files, folder(),
                                     [&](const DownloadProgress&) {
                                       // The row of short answers has to run through its attempts,
                                       // so only the other one cancels.
                                       if (c.error == Kind::cancelled) cancel.cancel();
                                     },
                                     cancel);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, c.error);
    // stat gives the blocks in use, which fs::file_size does not.
    struct stat part {};
    ASSERT_EQ(::stat((folder() / "w.bin.part").c_str(), &part), 0);
    EXPECT_EQ(part.st_size, MiB);
    // On Linux st_blocks counts units of 512 bytes, whatever the file system's block size. One MiB
    // takes 2,048 of them and the limit is 2,176; a reservation for the full 4 MiB left in place
    // would show about 8,192.
    EXPECT_LE(part.st_blocks * 512, part.st_size + 64 * 1024);  // a few blocks of rounding at most
  }
}

TEST_F(Download, BytesPresentAndFailedFiles) {
  const std::string a = pattern(100), b = pattern(200, 3), c = pattern(300, 5);
  // File b is checked by SHA-256 and has a git id that cannot match; a and c are checked by git
  // id.
  const std::vector<RemoteFile> files = {
      {"a", 100, testkit::FakeModelHub::gitBlobID(a), std::nullopt},
      {"b", 200, "00", testkit::FakeModelHub::sha256Hex(b)},
      {"c", 300, testkit::FakeModelHub::gitBlobID(c), std::nullopt},
  };
  // The two answers differ on purpose. The bytes present go by size alone, so b with 200 other
  // bytes still counts and gives 600, while the failed list names it because it checks content. A
  // target of the wrong size counts for nothing: with 10 bytes there and 60 in the part file, the
  // answer is 60. A complete part file counts in full, yet its file is failed until it has its
  // final name.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> onDisk;
    int64_t present;
    std::vector<std::string> failed;
  } cases[] = {
      {"all good", {{"a", a}, {"b", b}, {"c", c}}, 600, {}},
      {"nothing", {}, 0, {"a", "b", "c"}},
      {"empty part file", {{"a.part", ""}}, 0, {"a", "b", "c"}},
      {"short part file", {{"a", a}, {"b.part", b.substr(0, 50)}}, 150, {"b", "c"}},
      {"target of the wrong size and a part file", {{"a", a.substr(0, 10)}, {"a.part", a.substr(0, 60)}}, 60,
       {"a", "b", "c"}},
      {"complete part file, no target", {{"a", a}, {"b", b}, {"c.part", c}}, 600, {"c"}},
      {"same size, other bytes", {{"a", a}, {"b", pattern(200, 4)}, {"c", c}}, 600, {"b"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (const auto& [name, bytes] : cs.onDisk) put(name, bytes);
    // Both answers come from the folder and the given list; no listing is fetched first.
    EXPECT_EQ(downloader_.bytesPresent(files, folder()), cs.present);
    EXPECT_EQ(downloader_.failedFiles(files, folder()), cs.failed);
  }
}

}  // namespace
}  // namespace halyard
