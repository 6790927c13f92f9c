// The prompt registry actions of `metrics` (list, get, add, sync), the prompt resolution of
// the cell queries, and `migrate`, the import of older benchmark results.

#include <variant>

#include "common/json_write.h"
#include "common/utf8.h"
#include "metrics_shared.h"
#include "tessel/cli/commands/metrics.h"
#include "tessel/core/version.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/migrate/legacy.h"
#include "tessel/metrics/prompts.h"

namespace tessel::commands::metrics_cmd {
namespace {

// Left-aligned in a field of `width` characters (code points); a longer text stays whole.
std::string padded(std::string_view text, size_t width) {
  size_t chars = 0;
  // Each step jumps over a whole character by the length its first byte announces, so a two-byte
  // letter counts once. With width 6 such a letter gets five spaces. A character cut short at the
  // end can only push the position past the size, which ends the loop.
  for (size_t at = 0; at < text.size(); ++chars)
    at += common::utf8_lead_length(static_cast<unsigned char>(text[at]));
  std::string out(text);
  // Both numbers are unsigned, so without this test a longer text would make the difference wrap
  // to a huge count.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The header and the rows both go through here, which keeps their columns aligned. The first four
// fields and their gaps take 58 columns; the last field is not padded, so it leaves no trailing
// spaces.
std::string prompt_line(std::string_view id, std::string_view name, std::string_view sha,
                        std::string_view tokens, std::string_view seen) {
  return padded(id, 6) + "  " + padded(name, 20) + "  " + padded(sha, 10) + "  " + padded(tokens, 14) + "  " +
         std::string(seen) + "\n";
}

CommandResult<metrics::PromptRow> latest_by_name(metrics::Connection& conn, const std::string& name) {
  auto row = metrics::PromptStore(conn).find_latest_by_name(name);
  if (!row.ok()) return common::fail(store_error(row.error()));
  // A name without a row is an error here, not an empty result, so callers can use the row without
  // testing it.
  if (!row.value()) return common::fail(CommandError("no prompt found with name '" + name + "'"));
  return std::move(*row.value());
}

CommandResult<int> prompts_list(metrics::Connection& conn) {
  auto rows = metrics::PromptStore(conn).list();
  if (!rows.ok()) return common::fail(store_error(rows.error()));
  // An empty registry is a success: scripts see status 0 and one line in place of the table.
  if (rows->empty()) {
    print_out("(no prompts registered)\n");
    return 0;
  }
  std::string text = prompt_line("id", "name", "sha256[:8]", "tokens_approx", "first_seen_utc");
  text += std::string(80, '-') + "\n";
  for (const metrics::PromptRow& row : rows.value()) {
    // A hash shorter than eight characters is shown whole, as substr stops at the end. A missing
    // token count shows as a dash, which keeps it apart from a count of 0.
    text += prompt_line(std::to_string(row.id), row.name, std::string_view(row.sha256).substr(0, 8),
                        row.tokens_approx ? std::to_string(*row.tokens_approx) : "-", row.first_seen_utc);
  }
  print_out(text);
  return 0;
}

}  // namespace

CommandResult<int64_t> resolve_prompt_id(metrics::Connection& conn, const std::optional<int64_t>& prompt_id,
                                         const std::optional<std::string>& prompt_name) {
  // An id wins over a name and is passed on without a lookup, so an id that matches no prompt is
  // not noticed here.
  if (prompt_id) return *prompt_id;
  if (!prompt_name) return common::fail(CommandError("either --prompt-id or --prompt-name is required"));
  const metrics::PromptRow row = TRY(latest_by_name(conn, *prompt_name));
  return row.id;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Prompts& prompts) {
  using namespace cli::metrics_action;
  return std::visit(
      [&](const auto& action) -> CommandResult<int> {
        using A = std::decay_t<decltype(action)>;
        // The branches must be constexpr: the lambda is compiled once for each action type, and a
        // branch may use members that the other types do not have.
        if constexpr (std::is_same_v<A, PromptsAdd>) {
          // The file is read before the database is opened, so a bad file leaves no trace.
          auto parsed = metrics::parse_prompt_file(action.file);
          if (!parsed.ok())
            return common::fail(
                CommandError("parse prompt file " + action.file.string() + ": " + parsed.error().message()));
          metrics::PromptFile file = std::move(parsed).value();
          // Options replace what the file says; without them the name and notes parsed from the
          // file stay.
          if (action.name) file.name = *action.name;
          if (action.notes) file.notes = *action.notes;
          metrics::Connection conn = TRY(open_db(db));
          // The notes are passed as a view into file.notes, so the parsed file has to stay alive
          // and unchanged until the call returns.
          auto id = metrics::PromptStore(conn).get_or_insert(
              file.name, file.body, file.tokens_approx,
              file.notes ? std::optional<std::string_view>(*file.notes) : std::nullopt);
          if (!id.ok()) return common::fail(store_error(id.error()));
          print_out("prompt id=" + std::to_string(id.value()) + " name='" + file.name + "' registered\n");
          return 0;
        } else {
          metrics::Connection conn = TRY(open_db(db));
          if constexpr (std::is_same_v<A, PromptsList>) {
            return prompts_list(conn);
          } else if constexpr (std::is_same_v<A, PromptsGet>) {
            // When several prompts share the name, the one that find_latest_by_name picks is
            // shown. Only its body is printed, as JSON, so the output can be piped on.
            const metrics::PromptRow row = TRY(latest_by_name(conn, action.name));
            print_out(common::json::dump(row.body, 2) + "\n");
            return 0;
          } else {
            // Stops the build when a new prompt action is added, which would otherwise fall into
            // the sync branch unnoticed.
            static_assert(std::is_same_v<A, PromptsSync>);
            metrics::PromptStore store(conn);
            // The folder follows TESSEL_REPO_ROOT or else the current folder: started in /work
            // without the variable, sync reads /work/prompts.
            auto counts = metrics::sync_dir(store, repo_root() / "prompts");
            if (!counts.ok()) return common::fail(store_error(counts.error()));
            print_out("sync: inserted=" + std::to_string(counts->inserted) +
                      ", total=" + std::to_string(counts->total) + "\n");
            return 0;
          }
        }
      },
      prompts.action);
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Migrate& migrate) {
  metrics::MigrateOptions options;
  options.tessel_glob = migrate.tessel_glob;
  options.tgb_csv = migrate.tgb_csv;
  options.records_md = migrate.records_md;
  options.hardware_tag = migrate.hardware_tag;
  // The same folder that the sync action reads, found by the same rule.
  options.prompts_dir = repo_root() / "prompts";
  // Stores the program version with the tag, so imported rows can be told apart by the build that
  // brought them in.
  options.inserted_by = "migrate@" + std::string(kVersion);

  metrics::Connection conn = TRY(open_db(db));
  // Migrations run before the import so that it writes to current tables. These are the same two
  // steps init takes, so a new database needs no separate init first.
  if (auto applied = metrics::run_pending(conn); !applied.ok())
    return common::fail(store_error("run_pending migrations", applied.error()));
  auto report = metrics::migrate_all(conn, options);
  if (!report.ok()) return common::fail(store_error(report.error()));
  print_out(report->to_json_line() + "\n");
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
