#include "halyard/base/secrets/guarded_secret_store.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/read_file.h"
#include "halyard/base/foundation/log.h"

namespace halyard {

namespace {
using Name = std::pair<std::string, std::string>;

// What the user is told is being kept, by the kind of secret.
std::string purposeOf(const SecretKey& key) {
  if (key.service == "halyard.rendezvous-password") return "the password of your rendezvous account";
  if (key.service == "com.fernhill.homestead") return "the keys that pair your phone";
  return "a secret of its own";
}
}  // namespace

struct GuardedSecretStore::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // What this process knows: a value, or nothing for a secret known to be absent.
  std::map<Name, std::optional<std::string>> known;
  std::set<Name> runOnly;  // secrets of this run only: never in the keyring or the file
  std::set<Name> inFile;   // the secrets the private file holds
  std::deque<std::function<void()>> jobs;
  std::function<std::unique_ptr<SecretStore>()> openKeyring;
  bool started = false;   // the worker runs (the keyring has been asked for)
  bool busy = false;      // a job is running on the worker
  bool closing = false;
  bool fallback = false;  // this run keeps the secrets in the file
  bool refused = false;   // the keyring refused in this run
  bool toldSlow = false;
  bool toldAsking = false;
  std::unique_ptr<SecretStore> keyring;  // used on the worker only
  Options options;

  void tell(const std::string& text) {
    if (options.notice) options.notice(text);
  }

  // Writes the secrets the file holds. Called with the mutex held.
  void saveFile() {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& name : inFile) {
      const auto value = known.find(name);
      if (value == known.end() || !value->second) continue;
      items.push_back({{"service", name.first}, {"account", name.second}, {"secret", common::base64_encode(*value->second)}});
    }
    const nlohmann::json document{{"keyringRefused", refused}, {"secrets", items}};
    std::filesystem::create_directories(options.fallbackFile.parent_path());
    common::AtomicWriteOptions write;
    write.mode = 0600;
    if (!common::write_file_atomic(options.fallbackFile, document.dump(2) + "\n", write).ok()) {
      logError(LogCategory::general, "could not write the secrets file " + options.fallbackFile.string());
    }
  }

  // Reads the file into `known`; a file that cannot be read is treated as absent.
  void loadFile() {
    auto text = common::read_whole_file(options.fallbackFile);
    if (!text.ok()) return;
    const auto document = nlohmann::json::parse(text.value(), nullptr, false);
    if (!document.is_object()) {
      logError(LogCategory::general, "the secrets file " + options.fallbackFile.string() + " is not valid JSON; it is ignored");
      return;
    }
    const auto items = document.find("secrets");
    if (items == document.end() || !items->is_array()) return;
    for (const auto& item : *items) {
      if (!item.is_object() || !item.value("service", nlohmann::json()).is_string() ||
          !item.value("account", nlohmann::json()).is_string() || !item.value("secret", nlohmann::json()).is_string())
        continue;
      if (auto bytes = common::base64_decode(item["secret"].get<std::string>())) {
        const Name name{item["service"].get<std::string>(), item["account"].get<std::string>()};
        known[name] = std::move(*bytes);
        inFile.insert(name);
      }
    }
  }

  // Keeps this run's lasting secrets in the file from now on. Called with the mutex held.
  void fallBack(bool keyringRefused, const std::string& why) {
    if (keyringRefused) refused = true;
    const bool first = !fallback;
    fallback = true;
    for (const auto& [name, value] : known)
      if (value && !runOnly.contains(name)) inFile.insert(name);
    saveFile();
    if (first) {
      tell(why + " Bramble keeps its secrets in a private file instead (readable only by you): " +
           options.fallbackFile.string() + ". It asks the keyring again the next time a secret must be stored.");
    }
  }

  // The keyring is asked for only once a secret must be stored or read from it, never at launch.
  // Called with the mutex held.
  static void ensureWorker(const std::shared_ptr<Shared>& self) {
    if (self->started || self->fallback) return;
    self->started = true;
    self->busy = true;
    // The thread holds the shared state itself, so a keyring that never answers keeps no one
    // waiting when the store goes.
    std::thread([self] { work(self); }).detach();
  }

  void enqueue(std::function<void()> job) {
    jobs.push_back(std::move(job));
    changed.notify_all();
  }

  static void work(const std::shared_ptr<Shared>& self) {
    auto keyring = self->openKeyring ? self->openKeyring() : nullptr;
    std::unique_lock lock(self->mutex);
    self->keyring = std::move(keyring);
    if (!self->keyring) {
      self->jobs.clear();
      self->fallBack(false, "No keyring (Secret Service) answers on this computer.");
    }
    for (;;) {
      self->busy = false;
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return self->closing || !self->jobs.empty(); });
      if (self->jobs.empty()) return;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      self->busy = true;
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

