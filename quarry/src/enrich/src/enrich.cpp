/*
 * Runs one enrichment pass: picks the pending documents that are due, probes the endpoint once,
 * then sends each document's text and page images to the model and stores the checked reply. The
 * documents go strictly one after another, and between them the pass looks at the pause file, the
 * caller's interrupt and its time limits. A failed request is first checked for causes outside the
 * document, and only then counted against it. The report carries the outcome, and the optional
 * back-off memory links one pass to the next.
 */
#include "quarry/enrich/enrich.h"

#include <array>

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/extract/extract.h"
#include "quarry/pace/pause.h"
#include "quarry/paths/paths.h"
#include "quarry/scan/open_below.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::enrich";

// The fields and the list of kinds named here have to agree with enrichment_schema() below, which
// is sent along with this prompt.
constexpr std::string_view kSystem =
    "You are indexing a personal document archive (homestead paperwork: closings, taxes, insurance, receipts, IDs, "
    "screenshots, photos). Given one document's text and, when available, its page images, produce metadata for "
    "retrieval.\n"
    "- title: a concise human title naming what the document IS (not its filename).\n"
    "- doc_type: snake_case category, e.g. closing_statement, tax_form, insurance_policy, bank_statement, receipt, "
    "invoice, id_document, letter, contract, ticket, screenshot, photo, spreadsheet, notes, other.\n"
    "- summary: 2-4 sentences stating what it is and the key figures, parties, dates, and addresses — write the "
    "numbers out, they must be searchable.\n"
    "- facts: every load-bearing value as key/value pairs. keys are snake_case and specific (sale_price, "
    "closing_date, policy_number, net_proceeds_to_seller). values verbatim from the document. kind is one of date, "
    "amount, party, address, other. page is the 1-based page it appears on, or null.\n"
    "- tags: 3-8 lowercase topical tags.\n"
    "Extract only what the document supports; never invent values.";

// Built on the first call and shared afterwards. Every property is required and no others are
// allowed, so a fact without a known page must say null, which is why that type is allowed for
// page.
const nlohmann::json& enrichment_schema() {
  static const nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"title", {{"type", "string"}}},
        {"doc_type", {{"type", "string"}}},
        {"summary", {{"type", "string"}}},
        {"facts",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"key", {{"type", "string"}}},
              {"value", {{"type", "string"}}},
              {"kind", {{"type", "string"}, {"enum", {"date", "amount", "party", "address", "other"}}}},
              {"page", {{"type", {"integer", "null"}}}}}},
            {"required", {"key", "value", "kind", "page"}},
            {"additionalProperties", false}}}}},
        {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"required", {"title", "doc_type", "summary", "facts", "tags"}},
      {"additionalProperties", false},
  };
  return schema;
}

// The OCR helper and the source root, prepared once per pass when a PDF or picture needs them.
struct PageImages {
  // Null until enrich_pending loads it for the first document that needs images; render() relies
  // on that having happened.
  std::unique_ptr<OcrSidecar> sidecar;
  // Keeps the result of opening the root, a failure included, so the root is opened at most once
  // per pass.
  std::optional<Result<common::UniqueFd>> root_fd;

