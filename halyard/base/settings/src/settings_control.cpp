/*
 * Turns loosely worded values into canonical ones and keeps the one handler that applies setting
 * changes. The handler sits behind a mutex, so it can be installed and fetched from different
 * threads. The handler installed for the settings store does no work on the calling thread: it
 * posts a task to the main executor, which applies the change and then answers.
 */
#include "halyard/base/settings/settings_control.h"

#include <array>
#include <mutex>
#include <utility>

#include "common/unicode_case.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {
namespace {

struct Synonym {
  std::string_view word;
  std::string_view canonical;
};

constexpr std::array<Synonym, 17> kSynonyms{{
    {"true", "on"},          {"yes", "on"},        {"enable", "on"},        {"enabled", "on"},     {"1", "on"},
    {"false", "off"},        {"no", "off"},        {"disable", "off"},      {"disabled", "off"},   {"0", "off"},
    {"neighborhood", "neighbourhood"},
    {"home", "typed"},       {"typed area", "typed"}, {"manual", "typed"},
    {"this device", "device"}, {"gps", "device"},  {"automatic", "device"},
}};

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<SettingsControl::Handler>& installedHandler() {
  static std::optional<SettingsControl::Handler> handler;
  return handler;
}

}  // namespace

std::string SettingsControl::normalize(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Lowercasing comes before the lookup because the table holds lowercase words only: " GPS "
  // becomes "gps", then "device". Canonical words are not in the table and pass through unchanged,
  // as does free text apart from its case.
  std::string lowered = common::utf8_to_lower(value);
  for (const auto& synonym : kSynonyms)
    if (lowered == synonym.word) return std::string(synonym.canonical);
  return lowered;
}

void SettingsControl::installHandler(Handler handler) {
  std::lock_guard lock(handlerMutex());
  installedHandler() = std::move(handler);
}

std::optional<SettingsControl::Handler> SettingsControl::handler() {
  std::lock_guard lock(handlerMutex());
  // Returns a copy, so the caller runs the handler after the lock is released and a later
  // installation does not disturb it.
  return installedHandler();
}

void installSettingsHandler(SettingsStore& store, MainExecutor& main) {
  SettingsControl::installHandler([&store, &main](AgentSetting setting, std::string value, SettingsControl::Reply reply) {
    // The task owns its value and reply, since the handler has returned by the time it runs; store
    // is held by reference only.
    main.post([&store, setting, value = std::move(value), reply = std::move(reply)] { reply(store.apply(setting, value)); });
  });
}

}  // namespace halyard
