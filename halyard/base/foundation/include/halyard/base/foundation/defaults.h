#pragma once
// The user-defaults store: small named values that outlive the process (place sharing,
// onboarding progress, the paired phone, the library's view mode). Values are text, booleans,
// integers or raw bytes; a read of a key that is absent, or that holds something that does not
// read as the asked type, gives nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace halyard {

// The keys the app stores.
namespace defaults_keys {
inline constexpr std::string_view placeSharing = "place.sharing";
inline constexpr std::string_view placeHomeArea = "place.homeArea";
inline constexpr std::string_view placeDetail = "place.detail";
inline constexpr std::string_view libraryViewMode = "libraryBrowserViewMode";
inline constexpr std::string_view pairedDevice = "homestead.pairedDevice";  // bytes (JSON)
inline constexpr std::string_view hasEverPaired = "homestead.hasEverPaired";
inline constexpr std::string_view onboardingCompletedVersion = "onboarding.completedVersion";
inline constexpr std::string_view onboardingFarthestStep = "onboarding.farthestStep";
// The global shortcut ("Alt+Space" when absent; "off" for none), read at launch.
inline constexpr std::string_view quickAccessHotKey = "quickAccess.hotKey";
// The repositories offered, in order, when the hub refuses the catalogue's model: names
// separated by commas (absent: ModelManager::kDefaultFallbackRepos), read at launch.
inline constexpr std::string_view modelFallbackRepos = "model.fallbackRepositories";
}  // namespace defaults_keys

class Defaults {
 public:
  virtual ~Defaults() = default;

  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  virtual std::optional<int64_t> integer(std::string_view key) const = 0;
  // Raw bytes, kept exactly (they need not be text).
  virtual std::optional<std::string> bytes(std::string_view key) const = 0;

  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
  virtual void setInteger(std::string_view key, int64_t value) = 0;
  virtual void setBytes(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;
};

// Defaults kept by QSettings in an INI file (AppPaths::defaultsFile for the app). Every write
// reaches the file before the call returns. Each instance keeps its own copy of the file's
// values, so the app makes one and hands it to every part that keeps defaults.
class SettingsDefaults final : public Defaults {
 public:
  explicit SettingsDefaults(const std::filesystem::path& file);
  ~SettingsDefaults() override;

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  std::optional<int64_t> integer(std::string_view key) const override;
  std::optional<std::string> bytes(std::string_view key) const override;
  void setString(std::string_view key, std::string_view value) override;
  void setBoolean(std::string_view key, bool value) override;
  void setInteger(std::string_view key, int64_t value) override;
  void setBytes(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace halyard
