#pragma once
// A secret store in memory that can be told to refuse writes, and counts what was asked of it.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "halyard/base/secrets/secret_store.h"

namespace testkit {

class FakeSecretStore final : public halyard::SecretStore {
 public:
  std::optional<std::string> read(const halyard::SecretKey& key) override;
  bool write(const halyard::SecretKey& key, std::string_view secret) override;
  bool remove(const halyard::SecretKey& key) override;
  bool persistent() const override { return true; }

  bool refuseWrites = false;
  int writes = 0;   // accepted or refused
  int removes = 0;
  const std::map<std::pair<std::string, std::string>, std::string>& secrets() const { return secrets_; }

 private:
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace testkit
