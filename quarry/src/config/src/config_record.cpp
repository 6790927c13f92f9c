// Settings quarry records by itself go into the user's config.toml as one new line each: the
// rest of the file (comments, order, spacing) stays as the user wrote it.

#include <sys/stat.h>

#include <toml++/toml.h>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "common/toml_string.h"
#include "quarry/config/config.h"

namespace quarry::config {
namespace {

// The text with `line` directly under the section's header, or the section appended.
std::string with_line_in_section(std::string_view text, std::string_view section, const std::string& line) {
  // Walks the text line by line. A last line without a newline ends at the text's size, and the
  // step to end + 1 then finishes the loop.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (common::is_toml_table_header(text.substr(start, end - start), section)) {
      // The text up to the header's end and the text after it are copied unchanged around the new
      // line.
      std::string out(text.substr(0, end));
      out += "\n" + line;
      if (end < text.size()) out += text.substr(end);
      else out += "\n";
      return out;
    }
    start = end + 1;
  }
  std::string out(text);
  // A missing final newline is added first, so the header cannot join the last line. A blank line
  // then separates the section, except in an empty file.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(section) + "]\n" + line + "\n";
}

}  // namespace

Result<std::string> record_embedding_model(const std::filesystem::path& file, std::string_view model) {
  const auto failure = [&](std::string why) {
    return common::fail(Error(std::move(why)).context("could not record the embedding model in " + file.string()));
  };
  struct stat st{};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  std::string text;
  if (exists) {
    auto read = common::read_whole_file(file);
    if (!read.ok()) return failure(read.error().message());
    text = std::move(read).value();
  }
  try {
    const toml::table current = toml::parse(text);
    // A model that is already named wins, even an empty string, and nothing is written.
    if (auto named = current.at_path("embeddings.model").value<std::string>()) return *named;
    if (current.at_path("embeddings.model")) return failure("[embeddings] model is not a string");
  } catch (const toml::parse_error& error) {
    return failure("the file is not valid TOML (" + std::string(error.description()) + ")");
  }
  const std::string updated = with_line_in_section(text, "embeddings", "model = " + common::toml_basic_string(model));
  // Checks the edited text before it replaces the file. With `embeddings = { provider = "x" }` no
  // header is found, and the appended [embeddings] would define the table twice, so the file is
  // left untouched.
  try {
    (void)toml::parse(updated);
  } catch (const toml::parse_error& error) {
    return failure("the change would not leave valid TOML (" + std::string(error.description()) + ")");
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  common::AtomicWriteOptions options;
  // An existing file keeps its permission bits; st is only meaningful when stat succeeded.
  options.mode = exists ? (st.st_mode & 07777) : 0600;
  auto written = common::write_file_atomic(file, updated, options);
  if (!written.ok()) return failure(written.error().text(file));
  return std::string(model);
}

}  // namespace quarry::config