  // The document's first pages as PNG parts; a failure is logged and gives none.
  std::vector<Part> render(const std::filesystem::path& root, const DocumentInfo& doc, FileKind kind) {
    if (!root_fd) root_fd = open_root(root);
    // A lambda, so that each step can return early with its error and all failures end in the one
    // warning below.
    auto rendered = [&]() -> Result<std::vector<RenderPage>> {
      if (!root_fd->ok()) return common::fail(root_fd->error());
      // Opened below the root without following links, like the scan: the helper reads exactly
      // the file the index knows, never what a link put in its place points at.
      auto opened = open_below((*root_fd)->get(), doc.rel_path);
      if (!opened.ok()) return common::fail(std::move(opened).error().error);
      // The source holds only the descriptor's number, so the opened file must stay alive until
      // the helper has finished reading.
      const ExtractSource source{opened->fd.get(), root / doc.rel_path};
      if (kind == FileKind::Image) return std::vector<RenderPage>{TRY(sidecar->render_image(source.descriptor_path()))};
      // Pages count from 0 here. An unknown page count is taken as one page, so page 1 is
      // requested only when the index says it exists.
      const bool two = doc.page_count.value_or(0) > 1;
      const std::array<uint64_t, 2> pages{0, 1};
      return sidecar->render_pdf(source.descriptor_path(), std::span(pages.data(), two ? 2 : 1), kEnrichRenderDpi);
    }();
    std::vector<Part> parts;
    if (!rendered.ok()) {
      common::log(common::LogLevel::Warn, kTarget,
                  "could not render " + doc.rel_path + " for enrichment: " + rendered.error().display());
      return parts;
    }
    for (auto& page : *rendered) parts.push_back(PngBase64Part{std::move(page.png_base64)});
    return parts;
  }
};

// Keeps the case of the extension: "tax/Form.PDF" gives "PDF". A path without a dot is returned
// whole.
std::string extension_of(std::string_view rel_path) {
  const size_t dot = rel_path.rfind('.');
  return std::string(dot == std::string_view::npos ? rel_path : rel_path.substr(dot + 1));
}

// Every step returns its error at once, and the index is written only at the end, so a failed
// request or an unusable reply leaves the document pending.
Result<void> enrich_one(IndexDb& db, const LlmClient& client, const DocumentInfo& doc, std::vector<Part> images) {
  const auto chunks = TRY(db.document_chunks(doc.id));
  std::vector<Part> parts{TextPart{"File path: " + doc.rel_path + "\nFile kind: " + doc.kind +
                                   "\n\nExtracted text (may be OCR, may be empty for pure images):\n---\n" +
                                   enrichment_text(chunks) + "\n---"}};
  for (auto& image : images) parts.push_back(std::move(image));
  const auto reply = TRY(client.chat_json(kSystem, parts, "document_enrichment", enrichment_schema()));
  std::string dropped;
  const EnrichmentRecord record = TRY(enrichment_record(reply, &dropped));
  if (!dropped.empty()) {
    common::log(common::LogLevel::Warn, kTarget,
                "enrichment of " + doc.rel_path + " kept what the schema allows; dropped " + dropped);
  }
  TRY_VOID(db.apply_enrichment(doc.id, record, "llm", now_unix_ms()));
  return {};
}

// The one line a pass that gave up on the model leaves, the same wording for scan, enrich and
// watch. A repeat of the last reason (the watch retrying a server that is still down) is
// logged quietly.
void report_stop(EnrichReport& report, EnrichStop stop, std::string reason, EnrichBackoff* backoff) {
  // The message below prints report.left, so callers must set it before they call this.
  report.stop = stop;
  report.stop_reason = std::move(reason);
  if (backoff != nullptr) backoff->endpoint_failed();
  // repeats() also remembers the reason for next time, so it must run once per stop. Without a
  // back-off memory each stop is logged as a warning.
  const bool repeat = backoff != nullptr && backoff->repeats(report.stop_reason);
  common::log(repeat ? common::LogLevel::Debug : common::LogLevel::Warn, kTarget,
              "enrichment stopped: " + report.stop_reason + "; " + std::to_string(report.left) +
                  " document(s) stay pending (start the model server, point [llm] base_url at one, or turn "
                  "enrichment off with enrich = false in [llm] of config.toml)");
}

}  // namespace

std::string EnrichReport::summary() const {
  return std::to_string(enriched) + " enriched, " + std::to_string(failed) + " failed" +
         (yielded ? ", yielded early" : "");
}

// A pass that merely waited, was interrupted or ran out of time does not count unless documents
// failed, and a single enriched document is enough to make this false.
bool EnrichReport::nothing_could_be_enriched() const {
  return enriched == 0 && (failed > 0 || stop == EnrichStop::ModelUnreachable || stop == EnrichStop::ModelFailing);
}

