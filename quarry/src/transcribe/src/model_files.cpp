#include "quarry/transcribe/model_files.h"

#include <unistd.h>

#include <array>
#include <iostream>

#include "common/log.h"

namespace quarry::transcribe {

namespace {

constexpr const char* kTarget = "quarry::transcribe";

// The names whisper.cpp publishes. A pinned size or digest is checked on top of what the hub
// publishes with the file; a row without one relies on the hub's.
constexpr std::array<ModelRow, 12> kModels = {{
    {"tiny", std::nullopt, std::nullopt},
    {"tiny.en", std::nullopt, std::nullopt},
    {"base", std::nullopt, std::nullopt},
    {"base.en", std::nullopt, std::nullopt},
    {"small", std::nullopt, std::nullopt},
    {"small.en", std::nullopt, std::nullopt},
    {"medium", std::nullopt, std::nullopt},
    {"medium.en", std::nullopt, std::nullopt},
    {"large-v1", std::nullopt, std::nullopt},
    {"large-v2", std::nullopt, std::nullopt},
    {"large-v3", std::nullopt, std::nullopt},
    {"large-v3-turbo", std::nullopt, std::nullopt},
}};

// The name becomes part of a file name and of a URL path, so it stays one plain name.
bool is_plain_model_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string default_model_base_url() {
  return download::hub_environment().endpoint + "/ggerganov/whisper.cpp/resolve/main";
}

const ModelRow* find_model_row(std::string_view name) {
  for (const auto& row : kModels)
    if (row.name == name) return &row;
  return nullptr;
}

std::filesystem::path model_path(const std::filesystem::path& models_dir, std::string_view name) {
  return models_dir / "whisper" / ("ggml-" + std::string(name) + ".bin");
}

Result<void> check_model_name(std::string_view name) {
  if (!is_plain_model_name(name))
    return common::fail(Error("the whisper model name \"" + std::string(name) +
                              "\" is not a plain name (letters, digits, '.', '-' and '_'; for example large-v3-turbo)"));
  return {};
}

std::string manual_placement(const std::filesystem::path& models_dir, std::string_view name,
                             std::string_view base_url) {
  return "save ggml-" + std::string(name) + ".bin (from " + std::string(base_url) + ") as " +
         model_path(models_dir, name).string();
}

Result<std::filesystem::path> ensure_model_file(const std::filesystem::path& models_dir, std::string_view name,
                                                const FetchOptions& options) {
  TRY_VOID(check_model_name(name));
  std::filesystem::path path = model_path(models_dir, name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(Error(path.parent_path().string() + ": " + ec.message()));
  if (std::filesystem::exists(path, ec)) return path;

  std::string base = options.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (options.offline)
    return common::fail(Error(std::string(download::kOfflineRefusal) + "; to put the model in place by hand, " +
                              manual_placement(models_dir, name, base)));
  auto policy = TRY(common::UrlPolicy::for_base(base));
  download::Expected expected;
  if (options.expected) {
    expected = *options.expected;
  } else if (const ModelRow* row = find_model_row(name)) {
    expected.size = row->size;
    if (row->sha256) expected.sha256 = std::string(*row->sha256);
  }
  std::ostream& out = options.progress != nullptr ? *options.progress : std::cerr;
  download::Progress progress(out, options.redraw.value_or(options.progress == nullptr && ::isatty(STDERR_FILENO) == 1));
  common::log(common::LogLevel::Info, kTarget,
              "downloading whisper model " + std::string(name) + " (one time, this is large)…");
  const download::Limits limits{.connect_timeout_seconds = 30,
                                .stall_timeout_seconds = download::hub_environment().read_timeout_seconds.value_or(60),
                                .total_timeout_seconds = 3600};
  std::string url = base + "/ggml-" + std::string(name) + ".bin";
  TRY_VOID(with_context(download::fetch_file(url, path, policy, limits, expected, progress),
                        "could not download the whisper model " + std::string(name) +
                            "; to put it in place by hand, " + manual_placement(models_dir, name, base)));
  common::log(common::LogLevel::Info, kTarget, "whisper model stored at " + path.string());
  return path;
}

}  // namespace quarry::transcribe
