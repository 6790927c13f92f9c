/*
 * Runs the question as a loop in which each model reply picks one action: search, read a document,
 * or answer. The results of an action are appended to the scratchpad, which is sent in full with
 * the next request and is the only memory between steps. One deadline and one cancel check span
 * the loop and reach into running requests through the client's interrupt. Errors from searching
 * and from reading facts or chunks end the question, while an unknown document id is only noted
 * for the model.
 */
#include "quarry/research/research.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "quarry/core/text.h"
#include "quarry/retrieve/hybrid.h"

namespace quarry::research {
namespace {

constexpr std::string_view kSystem =
    "You research questions against a personal document index (homestead paperwork: closings, taxes, insurance, "
    "receipts). Search with short keyword-style queries, read the most promising documents, and answer with "
    "concrete figures and dates, naming the source file paths. If the index cannot answer, say exactly what is "
    "missing. Never invent values.";

// All four members are required, so the ones an action does not use are sent as null;
// string_member and id_member turn those into none.
const nlohmann::json& action_schema() {
  static const nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"search", "get_document", "answer"}}}},
        {"query", {{"type", {"string", "null"}}}},
        {"document_id", {{"type", {"integer", "null"}}}},
        {"answer", {{"type", {"string", "null"}}}}}},
      {"required", {"action", "query", "document_id", "answer"}},
      {"additionalProperties", false},
  };
  return schema;
}

