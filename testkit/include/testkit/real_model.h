#pragma once
// Where the real-model checks find published weights and the reference implementations that
// judge them. Weights are downloaded once by hub name into a cache outside the source tree;
// the references live in the virtual environment ./x setup builds.

#include <filesystem>
#include <optional>

namespace testkit {

// $BRAMBLE_MODEL_CACHE, else ~/.cache/bramble/hub: one folder per model, <org>/<name>.
std::filesystem::path model_cache_dir();

// The reference environment's python ($BRAMBLE_REFERENCE_VENV, else
// ~/.cache/bramble/reference-venv), or nothing when ./x setup could not build it.
std::optional<std::filesystem::path> reference_python();

}  // namespace testkit
