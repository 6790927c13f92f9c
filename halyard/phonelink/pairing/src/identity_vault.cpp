/*
 * Keeps the pairing keys by account name, as Base64, in either a secret store or a text file
 * guarded by flock. chooseIdentityVault follows the recorded store and makes a first choice only
 * when nothing is recorded. openIdentityVault runs it on the caller's thread, while
 * BackgroundIdentityVault may run it on a detached thread and lets reads and adds wait on a
 * condition variable for the result.
 */
#include "halyard/phonelink/pairing/identity_vault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <sstream>

#include "common/base64.h"
#include "common/fd.h"

namespace halyard {
namespace {

constexpr std::string_view kSecretServiceChoice = "secret-service";
constexpr std::string_view kFileChoice = "file";

SecretKey secretKey(std::string_view account) { return {std::string(kIdentityService), std::string(account)}; }

std::string headerLine() { return "service " + std::string(kIdentityService) + "\n"; }

// The Base64 text stored for `account` in the file's text; nothing when there is none.
std::optional<std::string> entryOf(const std::string& contents, std::string_view account) {
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    // The account ends at the first space, so an account name must not contain one. The header
    // line splits the same way, under the name service.
    const size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(0, space) == account)
      return line.substr(space + 1);
  }
  return {};
}

// Appends to out until end of file and retries a read cut short by a signal. On false, out may
// hold part of the file and must not be used.
bool readAll(int fd, std::string& out) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(chunk, static_cast<size_t>(got));
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // write may take fewer bytes than it was given, so only the part written is dropped and the
    // loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

VaultRead SecretStoreVault::read(std::string_view account) {
  const auto text = store_.read(secretKey(account));
  if (!text) return {vault_status::kItemNotFound, {}};
  auto bytes = common::base64_decode(*text);
  if (!bytes) return {vault_status::kIoError, {}};
  return {0, std::move(bytes)};
}

int32_t SecretStoreVault::add(std::string_view account, std::string_view bytes) {
  if (store_.read(secretKey(account))) return vault_status::kDuplicateItem;
  return store_.write(secretKey(account), common::base64_encode(bytes)) ? 0 : vault_status::kIoError;
}

VaultRead FileVault::read(std::string_view account) {
  common::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a file that does not exist means no key yet. One that cannot be opened, for example for
  // lack of permission, must report a failure, or the caller would go on to make a new key.
  if (!fd) return {errno == ENOENT ? vault_status::kItemNotFound : vault_status::kIoError, {}};
  std::string contents;
  // The shared lock lets readers overlap but waits out an add in progress, so a half-written line
  // is not taken for an entry. It is held until the descriptor closes.
  if (::flock(fd.get(), LOCK_SH) != 0 || !readAll(fd.get(), contents)) return {vault_status::kIoError, {}};
  const auto entry = entryOf(contents, account);
  if (!entry) return {vault_status::kItemNotFound, {}};
  auto bytes = common::base64_decode(*entry);
  // A damaged entry is a failure, not an absence: treating it as absent would replace the key.
  if (!bytes) return {vault_status::kIoError, {}};
  return {0, std::move(bytes)};
}

int32_t FileVault::add(std::string_view account, std::string_view bytes) {
  std::error_code ignored;
  // An error here is not lost: without the folder, the open below fails and gives kIoError.
  std::filesystem::create_directories(file_.parent_path(), ignored);
  common::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return vault_status::kIoError;
  std::string contents;
  // The mode given to open counts only when the file is created, so fchmod also narrows a file
  // that was there before. The exclusive lock must come before the read: it makes the duplicate
  // check and the append one step for others that take the lock.
  if (::fchmod(fd.get(), 0600) != 0 || ::flock(fd.get(), LOCK_EX) != 0 || !readAll(fd.get(), contents))
    return vault_status::kIoError;
  if (entryOf(contents, account)) return vault_status::kDuplicateItem;
  std::string addition = contents.empty() ? headerLine() : std::string();
  // Ends an unfinished last line first; otherwise the new entry would run on from it and neither
  // could be found properly.
  if (!contents.empty() && contents.back() != '\n') addition += '\n';
  addition.append(account).append(" ").append(common::base64_encode(bytes)).append("\n");
  // Success is reported only after fsync, since the caller starts using the key as its lasting
  // identity once it gets 0.
  if (::lseek(fd.get(), 0, SEEK_END) < 0 || !writeAll(fd.get(), addition) || ::fsync(fd.get()) != 0)
    return vault_status::kIoError;
  return 0;
}

