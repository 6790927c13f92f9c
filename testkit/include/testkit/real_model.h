#pragma once
// Where the real-model checks find published weights and the reference implementations that
// judge them. Weights are downloaded once by hub name into a cache outside the source tree;
// the references live in the virtual environment ./x setup builds.

#include <filesystem>
#include <optional>
#include <string>

namespace testkit {

// $BRAMBLE_MODEL_CACHE, else ~/.cache/bramble/hub: one folder per model, <org>/<name>.
std::filesystem::path model_cache_dir();

// The reference environment's python ($BRAMBLE_REFERENCE_VENV, else
// ~/.cache/bramble/reference-venv), or nothing when ./x setup could not build it.
std::optional<std::filesystem::path> reference_python();

// The hub's address: $HF_ENDPOINT without trailing '/', else https://huggingface.co.
std::string hub_endpoint();

// True when the hub answers a request for `file` of the repository `repo` (an "org/name") with
// success now; a real-model check that gets false skips (fails in CI) with one line saying so.
bool hub_serves(const std::string& repo, const std::string& file);

}  // namespace testkit
