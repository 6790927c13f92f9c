#pragma once
// The official client libraries (OpenAI, Anthropic, MCP) that some tests drive our servers with:
// node scripts beside those tests, run against libraries `./x setup` installs with npm into
// ~/.cache/bramble/<folder>. Such a check calls TESTKIT_SKIP_OR_FAIL with what is missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// ~/.cache/bramble/<folder>, where `./x setup` installs one client library ("openai-sdk").
std::filesystem::path client_library_folder(std::string_view folder);

// What a check with the client library `package` (installed under folder/node_modules) cannot
// run without: node on the PATH, then the library. Nothing when both are there.
std::optional<std::string> missing_for_official_client(const std::filesystem::path& folder, std::string_view package);

// The exit status of a client script that found its library or tokenizer files missing; it
// says what on its output.
inline constexpr int kClientCheckMissingPiece = 77;

}  // namespace testkit
