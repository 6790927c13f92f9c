/*
 * Locates client libraries in a cache below the home folder and says in a message what keeps a
 * check from using them. Node is tested before the package, and nullopt means both were found.
 */
#include "testkit/official_clients.h"

#include <cstdlib>
#include <system_error>

#include "testkit/run_command.h"

namespace testkit {

std::filesystem::path client_library_folder(std::string_view folder) {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "bramble" / folder;
}

std::optional<std::string> missing_for_official_client(const std::filesystem::path& folder, std::string_view package) {
  if (run_command("command -v node >/dev/null 2>&1").status != 0)
    return "node not found on the PATH; the official client checks run under it (./x setup installs it)";
  std::error_code ec;
  // With the error_code overload a failed lookup reads as not installed instead of throwing.
  if (!std::filesystem::exists(folder / "node_modules" / package, ec))
    return "the official client library " + std::string(package) + " is not installed in " + folder.string() +
           "; run ./x setup";
  return std::nullopt;
}

}  // namespace testkit