GuardedSecretStore::GuardedSecretStore(std::function<std::unique_ptr<SecretStore>()> openKeyring, Options options)
    : shared_(std::make_shared<Shared>()) {
  if (!options.notice) options.notice = [](const std::string& text) { logLine(LogCategory::general, common::LogLevel::Warn, text); };
  shared_->options = std::move(options);
  shared_->openKeyring = std::move(openKeyring);
  shared_->loadFile();
}

GuardedSecretStore::~GuardedSecretStore() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
  const bool done = shared_->changed.wait_for(lock, shared_->options.answerLimit,
                                              [&] { return !shared_->busy && shared_->jobs.empty(); });
  // The keyring still has the last changes (its prompt is open): they are not lost with the
  // process. The worker is left to end with it; it holds the shared state itself.
  if (!done && !shared_->fallback) {
    shared_->jobs.clear();
    shared_->fallBack(false, "The keyring did not answer before Bramble quit.");
  }
}

std::optional<std::string> GuardedSecretStore::read(const SecretKey& key) {
  const Name name{key.service, key.account};
  std::unique_lock lock(shared_->mutex);
  if (auto found = shared_->known.find(name); found != shared_->known.end()) return found->second;
  if (shared_->fallback || key.life == SecretLife::thisRun) return std::nullopt;
  Shared::ensureWorker(shared_);
  shared_->enqueue([shared = shared_, key, name] {
    auto value = shared->keyring->read(key);
    std::lock_guard inner(shared->mutex);
    shared->known.try_emplace(name, std::move(value));
    shared->changed.notify_all();
  });
  // Once the keyring has kept a read waiting past the limit, it is not waited on again while it
  // is still busy with that work; the answers fill in as they come.
  if (shared_->toldSlow && shared_->busy) return std::nullopt;
  const bool answered = shared_->changed.wait_for(lock, shared_->options.answerLimit, [&] {
    return shared_->fallback || shared_->known.contains(name);
  });
  if (!answered) {
    if (!shared_->toldSlow) {
      shared_->toldSlow = true;
      logLine(LogCategory::general, common::LogLevel::Warn, "the keyring did not answer in time; Bramble goes on without the secret for now");
    }
    return std::nullopt;
  }
  auto found = shared_->known.find(name);
  return found == shared_->known.end() ? std::nullopt : found->second;
}

bool GuardedSecretStore::write(const SecretKey& key, std::string_view secret) {
  const Name name{key.service, key.account};
  std::lock_guard lock(shared_->mutex);
  shared_->known[name] = std::string(secret);
  if (key.life == SecretLife::thisRun) {
    shared_->runOnly.insert(name);
    return true;
  }
  if (shared_->fallback) {
    shared_->inFile.insert(name);
    shared_->saveFile();
    return true;
  }
  // The desktop's keyring may now show a password prompt that names no app: the user hears
  // first who asks, and why.
  if (!shared_->toldAsking) {
    shared_->toldAsking = true;
    shared_->tell("Bramble is asking your keyring to keep " + purposeOf(key) +
                  ". If your desktop asks for the keyring's password, that is Bramble asking; the window stays "
                  "usable meanwhile.");
  }
  Shared::ensureWorker(shared_);
  shared_->enqueue([shared = shared_, key, name, value = std::string(secret)] {
    const bool stored = shared->keyring->write(key, value);
    std::lock_guard inner(shared->mutex);
    if (!stored) {
      shared->inFile.insert(name);
      shared->fallBack(true, "The keyring refused to store Bramble's secrets.");
      return;
    }
    // Kept in the keyring now: the file's older copy goes.
    if (shared->inFile.erase(name) > 0) shared->saveFile();
  });
  return true;
}

bool GuardedSecretStore::remove(const SecretKey& key) {
  const Name name{key.service, key.account};
  std::lock_guard lock(shared_->mutex);
  shared_->known[name] = std::nullopt;
  if (key.life == SecretLife::thisRun) return true;
  if (shared_->inFile.erase(name) > 0) shared_->saveFile();
  if (shared_->fallback) return true;
  Shared::ensureWorker(shared_);
  shared_->enqueue([shared = shared_, key] { shared->keyring->remove(key); });
  return true;
}

bool GuardedSecretStore::usesFallbackFile() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fallback;
}

std::unique_ptr<SecretStore> openAppSecretStore(const std::filesystem::path& appData,
                                                std::function<void(const std::string&)> notice) {
  GuardedSecretStore::Options options;
  options.fallbackFile = appData / "secrets.json";
  options.notice = std::move(notice);
  return std::make_unique<GuardedSecretStore>([] { return openSecretServiceStore(); }, std::move(options));
}

}  // namespace halyard
