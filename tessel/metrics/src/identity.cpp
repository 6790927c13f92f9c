/*
 * Turns loosely spelled backend, quantisation and model names into the forms the store compares,
 * and gathers the identity that the running binary writes into its records. The name functions
 * keep no state and return either a folded name or an error that carries the caller's own
 * spelling. The identity draws on constants, one environment variable and a process-wide
 * capability text. That text has to be set before the first RunIdentity::get(), because get()
 * builds the identity once and keeps it.
 */
#include "tessel/metrics/identity.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "tessel/core/version.h"
#include "tessel/metrics/set_once.h"

namespace tessel::metrics {
namespace {

constexpr std::string_view kDefaultHardwareTag = "m5_max_128gb";
constexpr std::string_view kBuildProfile = "release";

struct KvLabelAlias {
  std::string_view label;
  std::string_view canonical;
};
constexpr std::array<KvLabelAlias, 4> kKvLabelAliases = {{
    {"f16", "none"},
    {"bf16", "none"},
    {"rotor_v_3", "rotor3"},
    {"rotor_v_4", "rotor4"},
}};

// The cell is a function-local static, so it exists from the first call on, even when that call
// comes from another file's static initialiser.
SetOnce<std::string>& capability_cell() {
  static SetOnce<std::string> cell;
  return cell;
}

template <size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& items) {
  // The range constructor converts each view explicitly; a string_view does not turn into a string
  // implicitly.
  return {items.begin(), items.end()};
}

Error unrecognized(std::string_view input) {
  return Error::identity_model_path("unrecognized model path format: " + std::string(input));
}

// The last component of a path, "." components skipped; none when nothing is left or the
// last one is "..".
std::optional<std::string_view> basename_of(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  // The bound is inclusive so that an empty path, or one ending in a slash, still takes a last
  // turn with an empty component, which is then ignored.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  // Only the last component counts: "/a/../b" gives "b", but "/a/.." names no folder.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

Result<ModelPath> split_folder_path(std::string_view input) {
  std::string_view path = input;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto basename = basename_of(path);
  if (!basename) return common::fail(Error::identity_model_path("cannot extract basename from: " + std::string(input)));
  // Only the first "__" separates, so with a listed namespace ns the folder "ns__m__4bit" gives
  // the model "m__4bit". A folder without "__" belongs to "local".
  const size_t split = basename->find("__");
  if (split == std::string_view::npos) return ModelPath{"local", std::string(*basename)};
  std::string_view model_namespace = basename->substr(0, split);
  for (std::string_view allowed : kModelNamespaces)
    if (allowed == model_namespace) return ModelPath{std::string(model_namespace), std::string(basename->substr(split + 2))};
  return common::fail(
      Error::identity_not_in_whitelist("model_namespace", std::string(model_namespace), to_strings(kModelNamespaces)));
}

}  // namespace

Result<std::string> canonicalize(std::string_view field, std::string_view value,
                                 std::span<const std::string_view> allowed) {
  // Only case is folded, not surrounding whitespace. "Llama.CPP" becomes "llama.cpp" and then
  // "llama_cpp", which must still be in the allowed list to pass.
  std::string folded = common::utf8_to_lower(value);
  if (field == "backend" && (folded == "llamacpp" || folded == "llama.cpp" || folded == "llama-cpp")) folded = "llama_cpp";
  for (std::string_view name : allowed)
    if (name == folded) return folded;
  return common::fail(Error::identity_not_in_whitelist(std::string(field), std::string(value),
                                                       std::vector<std::string>(allowed.begin(), allowed.end())));
}

Result<std::string> canonicalize_kv_quant(std::string_view label) {
  std::string folded = common::utf8_to_lower(common::trim_unicode_whitespace(label));
  // A label that has no alias is returned folded and trimmed, not refused: " BF16 " gives "none",
  // and an unknown "Foo" gives "foo".
  for (const KvLabelAlias& alias : kKvLabelAliases)
    if (alias.label == folded) return std::string(alias.canonical);
  return folded;
}

Result<ModelPath> split_model_path(std::string_view path_or_id) {
  std::string_view input = path_or_id;
  while (!input.empty() && input.back() == '\n') input.remove_suffix(1);
  input = common::trim_unicode_whitespace(input);
  if (input.empty()) return common::fail(unrecognized(input));
  // This test comes first because an absolute path may hold any number of slashes or colons. A
  // leading "~" is not expanded, as only the last component is used.
  if (input.front() == '/' || input.front() == '~') return split_folder_path(input);

  const bool has_colon = input.find(':') != std::string_view::npos;
  const auto slashes = static_cast<size_t>(std::count(input.begin(), input.end(), '/'));
  // "name:8b" is taken here, while "org/name:8b" has a slash and goes on to the "hf" case with its
  // colon kept.
  if (has_colon && slashes == 0) return ModelPath{"ollama", std::string(input)};
  if (slashes == 0) return common::fail(unrecognized(input));
  if (slashes == 1) return ModelPath{"hf", std::string(input)};
  return common::fail(
      Error::identity_model_path("unrecognized model path format (too many slashes): " + std::string(input)));
}

bool set_kernel_capability(std::string text) { return capability_cell().set(std::move(text)); }

std::optional<std::string> kernel_capability() { return capability_cell().get(); }

RunIdentity RunIdentity::build() {
  RunIdentity identity;
  identity.backend = "tessel";
  identity.backend_version = std::string(tessel::kVersion);
  identity.build_profile = std::string(kBuildProfile);
  const char* tag = std::getenv("TESSEL_HARDWARE_TAG");
  // A tag that is not valid UTF-8 gives way to the default, since nlohmann::json throws by default
  // when it has to dump such a string.
  identity.hardware_tag = tag != nullptr && common::is_valid_utf8(tag) ? tag : std::string(kDefaultHardwareTag);
  identity.mlx_nax = kernel_capability().value_or("unknown");
  return identity;
}

const RunIdentity& RunIdentity::get() {
  // Later changes to the environment or to the kernel capability do not show in this object;
  // build() reads them afresh.
  static const RunIdentity identity = build();
  return identity;
}

Result<void> RunIdentity::stamp_json(nlohmann::ordered_json& record) const {
  // Without this check operator[] would turn a null record into an object and throw on an array or
  // a number.
  if (!record.is_object()) return common::fail(Error::invalid_ingest_field("<record>", "expected a JSON object"));
  // Keys already in the record are overwritten; mlx_nax is not among the stamped ones.
  record["backend"] = backend;
  record["backend_version"] = backend_version;
  record["build_profile"] = build_profile;
  record["hardware_tag"] = hardware_tag;
  return {};
}

}  // namespace tessel::metrics