namespace {

// The choice for what the defaults record (nothing at a first launch), and the name to record.
std::pair<IdentityVaultChoice, std::string> chooseIdentityVault(std::optional<std::string> recorded,
                                                                const std::filesystem::path& file,
                                                                std::unique_ptr<SecretStore> secretService) {
  IdentityVaultChoice choice;
  // A key file already on disk wins over a Secret Service that answers, so the keys in it stay in
  // use. With a service and no file the choice is secret-service; with no service it is file
  // either way.
  if (!recorded) {
    std::error_code ignored;
    const bool fileHoldsKeys = std::filesystem::exists(file, ignored);
    recorded = std::string(secretService && !fileHoldsKeys ? kSecretServiceChoice : kFileChoice);
  }
  if (*recorded == kSecretServiceChoice) {
    if (secretService) {
      choice.secretService = std::move(secretService);
      // The vault holds a reference to the store that choice owns through a pointer, so moving
      // choice leaves the reference valid. The two must stay together, with the vault destroyed
      // first, as the member order ensures.
      choice.vault = std::make_unique<SecretStoreVault>(*choice.secretService);
    } else {
      choice.vault = std::make_unique<UnreachableVault>();
    }
  } else {
    choice.vault = std::make_unique<FileVault>(file);
  }
  return {std::move(choice), std::move(*recorded)};
}

}  // namespace

IdentityVaultChoice openIdentityVault(Defaults& defaults, const std::filesystem::path& file,
                                      std::unique_ptr<SecretStore> secretService) {
  const auto recorded = defaults.string(kIdentityStoreKey);
  auto [choice, name] = chooseIdentityVault(recorded, file, std::move(secretService));
  if (!recorded) defaults.setString(kIdentityStoreKey, name);
  // The explicit move is needed: a structured binding is not moved from implicitly on return, and
  // the choice cannot be copied.
  return std::move(choice);
}

struct BackgroundIdentityVault::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<IdentityVaultChoice> choice;
  // Both cleared when the vault goes, so a choice that comes after it reaches neither.
  Defaults* defaults = nullptr;  // used on the main thread only
  MainExecutor* main = nullptr;
  std::chrono::milliseconds answerLimit;

  // The chosen vault, or nothing when the choice has not come within the limit.
  IdentityVault* await() {
    std::unique_lock lock(mutex);
    // The mutex is released during the wait, so the choosing thread can publish. The predicate
    // covers a choice that is already there and wakeups without one. Callers use the returned
    // pointer after unlocking, which holds because choice is set once and never replaced.
    changed.wait_for(lock, answerLimit, [&] { return choice.has_value(); });
    return choice ? choice->vault.get() : nullptr;
  }
};

BackgroundIdentityVault::BackgroundIdentityVault(Defaults& defaults, std::filesystem::path file,
                                                 std::function<std::unique_ptr<SecretStore>()> openSecretService,
                                                 MainExecutor& main, std::chrono::milliseconds answerLimit)
    : shared_(std::make_shared<Shared>()) {
  shared_->defaults = &defaults;
  shared_->main = &main;
  shared_->answerLimit = answerLimit;
  const auto recorded = defaults.string(kIdentityStoreKey);
  // Any recorded value other than secret-service means the file. No lock is needed yet, as no
  // other thread has the shared state.
  if (recorded && *recorded != kSecretServiceChoice) {
    shared_->choice = chooseIdentityVault(recorded, file, nullptr).first;
    return;
  }
  // The thread holds the shared state itself, so a keyring that never answers keeps no one
  // waiting at quit.
  std::thread([shared = shared_, recorded, file = std::move(file), open = std::move(openSecretService)] {
    // The slow opening runs before the mutex is taken, so waiting callers can still time out and
    // chosen() can still answer. An empty function counts as no service.
    auto [choice, name] = chooseIdentityVault(recorded, file, open ? open() : nullptr);
    std::lock_guard lock(shared->mutex);
    shared->choice = std::move(choice);
    shared->changed.notify_all();
    // The mutex is still held here, and the destructor needs it to clear main, so the pointer
    // cannot be cleared between this check and the post.
    if (recorded || !shared->main) return;
    shared->main->post([weak = std::weak_ptr<Shared>(shared), name = std::move(name)] {
      auto alive = weak.lock();
      // Reads defaults without the mutex, which relies on the vault being destroyed on the main
      // thread, where this closure runs.
      if (alive && alive->defaults) alive->defaults->setString(kIdentityStoreKey, name);
    });
  }).detach();
}

BackgroundIdentityVault::~BackgroundIdentityVault() {
  std::lock_guard lock(shared_->mutex);
  shared_->defaults = nullptr;
  shared_->main = nullptr;
}

VaultRead BackgroundIdentityVault::read(std::string_view account) {
  IdentityVault* vault = shared_->await();
  if (!vault) return {vault_status::kNotAvailable, {}};
  // Runs without the shared mutex, so a slow store does not hold up chosen() or the destructor's
  // lock.
  return vault->read(account);
}

int32_t BackgroundIdentityVault::add(std::string_view account, std::string_view bytes) {
  IdentityVault* vault = shared_->await();
  if (!vault) return vault_status::kNotAvailable;
  return vault->add(account, bytes);
}

bool BackgroundIdentityVault::chosen() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->choice.has_value();
}

}  // namespace halyard
