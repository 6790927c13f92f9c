#pragma once
// A fresh folder under the system temp folder, removed with everything in it when the
// value goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "bramble-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file into a string; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets an environment variable for the lifetime of the value, restoring the old state after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// Changes the process's working directory for the lifetime of the value.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace testkit
