/*
 * Pins down the contract of an exclusive per-port claim kept as a locked file: who may take it,
 * what the file and the errors say, and what remains after release. The lock decides ownership,
 * while the process id in the file only names the holder. A claim ends with its object, so some
 * tests use an inner block to release one before they look at the path. Rival claimants are forked
 * children steered by pipes: closing the parent's end lets them go, and their exit status tells
 * how they fared.
 */
#include "tessel/server/claim/claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace {

using tessel::server::claim::ClaimError;
using tessel::server::claim::MetalClaim;
using tessel::server::claim::try_claim_at;

constexpr uint16_t kPort = 8080;

// A child process that takes the claim (or merely locks the file, leaving its text as it
// is) and keeps it until the test lets it go.
class Holder {
 public:
  enum class Mode { Claim, LockOnly };

  // Returns only once the child holds the lock or has exited, so after ok() is true a test can
  // rely on the lock being held.
  Holder(const std::filesystem::path& path, Mode mode) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Declared outside the branch so that the claim outlives it and stays held until the release
      // pipe closes.
      std::optional<MetalClaim> held;
      int fd = -1;
      if (mode == Mode::Claim) {
        auto claim = try_claim_at(path, kPort);
        // Exiting before the ready byte is written closes the pipe, which the parent reads as end
        // of file and turns into ok() == false.
        if (!claim.ok()) ::_exit(3);
        held.emplace(std::move(claim).value());
      } else {
        // Opened without O_TRUNC, so text already in the file survives; the descriptor stays open,
        // and the lock with it, until the child exits.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      (void)::read(release[0], &c, 1);  // until the parent closes its end
      // _exit runs no destructors, so the claim has to be dropped by hand for its file to be
      // removed.
      held.reset();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    // One byte means the lock is held; a child that exited early gives 0 bytes.
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() { finish(); }

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

  // Lets the holder release its claim and waits for it; its exit status.
  int finish() {
    // A second call, such as the destructor's after an explicit finish(), returns the stored
    // status and neither closes nor waits again.
    if (release_fd_ < 0) return status_;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child ended by a signal has no exit code and reads as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ok_ = false;
  int status_ = -1;
};

// An id that named a process until just now: waiting for the child reaps it, so it does not linger
// as a zombie that still occupies the id.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Claim, FileNameAndPidParsing) {
  EXPECT_EQ(tessel::server::claim::claim_path(8080), "/tmp/tessel.8080.claim");
  EXPECT_EQ(tessel::server::claim::claim_path(51966), "/tmp/tessel.51966.claim");

  struct Case {
    const char* text;
    uint32_t pid;
  };
  // Leading and trailing white space and a plus sign are accepted, up to 2147483647 (2^31 - 1);
  // one more, a negative number, zero or trailing text such as "12 34" gives 0, which stands for
  // no process.
  const Case cases[] = {
      {" 4321\n", 4321}, {"+17", 17},        {"2147483647", 2147483647}, {"", 0},  {"abc", 0},
      {"-5", 0},         {"99999999999", 0}, {"2147483648", 0},          {"0", 0}, {"12 34", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tessel::server::claim::parse_holder_pid(c.text), c.pid) << c.text;
}

// The claim's log line names what it guards: the Metal device, or the CPU runtime where the
// runtime has no GPU.
TEST(Claim, TheAcquiredLineNamesWhatTheClaimGuards) {
  struct Case {
    bool gpu_present;
    const char* message;
    const char* runs_on;
  } cases[] = {
      {true, "Metal claim acquired", "gpu"},
      {false, "claim acquired; no GPU here, the work runs on the CPU runtime", "cpu"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // A fresh capture for each case keeps the count of matching lines at one.
    common::LogCapture log;
    auto claim = try_claim_at(dir / "tessel.8080.claim", kPort, c.gpu_present);
    ASSERT_TRUE(claim.ok()) << claim.error().display();
    const auto lines = log.find(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(*lines[0].field("runs_on"), c.runs_on);
    if (!c.gpu_present) {
      EXPECT_TRUE(log.find("Metal").empty()) << "no Metal word where there is none";
    }
  }
}

TEST(Claim, FreshClaimHoldsOurPidAndDropRemovesTheFile) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.8080.claim";
  common::LogCapture log;
  {
    auto claim = try_claim_at(path, kPort);
    ASSERT_TRUE(claim.ok()) << claim.error().display();
    EXPECT_EQ(testkit::read_file(path), std::to_string(::getpid()));
    // The owner's alone, whatever the umask.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(log.contains(common::LogLevel::Info, "Metal claim acquired"));
    // An flock lock belongs to the open file description, not the process, so opening the file
    // again conflicts with it even here.
    auto alive = tessel::server::claim::holder_alive(path);
    ASSERT_TRUE(alive.ok());
    EXPECT_TRUE(alive.value()) << "our own lock counts as a live holder for another descriptor";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Released: the next claimant creates it afresh.
  EXPECT_TRUE(try_claim_at(path, kPort).ok());
}

TEST(Claim, LiveHolderRefusesWithItsPidAndKeepsItsFile) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.8080.claim";
  Holder holder(path, Holder::Mode::Claim);
  ASSERT_TRUE(holder.ok());

  auto second = try_claim_at(path, kPort);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ClaimError::Kind::HeldByOther);
  EXPECT_EQ(second.error().display(), "another tessel process (PID " + std::to_string(holder.pid()) +
                                          ") holds the Metal claim for port 8080");
  EXPECT_EQ(testkit::read_file(path), std::to_string(holder.pid()))
      << "a refused claimant leaves the file alone";
  EXPECT_TRUE(tessel::server::claim::holder_alive(path).value());

  // finish() returns after the child has exited, so the removal of the file is complete before the
  // path is checked.
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Claim, StaleFilesAreTakenOverWhenNobodyHoldsTheLock) {
  // A dead owner's id, an id now reused by a live process that holds no lock, and texts that
  // name no process at all: with the lock free, each file is stale.
  const std::string cases[] = {
      std::to_string(dead_pid()), std::to_string(::getppid()), "abc", "", "-5", "99999999999"};
  for (const auto& text : cases) {
    testkit::TempDir dir;
    const auto path = dir.write("tessel.8080.claim", text);
    // Asked before claiming, because afterwards our own lock would count as a live holder. The
    // parent's id shows that a running process alone is not enough.
    EXPECT_FALSE(tessel::server::claim::holder_alive(path).value());
    common::LogCapture log;
    auto claim = try_claim_at(path, kPort);
    ASSERT_TRUE(claim.ok()) << "'" << text << "': " << claim.error().display();
    EXPECT_EQ(testkit::read_file(path), std::to_string(::getpid()));
    auto warned = log.find("reclaiming stale Metal claim");
    ASSERT_EQ(warned.size(), 1u) << text;
    EXPECT_EQ(warned[0].level, common::LogLevel::Warn);
    // Text that names no process is reported as 0: "abc" logs stale_pid "0", while a dead child's
    // id is logged as it stood.
    EXPECT_EQ(*warned[0].field("stale_pid"), std::to_string(tessel::server::claim::parse_holder_pid(text)));
  }
}

TEST(Claim, LockedFileWithoutAPidIsHeldByPidZero) {
  testkit::TempDir dir;
  const auto path = dir.write("tessel.8080.claim", "garbage");
  Holder holder(path, Holder::Mode::LockOnly);
  ASSERT_TRUE(holder.ok());
  auto claim = try_claim_at(path, kPort);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().kind(), ClaimError::Kind::HeldByOther);
  // The lock alone refuses the claim; 0 tells the caller that the holder could not be named.
  EXPECT_EQ(claim.error().pid(), 0u);
  EXPECT_EQ(testkit::read_file(path), "garbage");
}

TEST(Claim, SymbolicLinkInTheFilesPlaceIsNeverFollowed) {
  testkit::TempDir dir;
  const auto target = dir.write("victim", "precious");
  const auto path = dir / "tessel.8080.claim";
  std::filesystem::create_symlink(target, path);

  auto claim = try_claim_at(path, kPort);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().kind(), ClaimError::Kind::Io);
  // This is ELOOP, which open gives for a symbolic link when told not to follow one.
  EXPECT_EQ(claim.error().error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(claim.error().display().rfind("Metal claim file I/O error for port 8080: ", 0), 0u);
  EXPECT_EQ(testkit::read_file(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  // The liveness check also reports an error here, rather than answering that nobody holds the
  // claim.
  EXPECT_FALSE(tessel::server::claim::holder_alive(path).ok());
}

TEST(Claim, DropLeavesAFileThatIsNoLongerOurs) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.8080.claim";
  {
    auto claim = try_claim_at(path, kPort);
    ASSERT_TRUE(claim.ok());
    // Removed by hand, then claimed afresh by someone else.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // claim is dropped. The lock stays with the removed file, and this is a new one under the same
    // name.
    std::ofstream(path) << "4242";
  }
  EXPECT_EQ(testkit::read_file(path), "4242");
}

TEST(Claim, ProcessesRacingForOnePortLeaveExactlyOneOwner) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.8080.claim";
  constexpr int kRacers = 8;
  for (int round = 0; round < 5; ++round) {
    // Racers block on gate until the parent closes its write end; the winner then blocks on hold.
    // Each child closes its own copies of both write ends, since a copy left open would keep end
    // of file from ever arriving.
    int gate[2], hold[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        ::close(hold[1]);
        char c;
        (void)::read(gate[0], &c, 1);
        // Exit codes: 0 for the owner, 11 for a claimant refused because another holds the claim,
        // 1 for another error.
        int code = 0;
        {
          // The inner block drops the claim before _exit, which would skip its destructor.
          auto claim = try_claim_at(path, kPort);
          if (claim.ok())
            (void)::read(hold[0], &c, 1);
          else
            code = claim.error().kind() == ClaimError::Kind::HeldByOther ? 11 : 1;
        }
        ::_exit(code);
      }
      racers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(hold[0]);
    ::close(gate[1]);  // all start at once

    // Every loser ends at once; the owner waits for the hold pipe.
    int owners = 0, refused = 0, other = 0;
    std::vector<pid_t> pending = racers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With one owner, seven racers end by themselves and the loop stops. With two owners only six
    // could, so the loop runs to the deadline and the counts below fail instead of the test
    // hanging.
    while (refused + other < kRacers - 1 && std::chrono::steady_clock::now() < deadline) {
      for (auto it = pending.begin(); it != pending.end();) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 for a child still running, which then stays in the list.
        if (::waitpid(*it, &status, WNOHANG) == *it) {
          const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          (code == 11 ? refused : code == 0 ? owners : other)++;
          // erase already yields the next element, so the iterator advances only in the other
          // branch.
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(hold[1]);
    // The hold pipe is closed by now, so the owner wakes, releases and exits, and a blocking wait
    // can collect it.
    for (pid_t pid : pending) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      (code == 11 ? refused : code == 0 ? owners : other)++;
    }
    EXPECT_EQ(owners, 1) << "round " << round;
    EXPECT_EQ(refused, kRacers - 1) << "round " << round;
    EXPECT_EQ(other, 0) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(path)) << "the owner removed its file on release";
  }
}

}  // namespace
