#pragma once
// The model tools run as a user runs them: the real program in a child process with its home in
// a temp folder and logging off, and the events it recorded read back from that home's runs.db.

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace tessel::tool_cli_testing {

namespace fs = std::filesystem;

// A text as one shell word.
inline std::string quoted_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ToolHome {
  testkit::TempDir tmp{"tessel-tools"};
  fs::path home = tmp / "home";
  fs::path work = tmp / "work";

  ToolHome() {
    fs::create_directories(home);
    fs::create_directories(work);
  }

  // `tessel <args…>` in the work folder, with `env` (NAME=value words) before the program.
  testkit::CommandRun run(const std::vector<std::string>& args, const std::string& env = "") const {
    std::string line = "cd " + quoted_word(work.string()) +
                       " && env -u TESSEL_PROMPTS_DIR -u TESSEL_HARDWARE_TAG TESSEL_LOG=off NO_COLOR=1 TESSEL_HOME=" +
                       quoted_word(home.string()) + " " + env + " " + TESSEL_BINARY;
    for (const auto& arg : args) line += " " + quoted_word(arg);
    return testkit::run_command(line);
  }

  fs::path db() const { return home / "metrics" / "runs.db"; }

  // "stage|op|value_unit|notes|value|quant_mode" per event row, in writing order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    auto conn = common::sqlite::Connection::open(db().native(), SQLITE_OPEN_READONLY);
    if (!conn.ok()) return out;
    auto stmt = conn->prepare("SELECT stage, op, value_unit, notes, value, quant_mode FROM events ORDER BY id");
    if (!stmt.ok()) return out;
    while (stmt->step().value()) {
      std::string row;
      for (int col = 0; col < 6; ++col) {
        std::string cell = stmt->is_null(col) ? "NULL" : stmt->text(col);
        if (col == 4) cell = std::to_string(static_cast<long long>(stmt->real(col)));
        row += (col ? "|" : "") + cell;
      }
      out.push_back(row);
    }
    return out;
  }
};

}  // namespace tessel::tool_cli_testing
