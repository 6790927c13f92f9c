#include "halyard/phonelink/server/service_advertiser.h"

#include <dlfcn.h>

#include <cstdarg>
#include <optional>
#include <mutex>
#include <string>

#include "halyard/base/foundation/log.h"

namespace halyard {
namespace {

// The few entry points of the Avahi client library, loaded when the machine has it: the build
// needs no Avahi headers and a machine without the library or its daemon still links and runs.
// The declarations follow the library's stable C interface.
namespace avahi {
// Only pointers to these are passed around, so their contents need not be known here.
struct Poll;
struct ThreadedPoll;
struct Client;
struct EntryGroup;
constexpr int kUnspecified = -1;    // any interface, any protocol
constexpr int kClientRunning = 2;   // AVAHI_CLIENT_S_RUNNING
constexpr int kClientFailure = 100;  // AVAHI_CLIENT_FAILURE
using ClientCallback = void (*)(Client*, int state, void* userdata);
using GroupCallback = void (*)(EntryGroup*, int state, void* userdata);

// dlsym returns untyped pointers, so the compiler cannot check these signatures. A mismatch with
// the library's C functions would show up only as undefined behaviour in the call.
struct Api {
  ThreadedPoll* (*threadedPollNew)();
  const Poll* (*threadedPollGet)(ThreadedPoll*);
  int (*threadedPollStart)(ThreadedPoll*);
  void (*threadedPollStop)(ThreadedPoll*);
  void (*threadedPollFree)(ThreadedPoll*);
  void (*threadedPollLock)(ThreadedPoll*);
  void (*threadedPollUnlock)(ThreadedPoll*);
  Client* (*clientNew)(const Poll*, int flags, ClientCallback, void*, int* error);
  void (*clientFree)(Client*);
  const char* (*clientHostName)(Client*);
  EntryGroup* (*groupNew)(Client*, GroupCallback, void*);
  // The variable arguments are TXT strings ended by a null pointer, so a call without any must
  // still pass that null.
  int (*groupAddService)(EntryGroup*, int interface, int protocol, unsigned flags, const char* name, const char* type,
                         const char* domain, const char* host, uint16_t port, ...);
  int (*groupCommit)(EntryGroup*);
  const char* (*strerror)(int);
};

// F is deduced from the field being filled, so the cast takes the signature declared in Api.
template <class F>
bool load(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

// Nothing when the libraries are not installed.
std::optional<Api> loadApi() {
  // RTLD_NOW resolves the library's symbols here, so a broken installation fails at loading and
  // not in a later call. The handles stay open because the pointers in Api are valid only while
  // the libraries are loaded.
  void* common = dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
  void* client = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!common || !client) return {};
  Api api{};
  const bool ok = load(common, "avahi_threaded_poll_new", api.threadedPollNew) &&
                  load(common, "avahi_threaded_poll_get", api.threadedPollGet) &&
                  load(common, "avahi_threaded_poll_start", api.threadedPollStart) &&
                  load(common, "avahi_threaded_poll_stop", api.threadedPollStop) &&
                  load(common, "avahi_threaded_poll_free", api.threadedPollFree) &&
                  load(common, "avahi_threaded_poll_lock", api.threadedPollLock) &&
                  load(common, "avahi_threaded_poll_unlock", api.threadedPollUnlock) &&
                  load(common, "avahi_strerror", api.strerror) && load(client, "avahi_client_new", api.clientNew) &&
                  load(client, "avahi_client_free", api.clientFree) &&
                  load(client, "avahi_client_get_host_name", api.clientHostName) &&
                  load(client, "avahi_entry_group_new", api.groupNew) &&
                  load(client, "avahi_entry_group_add_service", api.groupAddService) &&
                  load(client, "avahi_entry_group_commit", api.groupCommit);
  // All or nothing: the advertiser calls these pointers without testing them for null.
  if (!ok) return {};
  return api;
}
}  // namespace avahi

class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  explicit AvahiAdvertiser(avahi::Api api) : api_(api) {}
  ~AvahiAdvertiser() override {
    if (!poll_) return;
    // The order matters: stopping the thread first means no callback runs during the frees, and
    // the client must go before the poll object it was created on.
    api_.threadedPollStop(poll_);
    if (client_) api_.clientFree(client_);  // frees its entry group too
    api_.threadedPollFree(poll_);
  }

