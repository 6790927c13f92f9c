#pragma once
// A migrated database beside a folder of older benchmark files, with the import's options
// pointing into that folder, and reads of what the import stored.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "tessel/metrics/migrate/legacy.h"

namespace tessel::metrics::testing {

inline constexpr std::string_view kPromptFile =
    R"({"name":"longctx_4k","messages":[{"role":"user","content":"a long context"}],"tokens_approx":4096})";

struct LegacyImportFixture {
  TempDb db;
  testkit::TempDir files{"legacy-files"};
  MigrateOptions options;

  LegacyImportFixture() {
    files.write("prompts/longctx_4k.json", kPromptFile);
    options.hardware_tag = "rig";
    options.prompts_dir = files / "prompts";
    options.inserted_by = "migrate@0.3.0";
  }

  PromptByBody prompt() { return read_default_prompt(options.prompts_dir).value(); }

  int64_t observations(const std::string& where = "1") { return db.scalar("SELECT COUNT(*) FROM observations WHERE " + where); }

  // The first value of a column over the observations that match, or none for NULL or no row.
  std::optional<std::string> stored(const std::string& column, const std::string& where) {
    auto stmt = std::move(db.conn.prepare("SELECT " + column + " FROM observations WHERE " + where + " ORDER BY id").value());
    if (!stmt.step().value()) return std::nullopt;
    return stmt.optional_text(0);
  }

  // Column values of the first observation that matches; none stands for NULL.
  using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;
  void expect_stored(const std::string& where, const Expected& columns) {
    for (const auto& [column, value] : columns) EXPECT_EQ(stored(column, where), value) << column << " where " << where;
  }
};

}  // namespace tessel::metrics::testing
