// `metrics query` (one read-only SELECT, printed as tab-separated lines) and `metrics open`
// (the sqlite3 shell on the database).

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/float_format.h"
#include "common/utf8.h"
#include "metrics_shared.h"

// POSIX leaves this variable for the program to declare; `metrics open` passes it on so that the
// shell starts with this process's environment.
extern char** environ;

namespace tessel::commands::metrics_cmd {
namespace {

// The first blank-separated word, upper-cased.
std::string first_word_upper(std::string_view sql) {
  // Blanks are skipped, then bytes are taken up to the next blank: "\n select 1" gives "SELECT",
  // and a text of blanks gives an empty word. The casts to unsigned char matter because isspace
  // and toupper are undefined for a negative char.
  size_t at = 0;
  while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
  std::string word;
  while (at < sql.size() && !std::isspace(static_cast<unsigned char>(sql[at])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
  return word;
}

// Only reads: writes, attached files and loadable extensions are refused by SQLite itself,
// whatever the statement manages to say after its SELECT.
common::sqlite::SqlResult<void> make_read_only(metrics::Connection& conn) {
  // Zero turns off both the C call and the SQL function load_extension(); the null pointer says
  // the resulting state is not wanted back.
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
    return common::fail(conn.error());
  return conn.exec("PRAGMA query_only = ON");
}

// A prepared statement and its handle, which the column calls need.
struct Prepared {
  common::sqlite::Statement owner;
  // Not owned: usable only as long as `owner` holds the statement.
  sqlite3_stmt* raw = nullptr;
};

// Prepares the first statement and refuses a text that holds anything but blanks and
// comments after it: SQLite would run the first statement alone and drop the rest unseen.
common::sqlite::SqlResult<Prepared> prepare_single(metrics::Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return common::fail(conn.error());
  Prepared prepared{common::sqlite::Statement(raw), raw};
  // SQLite reports success with a null statement when the text is only blanks or comments, so the
  // return code alone does not catch this.
  if (raw == nullptr) return common::fail(common::sqlite::Error{SQLITE_MISUSE, "no statement in the text"});
  // `tail` points into `sql`, just past the first statement: for "SELECT 1; SELECT 2" the rest is
  // " SELECT 2". The rest is compiled but never stepped. Blanks or a comment compile to a null
  // statement and pass; a second statement or a syntax error is refused.
  const std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  sqlite3_stmt* next = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn.handle(), rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  sqlite3_finalize(next);
  if (rc != SQLITE_OK || next != nullptr)
    return common::fail(common::sqlite::Error{
        SQLITE_MISUSE, "the text holds more than one statement; only a single SELECT is run"});
  return prepared;
}

// The type is asked before any value is fetched, because SQLite leaves it undefined after a
// conversion. NULL and empty text both give an empty cell, and a blob gives only its length: 16
// bytes print as <blob:16>.
CommandResult<std::string> column_text(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL:
      return std::string();
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return common::format_f64_plain(sqlite3_column_double(stmt, col));
    case SQLITE_BLOB:
      return "<blob:" + std::to_string(sqlite3_column_bytes(stmt, col)) + ">";
    default: {
      // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      std::string text(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
      if (!common::is_valid_utf8(text))
        return common::fail(
            CommandError::caused("get column", "column " + std::to_string(col) + " is not valid UTF-8"));
      return text;
    }
  }
}

// The first file named sqlite3 in a PATH folder; an empty entry is the working folder.
std::optional<fs::path> find_sqlite3(std::string_view path_variable) {
  // "/usr/bin::/opt" tries /usr/bin, the working folder and /opt in that order; a trailing colon
  // also yields an empty last entry.
  size_t at = 0;
  for (;;) {
    const size_t colon = path_variable.find(':', at);
    const std::string_view entry =
        path_variable.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / "sqlite3";
    std::error_code ec;
    // With the error code, a folder that cannot be looked at counts as no match instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    at = colon + 1;
  }
}

}  // namespace

// The first word is checked before the database is opened, and the connection is made read-only
// before the text is compiled.
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Query& query) {
  const std::string word = first_word_upper(query.sql);
  if (word != "SELECT")
    return common::fail(CommandError("only SELECT statements are allowed (got '" + word +
                                     "'); use 'tessel metrics open' for interactive access"));
  metrics::Connection conn = TRY(open_db(db));
  if (auto guarded = make_read_only(conn); !guarded.ok())
    return common::fail(CommandError::caused("open DB read-only at " + db.string(), guarded.error().message));
  auto prepared = prepare_single(conn, query.sql);
  if (!prepared.ok()) return common::fail(CommandError::caused("prepare SQL", prepared.error().message));
  common::sqlite::Statement& stmt = prepared->owner;
  sqlite3_stmt* raw = prepared->raw;

  // The column names are known without stepping, so a query with no rows still prints its header.
  const int columns = sqlite3_column_count(raw);
  std::string header;
  for (int col = 0; col < columns; ++col) {
    const char* name = sqlite3_column_name(raw, col);
    header += (col ? "\t" : "") + std::string(name == nullptr ? "" : name);
  }
  print_out(header + "\n");

  // SQLite would take unbound parameters as NULL and run anyway, giving an answer to another
  // question.
  if (const int parameters = sqlite3_bind_parameter_count(raw); parameters > 0)
    return common::fail(CommandError::caused(
        "execute query",
        "the statement has " + std::to_string(parameters) + " parameter(s) and no values are bound"));
  for (;;) {
    auto row = stmt.step();
    if (!row.ok()) return common::fail(CommandError::caused("fetch row", row.error().message));
    if (!row.value()) break;
    std::string line;
    for (int col = 0; col < columns; ++col) line += (col ? "\t" : "") + TRY(column_text(raw, col));
    print_out(line + "\n");
  }
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Open& open) {
  const std::string not_found = "'sqlite3' not found on PATH; install it with 'apt-get install sqlite3'";
  const char* path_variable = std::getenv("PATH");
  if (path_variable == nullptr) return common::fail(CommandError(not_found));
  const auto program = find_sqlite3(path_variable);
  if (!program) return common::fail(CommandError(not_found));

  std::vector<std::string> args = {program->string()};
  if (open.readonly) args.push_back("-readonly");
  args.push_back(db.string());
  // The pointers borrow from the strings in `args`, so they are taken only once that vector is
  // complete: a later push_back could move the strings.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno. With no file
  // actions the shell shares this process's terminal streams.
  if (const int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return common::fail(CommandError::caused("launch sqlite3", std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::fail(CommandError::caused("launch sqlite3", std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  // The shell's own status is passed on, so an exit with 2 ends this command with 2; a shell ended
  // by a signal gives 1.
  return common::fail(exit_status(WIFEXITED(status) ? WEXITSTATUS(status) : 1));
}

}  // namespace tessel::commands::metrics_cmd
