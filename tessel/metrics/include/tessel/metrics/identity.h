#pragma once
// Run identity: the canonical forms of the identity texts of a measurement cell (backend,
// quantization labels, model namespace and name) and tessel's own identity as a backend.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessel/metrics/error.h"

namespace tessel::metrics {

// Namespaces a model folder name may carry before its "__", in the order error texts list them.
inline constexpr std::array<std::string_view, 8> kModelNamespaces = {
    "mlx-community", "z-lab", "prism-ml", "paramind", "paro-team", "ollama", "hf", "local"};

// Lower-cases the value (full Unicode mapping, nothing trimmed), maps the llama.cpp spellings
// to "llama_cpp" when the field is "backend", and returns it when `allowed` holds it;
// otherwise IdentityNotInWhitelist with the value as passed in.
Result<std::string> canonicalize(std::string_view field, std::string_view value,
                                 std::span<const std::string_view> allowed);

// Trims and lower-cases a KV-cache label; the 16-bit labels f16 and bf16 read "none" and the
// rotor value-cache labels rotor_v_3 and rotor_v_4 read rotor3 and rotor4. Every other label,
// "none" included, passes through: it never fails.
Result<std::string> canonicalize_kv_quant(std::string_view label);

struct ModelPath {
  std::string model_namespace;
  std::string model;
};

// A folder path (starting with "/" or "~") gives its last component, split at the first
// "__" into a whitelisted namespace and the model, or ("local", component) without one.
// An id gives ("ollama", id) for name:tag and ("hf", id) for owner/name.
Result<ModelPath> split_model_path(std::string_view path_or_id);

// The process-wide kernel-capability text ("present", "absent" or "unknown") that start-up
// fills once before it dispatches a subcommand; the first filling wins.
bool set_kernel_capability(std::string text);
std::optional<std::string> kernel_capability();

struct RunIdentity {
  std::string backend;          // "tessel"
  std::string backend_version;  // the program's version
  std::string build_profile;    // "release"
  std::string hardware_tag;     // TESSEL_HARDWARE_TAG, else "m5_max_128gb"
  std::string mlx_nax;          // the kernel-capability text, else "unknown"

  // The process's identity, built once on first use; later changes of the environment or
  // of the capability text are not seen.
  static const RunIdentity& get();
  // An identity built from the environment and the capability text as they are now.
  static RunIdentity build();

  // Sets backend, backend_version, build_profile and hardware_tag of a JSON object record:
  // present keys keep their position, missing ones are appended. A value that is not an
  // object fails with InvalidIngestField and is left unchanged.
  Result<void> stamp_json(nlohmann::ordered_json& record) const;
};

}  // namespace tessel::metrics
