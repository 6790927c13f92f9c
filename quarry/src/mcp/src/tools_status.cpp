// sync_status, ask, reindex_file and the shared text helpers.

#include <ctime>
#include <string>

#include "common/search_hit.h"
#include "quarry/core/text.h"
#include "quarry/mcp/tools.h"
#include "tool_args.h"
#include "tool_context.h"

namespace quarry::mcp {

std::string format_ms(int64_t ms) {
  // Division truncates towards zero, so -1 ms gives 0 seconds with remainder -1. The step down
  // makes that -1 second, shown as 1969-12-31 23:59 and not as 1970-01-01 00:00. Times are in UTC.
  int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;  // floor, so times before 1970 round down to their minute
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "unknown time";
  // The calendar range of common date libraries; beyond it a "date" means nothing to a reader.
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < -262143 || year > 262142) return "unknown time";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "unknown time";
  return buf;
}

std::string page_note(std::optional<int64_t> start, std::optional<int64_t> end) {
  return common::search_hit_pages(start, end);
}

// A chunk that lacks either page number gets no header at all. No space is put before the text of
// page_note here or in get_chunk, so that text has to bring its own.
std::string format_pages_header(std::optional<int64_t> first, std::optional<int64_t> last) {
  if (!first || !last) return "";
  return "[page" + page_note(first, last) + " ]\n";
}

// Every figure is read before any text is written, so a failing query returns its error and never
// half a report.
Result<std::string> tool_sync_status(ToolContext& ctx, const nlohmann::json&) {
  auto statuses = TRY(ctx.db.status_counts());
  auto last_scan = TRY(ctx.db.last_scan_ms());
  auto chunks = TRY(ctx.db.count("chunks"));
  auto embeddings = TRY(ctx.db.count("embeddings"));
  auto backlog = TRY(ctx.db.index_backlog());
  // At most ten files are listed, which keeps the report short however many have failed.
  auto errors = TRY(ctx.db.error_files(10));
  auto held_back = TRY(ctx.db.held_back_removals());
  auto pending_reasons = TRY(ctx.db.pending_reasons());
  auto text_cut = TRY(ctx.db.text_cut_count());

  std::string out = "Index status\n";
  out += "last scan: " + (last_scan ? format_ms(*last_scan) : std::string("never")) + "\n";
  for (const auto& [status, count] : statuses) out += status + ": " + std::to_string(count) + "\n";
  out += "chunks: " + std::to_string(chunks) + ", embedded: " + std::to_string(embeddings) + "\n";
  // Unset and zero are different: an unset backlog prints no line, while zero prints "none".
  if (backlog)
    out +=
        *backlog > 0 ? "file backlog: " + std::to_string(*backlog) + " to index\n" : "file backlog: none\n";
  for (const auto& [reason, count] : pending_reasons)
    out += "pending because " + reason + ": " + std::to_string(count) + "\n";
  if (text_cut > 0)
    out += "indexed in part: " + std::to_string(text_cut) +
           " file(s) hold more text than a file may give; the rest of their text is not searchable\n";
  if (held_back > 0)
    out += "removals held back: " + std::to_string(held_back) +
           " file(s) the last scan no longer saw are still searchable; if they were really deleted, run `quarry "
           "scan --force-removals`\n";
  if (!errors.empty()) {
    out += "recent errors:\n";
    for (const auto& [rel_path, error] : errors) out += "- " + text::display_name(rel_path) + ": " + error + "\n";
  }
  return out;
}

// The embedder may be null and is handed on as it is; only a failure to get it ends the call. The
// place is taken after every check that can return early, so none of those returns has to give it
// back.
Result<std::string> tool_ask(ToolContext& ctx, const nlohmann::json& args) {
  auto question = arg_required_text(args, "question");
  if (!question) return common::fail(Error("'question' (non-empty string) is required"));
  Embedder* embedder = TRY(ctx.embedder());
  const auto& ask = ctx.server.services().ask;
  if (!ask) return common::fail(Error("research answers are not available in this build of quarry"));
  if (!ctx.server.begin_ask()) {
    return common::fail(Error(std::to_string(ctx.server.services().max_concurrent_asks) +
                              " research questions are already being answered, the most this server answers at "
                              "once; ask again when one has finished, or use search_documents"));
  }
  // Gives the place back on every way out, a thrown exception included. It only ends an ask and
  // never begins one, so it must be created right after begin_ask() has succeeded.
  struct AskPlace {
    McpServer& server;
    ~AskPlace() { server.end_ask(); }
  } place{ctx.server};
  // Used when the call carries no client_gone, so ask always receives something it can call, and
  // this one never tells it to stop.
  static const std::function<bool()> stays = [] { return false; };
  return ask(ctx.db, ctx.config(), embedder, *question, ctx.call.client_gone ? ctx.call.client_gone : stays);
}

Result<std::string> tool_reindex_file(ToolContext& ctx, const nlohmann::json& args) {
  auto rel_path = arg_required_text(args, "rel_path");
  if (!rel_path) return common::fail(Error("'rel_path' (non-empty string) is required"));
  const auto& reindex = ctx.server.services().reindex_path;
  if (!reindex) return common::fail(Error("re-indexing is not available in this build of quarry"));
  // A name that is not UTF-8 was shown with escapes and comes back in that form; it is taken
  // as its bytes unless the index knows the name as written.
  std::string rel = *rel_path;
  const std::string raw = text::name_from_display(rel);
  // The index is consulted only when unescaping changes the name, so an ordinary path costs no
  // read of the file states.
  if (raw != rel) {
    const auto states = TRY(ctx.db.file_states());
    // The raw bytes are used only if the index knows that name and not the written one. A path
    // known in neither form goes on as written, which leaves the decision about a new file to
    // reindex.
    if (!states.contains(rel) && states.contains(raw)) rel = raw;
  }
  return reindex(ctx.db, ctx.config(), rel);
}

}  // namespace quarry::mcp
