#pragma once
// tessel's home folder and the fixed layout below it. The home is found once per process:
// TESSEL_HOME when it is absolute; else ".tessel" beside the nearest source-checkout marker
// from the working directory up; else $HOME/.tessel; else the relative ".tessel".
// Creating operations make their folders on every call and ignore failures: the caller
// meets the failure when it opens a file there.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessel::paths {

// Marks the root of a source checkout, so a developer's runs keep their state in it.
inline constexpr std::string_view kCheckoutMarker = ".tessel-checkout";

std::filesystem::path home();
std::filesystem::path logs_dir();           // H/logs (created)
std::filesystem::path metrics_dir();        // H/metrics (created)
std::filesystem::path metrics_db_path();    // H/metrics/runs.db (folder created, not the file)
std::filesystem::path ingest_buffer_dir();  // H/metrics/buffer/pending (created)
std::filesystem::path cache_dir();          // H/cache (created)
// H/cache/kv/NS (created). NS is the namespace itself when it is one plain path component;
// otherwise "%", "/" and NUL are written as %25, %2F and %00, and the names "", "." and ".."
// as "%", "%2E" and "%2E%2E", so that no namespace (a model id such as org/model, say)
// reaches outside its own folder or shares another's.
std::filesystem::path kv_cache_dir(std::string_view cache_namespace);
std::string namespace_folder_name(std::string_view cache_namespace);
std::filesystem::path profiles_path();      // H/profiles.toml (nothing created)
std::filesystem::path projects_toml_path(); // H/projects.toml (nothing created)

// Creates the folder (0700) when it is missing, and takes group and other access away from an
// existing one the user owns: the home holds logs, metrics and cached prompts. Failures are
// ignored.
void restrict_access(const std::filesystem::path& folder);

// The resolution itself, without the process-wide slot; home() runs it once.
std::filesystem::path resolve_home();

}  // namespace tessel::paths
