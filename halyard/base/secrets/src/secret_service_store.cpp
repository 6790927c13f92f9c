// The Secret Service through libsecret. Secrets are stored as binary values, so any bytes
// survive; each item carries the attributes "service" and "account" of its SecretKey.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "halyard/base/foundation/log.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// Milliseconds for each callBus call, so the two calls in secretServiceAvailable wait about 4
// seconds at most; the libsecret calls below are not bound by it.
constexpr int kBusCallTimeoutMs = 2000;

const SecretSchema* schema() {
  // Static because libsecret gets a pointer to it; the entry with the null name ends the attribute
  // list.
  static const SecretSchema instance = {
      "com.fernhill.homestead.secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

// Takes ownership of a GError and logs its message.
void logFailure(const char* what, GError* error) {
  // Null is accepted, so write can call this after a success too.
  if (error == nullptr) return;
  logError(LogCategory::general, std::string(what) + ": " + error->message);
  g_error_free(error);
}

// Looks only at the environment and the file system. Without an address,
// XDG_RUNTIME_DIR=/run/user/1000 counts when /run/user/1000/bus exists; the error_code overload
// turns a failed check into false instead of an exception.
bool sessionBusConfigured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// One bus call returning a single value, or nullptr.
GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* arguments) {
  // The reply belongs to the caller, who must unref it; the reason for a failure is dropped,
  // leaving only nullptr.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
                                     nullptr);
}

class SecretServiceStore final : public SecretStore {
 public:
  std::optional<std::string> read(const SecretKey& key) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            key.service.c_str(), "account", key.account.c_str(), nullptr);
    // A null value alone is ambiguous: with an error the lookup failed and is logged, without one
    // there is simply no such item.
    if (error != nullptr) {
      logFailure("could not read a secret", error);
      return std::nullopt;
    }
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so zero bytes survive, and before the unref, because the bytes belong to
    // the value.
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  bool write(const SecretKey& key, std::string_view secret) override {
    // The length is passed explicitly because a string_view need not end in a zero byte.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label = key.service + " " + key.account;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", key.service.c_str(), "account", key.account.c_str(), nullptr);
    secret_value_unref(value);
    logFailure("could not store a secret", error);
    return stored != FALSE;
  }

  bool remove(const SecretKey& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", key.service.c_str(), "account",
                               key.account.c_str(), nullptr);
    // Judged by the error and not the call's result, which is also FALSE when nothing matched; a
    // secret that was never there thus counts as removed.
    if (error == nullptr) return true;
    logFailure("could not delete a secret", error);
    return false;
  }

  bool persistent() const override { return true; }
};

}  // namespace

bool secretServiceAvailable() {
  if (!sessionBusConfigured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool available = false;
  if (GVariant* owned = callBus(bus, "NameHasOwner", g_variant_new("(s)", kSecretsBusName))) {
    gboolean hasOwner = FALSE;
    g_variant_get(owned, "(b)", &hasOwner);
    available = hasOwner != FALSE;
    g_variant_unref(owned);
  }
  // A service that is not running still counts if the bus can start it on demand.
  if (!available) {
    if (GVariant* names = callBus(bus, "ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      // The iterator is allocated here and must be freed, while "&s" only borrows each name from
      // the reply, so stopping the loop early leaks nothing and the reply is released last.
      g_variant_get(names, "(as)", &iter);
      while (!available && g_variant_iter_loop(iter, "&s", &name)) available = g_strcmp0(name, kSecretsBusName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return available;
}

std::unique_ptr<SecretStore> openSecretServiceStore() {
  // Checked only at opening; if the service goes away later, the store's calls report it as
  // nullopt or false.
  if (!secretServiceAvailable()) return nullptr;
  return std::make_unique<SecretServiceStore>();
}

}  // namespace halyard
