#include "halyard/phonelink/rendezvous/rendezvous_settings.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/read_file.h"

namespace halyard {

namespace {

SecretKey passwordKey(const std::string& url, const std::string& user) {
  return SecretKey{"halyard.rendezvous-password", user + "@" + url};
}

std::optional<std::string> filePassword(const std::filesystem::path& file, const SecretKey& key) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto text = common::read_whole_file(file);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("account") || !json["account"].is_string() || !json.contains("password") ||
      !json["password"].is_string() || json["account"].get<std::string>() != key.account)
    return std::nullopt;
  return common::base64_decode(json["password"].get<std::string>());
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
  const SecretKey key = passwordKey(account.collectionURL, account.user);
  auto password = secrets_.read(key);
  if (!password && !secrets_.persistent()) password = filePassword(passwordFile_, key);
  account.password = password.value_or("");
  return account;
}

common::Result<void, std::string> RendezvousSettings::save(const WebDavAccount& account) {
  const auto previous = load();
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const SecretKey key = passwordKey(account.collectionURL, account.user);
  if (!secrets_.write(key, account.password))
    return common::fail(std::string("The rendezvous password could not be stored in the secret store."));
  if (secrets_.persistent()) {
    std::filesystem::remove(passwordFile_, ec);
  } else {
    const auto secret =
        nlohmann::json{{"account", key.account}, {"password", common::base64_encode(account.password)}}.dump();
    auto kept = common::write_file_atomic(passwordFile_, secret, {.mode = 0600});
    if (!kept) return common::fail("Could not write " + passwordFile_.string() + ": " + kept.error().code.message());
  }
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
  std::filesystem::remove(passwordFile_, ec);
}

}  // namespace halyard