// The member when it is a string.
std::optional<std::string> string_member(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member when it is an integer that fits a signed 64-bit value.
std::optional<int64_t> id_member(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808,
  // one past the signed maximum, gives none here instead of wrapping to a negative id.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

Result<void> search(IndexDb& db, const Config& config, Embedder* embedder, const std::string& query,
                    std::string& scratchpad) {
  std::optional<QueryVector> vector;
  // Without an embedder the vector stays empty; a failed embedding ends the question rather than
  // falling back to keywords.
  if (embedder != nullptr) vector = QueryVector{TRY(embedder->embed_query(query)), embedder->id()};
  RetrievalConfig retrieval = config.retrieval;
  retrieval.result_limit = kSearchResults;
  const auto hits = TRY(hybrid_search(db, query, vector, retrieval));
  scratchpad += "\n[searched: \"" + query + "\"]\n";
  if (hits.empty()) scratchpad += "no results\n";
  for (const auto& hit : hits) {
    std::string snippet = hit.snippet;
    // Keeps each hit on one line of the list.
    std::replace(snippet.begin(), snippet.end(), '\n', ' ');
    scratchpad += "- doc " + std::to_string(hit.document_id) + " (" + hit.rel_path + "): " + snippet + "\n";
  }
  return {};
}

Result<void> read_document(IndexDb& db, std::optional<int64_t> id, std::string& scratchpad) {
  std::optional<DocumentInfo> doc;
  if (id) {
    auto found = db.document_by_id(*id);
    // A failed lookup is handled like a missing document: the note below lets the model choose
    // another id in its next step.
    if (found.ok()) doc = std::move(*found);
  }
  if (!doc) {
    scratchpad += "\n[no document with id " + (id ? std::to_string(*id) : std::string("None")) + "]\n";
    return {};
  }
  // Summary and facts go ahead of the body and do not count towards its 12,000 characters.
  std::string notes;
  if (doc->summary) notes += "summary: " + *doc->summary + "\n";
  for (const auto& fact : TRY(db.facts_for_document(doc->id)))
    notes += "fact: " + fact.key + " = " + fact.value + " [" + fact.kind + "]\n";
  std::string body;
  bool first = true;
  for (const auto& chunk : TRY(db.document_chunks(doc->id))) {
    if (chunk.is_summary) continue;
    if (!first) body += "\n";
    body += chunk.text;
    first = false;
    if (body.size() > 4 * kDocumentTextChars) break;  // already past the cut in any encoding
  }
  scratchpad += "\n[read doc " + std::to_string(doc->id) + " (" + doc->rel_path + ")]\n" + notes +
                std::string(text::prefix_chars(body, kDocumentTextChars)) + "\n";
  return {};
}

// Keeps the newest 60,000 characters and puts the question back in front, since the cut removes
// the start of the text. The heading comes on top of the limit, so a trimmed scratchpad is
// slightly over it and is trimmed again after the next step. The right-hand side is built in full
// before the assignment replaces the text it reads.
void trim_scratchpad(std::string_view question, std::string& scratchpad) {
  if (text::char_count(scratchpad) <= kScratchpadChars) return;
  scratchpad = "Question: " + std::string(question) + "\n…(earlier findings trimmed)…\n" +
               std::string(text::suffix_chars(scratchpad, kScratchpadChars));
}

}  // namespace

std::string ask_timed_out_message(std::chrono::milliseconds total, std::string_view base_url) {
  const auto ms = total.count();
  // 300000 ms reads "300 s", while 1500 ms stays "1500 ms" because whole seconds would lose the
  // half.
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "no answer within " + limit + " from the language model at " +
         std::string(base_url) +
         " — the server may be stalled or too slow for research answers; try search_documents directly";
}

Result<std::string> ask(IndexDb& db, const Config& config, Embedder* embedder, std::string_view question,
                        const AskLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limits.total;
  const auto cancelled = [&] { return limits.cancelled && limits.cancelled(); };
  LlmLimits llm = limits.llm;
  llm.total = std::min(llm.total, limits.total);
  // Holds references to locals of this call, so the client must not outlive it.
  llm.interrupted = [&] { return cancelled() || Clock::now() >= deadline; };
  const LlmClient client = TRY(LlmClient::from_config(config, llm));
  // An interrupted request is reported as the reason it was interrupted.
  const auto ended_early = [&](Error error) -> Error {
    // Cancellation is tested first, so it is the reason given when the deadline has passed as
    // well.
    if (cancelled()) return Error(std::string(kAskCancelled));
    if (Clock::now() >= deadline) return Error(ask_timed_out_message(limits.total, client.base_url()));
    return error;
  };
  if (auto reached = client.reach(); !reached.ok()) {
    if (cancelled() || Clock::now() >= deadline) return common::fail(ended_early(std::move(reached).error()));
    return common::fail(
        std::move(reached).error().context("the language model at " + client.base_url() + " does not answer"));
  }
  std::string scratchpad = "Question: " + std::string(question) + "\n";
  // A configured 0 still gives one step, which is then also the final one.
  const uint32_t steps = std::max<uint32_t>(config.research.max_iterations, 1);
  for (uint32_t step = 1; step <= steps; ++step) {
    if (cancelled()) return common::fail(Error(std::string(kAskCancelled)));
    // Also catches time spent in index searches and reads, which the client's interrupt does not
    // cover.
    if (Clock::now() >= deadline) return common::fail(Error(ask_timed_out_message(limits.total, client.base_url())));
    // The directive is only text: a search chosen in the final step still runs, and the loop then
    // ends with the error below.
    const std::string_view directive =
        step == steps ? "This is your FINAL step: you must answer now with what you have." : "Choose your next action.";
    const std::string user = scratchpad + "\n" + std::string(directive) +
                             "\nActions: search (query the document index), get_document (read one document by id, "
                             "with its facts), answer (final answer to the user's question, citing rel_paths).";
    auto replied = client.chat_json(kSystem, {TextPart{user}}, "research_action", action_schema());
    if (!replied.ok()) return common::fail(ended_early(std::move(replied).error()));
    const nlohmann::json reply = std::move(*replied);
    // A reply without a usable action counts as an answer, as does an unknown action name through
    // the last branch.
    const std::string action = string_member(reply, "action").value_or("answer");
    if (action == "search") {
      // A null query searches for the question itself.
      TRY_VOID(search(db, config, embedder, string_member(reply, "query").value_or(std::string(question)), scratchpad));
    } else if (action == "get_document") {
      TRY_VOID(read_document(db, id_member(reply, "document_id"), scratchpad));
    } else {
      // Blank text is not returned; it uses up a step and leaves a note for the next one.
      const std::string answer(text::trim(string_member(reply, "answer").value_or("")));
      if (!answer.empty()) return answer;
      scratchpad += "\n[answer action carried no text; continue]\n";
    }
    trim_scratchpad(question, scratchpad);
  }
  return common::fail(Error("research loop ended without an answer — try search_documents directly"));
}

}  // namespace quarry::research
