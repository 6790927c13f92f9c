/*
 * Resolves the cache folder, the reference Python and the hub address that real-model tests use,
 * and asks the hub whether it serves a file. Environment variables override the default places
 * below the home folder.
 */
#include "testkit/real_model.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "common/hub_environment.h"

namespace testkit {
namespace {

std::filesystem::path home_cache(const char* variable, const char* default_leaf) {
  // An override is used as it stands, with no subfolder added; an empty one counts as unset.
  if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "bramble" / default_leaf;
}

}  // namespace

std::filesystem::path model_cache_dir() { return home_cache("BRAMBLE_MODEL_CACHE", "hub"); }

std::optional<std::filesystem::path> reference_python() {
  auto python = home_cache("BRAMBLE_REFERENCE_VENV", "reference-venv") / "bin" / "python";
  std::error_code ec;
  if (!std::filesystem::exists(python, ec)) return std::nullopt;
  return python;
}

std::string hub_endpoint() { return common::hub_environment().endpoint; }

bool hub_serves(const std::string& repo, const std::string& file) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  const std::string url = hub_endpoint() + "/" + repo + "/resolve/main/" + file;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Requests the headers only, so a large model file is not downloaded.
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  // Redirects are followed, so the status tested below is that of the final answer.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A transport error or timeout gives the same false as a file the hub does not have.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

}  // namespace testkit