std::string enrichment_text(const std::vector<ChunkRow>& chunks) {
  std::string out;
  size_t chars = 0;
  for (const auto& chunk : chunks) {
    if (chunk.is_summary) continue;
    // Stops gathering once there is enough, so a huge document is not joined in full. The last
    // chunk may overshoot: 15,990 characters plus a chunk of 500 makes 16,492, which the final cut
    // brings to 16,000.
    if (chars >= kEnrichTextChars) break;
    out += chunk.text;
    out += "\n\n";
    // Counts characters, not bytes, to match the cut at the end; the 2 stands for the blank line.
    chars += text::char_count(chunk.text) + 2;
  }
  return std::string(text::prefix_chars(out, kEnrichTextChars));
}

// Errors returned through TRY end the pass as a failure, while a stop for any other reason returns
// a normal report that says why.
Result<EnrichReport> enrich_pending(IndexDb& db, const Config& config, bool force, uint32_t limit,
                                    const std::optional<std::filesystem::path>& pause_file,
                                    const EnrichTools& tools) {
  // With a back-off memory the limit is applied after the filter below. Otherwise, with a limit of
  // 2 and the two newest documents waiting, the pass would find nothing to do although older ones
  // are due.
  auto listed = TRY(db.documents_needing_enrichment(force, tools.backoff != nullptr ? kNoEnrichLimit : limit));
  EnrichReport report;
  std::vector<DocumentInfo> docs;
  for (auto& doc : listed) {
    if (tools.backoff != nullptr && !tools.backoff->document_due(doc.id)) ++report.deferred;
    else if (docs.size() < limit) docs.push_back(std::move(doc));
  }
  // Returns before the client is set up, so a pass with nothing to do needs no working model
  // settings.
  if (docs.empty()) return report;
  // Taken before the probe, so the time spent reaching the server counts towards the budget and
  // the deadline.
  const auto started = std::chrono::steady_clock::now();
  const auto past_deadline = [&] {
    return tools.bounds.deadline && std::chrono::steady_clock::now() - started >= *tools.bounds.deadline;
  };
  LlmLimits limits = tools.limits;
  if (tools.bounds.deadline) {
    // The deadline joins the caller's own signal, so it can cut a request that is already running
    // instead of waiting for the next document.
    limits.interrupted = [&] { return past_deadline() || (tools.limits.interrupted && tools.limits.interrupted()); };
  }
  const LlmClient client = TRY(LlmClient::from_config(config, limits));
  const std::filesystem::path root = TRY(expand_tilde(config.source.root));
  // Comes after the client and the root are set up, so a configuration error is still reported
  // while the endpoint is waiting.
  if (tools.backoff != nullptr && !tools.backoff->endpoint_due()) {
    report.stop = EnrichStop::Waiting;
    report.left = docs.size();
    return report;
  }
  // Asks only the caller's signal, without the deadline, so that a cut request can be reported as
  // Interrupted or Bounded correctly.
  const auto interrupted = [&] { return tools.limits.interrupted && tools.limits.interrupted(); };
  const std::string endpoint = client.base_url();
  const size_t batch = std::min<size_t>(docs.size(), tools.bounds.batch);
  uint32_t failed_in_a_row = 0;
  PageImages images;
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocumentInfo& doc = docs[i];
    // Includes the current document, because every early return before its failure is counted
    // leaves it untried or pending.
    report.left = docs.size() - i;
    if (pause_file && paused(*pause_file)) {
      report.yielded = true;
      return report;
    }
    if (interrupted()) {
      report.stop = EnrichStop::Interrupted;
      return report;
    }
    if (i == 0) {
      // A server that is down or hung is found in seconds, before any document waits on it.
      if (auto reached = client.reach(); !reached.ok()) {
        // A probe cut short by the caller or the deadline looks like a dead server, so both are
        // ruled out before the endpoint is blamed. The caller's signal is asked first and wins
        // when both apply.
        if (interrupted()) {
          report.stop = EnrichStop::Interrupted;
          return report;
        }
        if (past_deadline()) {
          report.stop = EnrichStop::Bounded;
          return report;
        }
        report_stop(report, EnrichStop::ModelUnreachable,
                    "no language model answers at " + endpoint + ": " + reached.error().display(), tools.backoff);
        return report;
      }
      common::log(common::LogLevel::Info, kTarget, "enriching " + std::to_string(batch) + " document(s)");
      if (tools.on_start) tools.on_start(batch, endpoint);
    }
    // With 5 documents and a batch of 2 the pass stops here at i = 2 with 3 left; when the batch
    // covers all of them, the loop simply ends. The budget is ignored for the first document, so a
    // slow probe cannot keep a pass from trying anything, whereas the deadline holds from the
    // start.
    if (i == batch || past_deadline() ||
        (tools.bounds.budget && i > 0 && std::chrono::steady_clock::now() - started >= *tools.bounds.budget)) {
      report.stop = EnrichStop::Bounded;
      return report;
    }
    const auto kind = file_kind_from_extension(extension_of(doc.rel_path));
    const bool wants_images = kind && needs_ocr(*kind);
    // Loaded only when the first PDF or picture turns up, then kept for the pass, so text
    // documents alone never need the helper.
    if (wants_images && !images.sidecar) {
      const std::filesystem::path bin = TRY(config.index_dir()) / "bin";
      images.sidecar = TRY(tools.loaders->ensure_sidecar(bin));
    }
    std::vector<Part> pages;
    // Rendering that fails gives an empty list, and the document is still sent with its text.
    if (wants_images) pages = images.render(root, doc, *kind);
    auto done = enrich_one(db, client, doc, std::move(pages));
    if (done.ok()) {
      ++report.enriched;
      failed_in_a_row = 0;
      if (tools.backoff != nullptr) tools.backoff->document_enriched(doc.id);
      common::log(common::LogLevel::Info, kTarget, "enriched " + doc.rel_path);
      continue;
    }
    // From here on the order matters: the caller's signal, the deadline, the pause file and a dead
    // server are each ruled out before the document is counted as failed. In those cases
    // report.left still includes it and its back-off is untouched.
    if (interrupted()) {
      report.stop = EnrichStop::Interrupted;
      return report;
    }
    if (past_deadline()) {
      report.stop = EnrichStop::Bounded;
      return report;
    }
    // Nor when the owner of the model paused the pass meanwhile: a server that serves the app's
    // user first ends a background request it was running, and the document stays as it was,
    // first in line for the next pass.
    if (pause_file && paused(*pause_file)) {
      common::log(common::LogLevel::Info, kTarget,
                  "enrichment of " + doc.rel_path + " gave way to the model's owner: " + done.error().display());
      report.yielded = true;
      return report;
    }
    // The document is not to blame when the server went away meanwhile: it stays as it was,
    // and the pass ends with one line instead of one warning per remaining document.
    if (auto reached = client.reach(); !reached.ok()) {
      report_stop(report, EnrichStop::ModelUnreachable,
                  "the language model at " + endpoint + " stopped answering: " + done.error().display(),
                  tools.backoff);
      return report;
    }
    ++report.failed;
    if (tools.backoff != nullptr) tools.backoff->document_failed(doc.id);
    common::log(common::LogLevel::Warn, kTarget, "enrichment failed for " + doc.rel_path + ": " + done.error().display());
    // Only failures without a success in between count. When the last document completes the
    // streak the loop is over anyway, so the pass ends without a stop reason.
    if (++failed_in_a_row == tools.bounds.failures_in_a_row && i + 1 < docs.size()) {
      // The current document has been tried, so it no longer counts: if the first 3 of 5 fail, 2
      // are left.
      report.left = docs.size() - i - 1;
      report_stop(report, EnrichStop::ModelFailing,
                  "the last " + std::to_string(failed_in_a_row) + " documents sent to the language model at " +
                      endpoint + " failed, the last with: " + done.error().display(),
                  tools.backoff);
      return report;
    }
  }
  // Reached only when every document was tried, whether it succeeded or failed.
  report.left = 0;
  return report;
}

}  // namespace quarry