  void advertise(std::string_view serviceType, uint16_t port) override {
    // poll_ also stays set after a failed attempt, so later calls do nothing then either.
    if (poll_) return;  // one listener, announced once
    // Both fields must be filled before clientNew, which may call clientChanged() before it
    // returns.
    type_ = std::string(serviceType);
    port_ = port;
    poll_ = api_.threadedPollNew();
    if (!poll_) return unavailable("no event loop");
    int error = 0;
    // With flags of 0 a missing daemon makes this fail straight away instead of waiting for one,
    // and `error` receives the code for the log line.
    client_ = api_.clientNew(api_.threadedPollGet(poll_), 0, &AvahiAdvertiser::clientChanged, this, &error);
    if (!client_) return unavailable(api_.strerror(error));
    if (api_.threadedPollStart(poll_) < 0) unavailable("its event loop did not start");
  }

 private:
  // Runs on Avahi's thread (or inside clientNew, before the loop starts).
  static void clientChanged(avahi::Client* client, int state, void* userdata) {
    auto* self = static_cast<AvahiAdvertiser*>(userdata);
    if (state == avahi::kClientFailure) return self->unavailable("the daemon stopped answering");
    // The running state may be reported again later; an existing group means the service has
    // already been added.
    if (state != avahi::kClientRunning || self->group_) return;
    // Uses the client passed in, since client_ is not assigned yet when this runs inside
    // clientNew.
    self->group_ = self->api_.groupNew(client, [](avahi::EntryGroup*, int, void*) {}, nullptr);
    const char* host = self->api_.clientHostName(client);
    const std::string name = host ? host : "Halyard";
    // Stops at the first step that fails. Adding the service only fills the group, and nothing is
    // announced until the commit. The null domain and host select the defaults, and the last null
    // ends the empty TXT list.
    if (!self->group_ ||
        self->api_.groupAddService(self->group_, avahi::kUnspecified, avahi::kUnspecified, 0, name.c_str(),
                                   self->type_.c_str(), nullptr, nullptr, self->port_, nullptr) < 0 ||
        self->api_.groupCommit(self->group_) < 0)
      return self->unavailable("the service could not be registered");
    logInfo(LogCategory::server, "advertising " + self->type_ + " as '" + name + "'");
  }

  void unavailable(const std::string& why) {
    // May be reached from the caller's thread and from Avahi's, so a plain flag would not be
    // enough to keep it to one line.
    std::call_once(told_, [&] {
      logInfo(LogCategory::server, "not advertising " + type_ + ": Avahi: " + why);
    });
  }

  avahi::Api api_;
  avahi::ThreadedPoll* poll_ = nullptr;
  avahi::Client* client_ = nullptr;
  avahi::EntryGroup* group_ = nullptr;
  std::string type_;
  uint16_t port_ = 0;
  std::once_flag told_;
};

class UnavailableAdvertiser final : public ServiceAdvertiser {
 public:
  void advertise(std::string_view serviceType, uint16_t) override {
    // No second thread is started here, so a plain bool does.
    if (told_) return;
    told_ = true;
    logInfo(LogCategory::server,
            "not advertising " + std::string(serviceType) + ": the Avahi client library is not installed");
  }

 private:
  bool told_ = false;
};

}  // namespace

std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser() {
  // Looks only for the library. If that is installed but the daemon is not running,
  // AvahiAdvertiser is still chosen and reports it from advertise().
  if (auto api = avahi::loadApi()) return std::make_unique<AvahiAdvertiser>(*api);
  return std::make_unique<UnavailableAdvertiser>();
}

}  // namespace halyard
