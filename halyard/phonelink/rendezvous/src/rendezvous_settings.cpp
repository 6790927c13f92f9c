#include "halyard/phonelink/rendezvous_settings.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/read_file.h"

namespace halyard {

namespace {

SecretKey passwordKey(const std::string& url, const std::string& user) {
  return SecretKey{"halyard.rendezvous-password", user + "@" + url};
}

}  // namespace

WebDavAccount RendezvousSettings::load() const {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return {};
  auto text = common::read_whole_file(file_);
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("url") || !json["url"].is_string()) return {};
  WebDavAccount account;
  account.collectionURL = json["url"].get<std::string>();
  if (json.contains("user") && json["user"].is_string()) account.user = json["user"].get<std::string>();
  account.password = secrets_.read(passwordKey(account.collectionURL, account.user)).value_or("");
  return account;
}

common::Result<void, std::string> RendezvousSettings::save(const WebDavAccount& account) {
  const auto previous = load();
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (!secrets_.write(passwordKey(account.collectionURL, account.user), account.password))
    return common::fail(std::string("The rendezvous password could not be stored in the secret store."));
  const auto text = nlohmann::json{{"url", account.collectionURL}, {"user", account.user}}.dump();
  auto written = common::write_file_atomic(file_, text, {.mode = 0600});
  if (!written)
    return common::fail("Could not write " + file_.string() + ": " + written.error().code.message());
  if (previous.collectionURL != account.collectionURL || previous.user != account.user)
    secrets_.remove(passwordKey(previous.collectionURL, previous.user));
  return {};
}

void RendezvousSettings::clear() {
  const auto previous = load();
  secrets_.remove(passwordKey(previous.collectionURL, previous.user));
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace halyard
