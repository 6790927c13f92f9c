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

const std::string* string_at(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<int64_t> page_of(const nlohmann::json& fact) {
  auto it = fact.find("page");
  if (it == fact.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto page = it->get<uint64_t>();
    if (page == 0 || page > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(page);
  }
  if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  return std::nullopt;
}

std::vector<FactRecord> facts_of(const nlohmann::json& reply) {
  std::vector<FactRecord> facts;
  auto list = reply.find("facts");
  if (list == reply.end() || !list->is_array()) return facts;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::string *key = string_at(item, "key"), *value = string_at(item, "value"), *kind = string_at(item, "kind");
    if (key == nullptr || value == nullptr || kind == nullptr) continue;
    FactRecord fact{std::string(text::trim(*key)), std::string(text::trim(*value)), std::string(text::trim(*kind)),
                    page_of(item)};
    if (fact.key.empty() || fact.value.empty()) continue;
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::vector<std::string> tags_of(const nlohmann::json& reply) {
  std::vector<std::string> tags;
  auto list = reply.find("tags");
  if (list == reply.end() || !list->is_array()) return tags;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    std::string tag = text::to_lower(text::trim(item.get_ref<const std::string&>()));
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

// The OCR helper and the source root, prepared once per pass when a PDF or picture needs them.
struct PageImages {
  std::unique_ptr<OcrSidecar> sidecar;
  std::optional<Result<common::UniqueFd>> root_fd;

  // The document's first pages as PNG parts; a failure is logged and gives none.
  std::vector<Part> render(const std::filesystem::path& root, const DocumentInfo& doc, FileKind kind) {
    if (!root_fd) root_fd = open_root(root);
    auto rendered = [&]() -> Result<std::vector<RenderPage>> {
      if (!root_fd->ok()) return common::fail(root_fd->error());
      // Opened below the root without following links, like the scan: the helper reads exactly
      // the file the index knows, never what a link put in its place points at.
      auto opened = open_below((*root_fd)->get(), doc.rel_path);
      if (!opened.ok()) return common::fail(std::move(opened).error().error);
      const ExtractSource source{opened->fd.get(), root / doc.rel_path};
      if (kind == FileKind::Image) return std::vector<RenderPage>{TRY(sidecar->render_image(source.descriptor_path()))};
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

std::string extension_of(std::string_view rel_path) {
  const size_t dot = rel_path.rfind('.');
  return std::string(dot == std::string_view::npos ? rel_path : rel_path.substr(dot + 1));
}

Result<void> enrich_one(IndexDb& db, const LlmClient& client, const DocumentInfo& doc, std::vector<Part> images) {
  const auto chunks = TRY(db.document_chunks(doc.id));
  std::vector<Part> parts{TextPart{"File path: " + doc.rel_path + "\nFile kind: " + doc.kind +
                                   "\n\nExtracted text (may be OCR, may be empty for pure images):\n---\n" +
                                   enrichment_text(chunks) + "\n---"}};
  for (auto& image : images) parts.push_back(std::move(image));
  const auto reply = TRY(client.chat_json(kSystem, parts, "document_enrichment", enrichment_schema()));
  const EnrichmentRecord record = TRY(enrichment_record(reply));
  TRY_VOID(db.apply_enrichment(doc.id, record, "llm", now_unix_ms()));
  return {};
}

}  // namespace

std::string EnrichReport::summary() const {
  return std::to_string(enriched) + " enriched, " + std::to_string(failed) + " failed" +
         (yielded ? ", yielded early" : "");
}

Result<EnrichmentRecord> enrichment_record(const nlohmann::json& reply) {
  const std::string* doc_type = reply.is_object() ? string_at(reply, "doc_type") : nullptr;
  if (doc_type == nullptr) return common::fail(Error("enrichment JSON lacks doc_type"));
  const std::string* summary = string_at(reply, "summary");
  if (summary == nullptr) return common::fail(Error("enrichment JSON lacks summary"));
  EnrichmentRecord record;
  record.doc_type = text::to_lower(text::trim(*doc_type));
  for (char& c : record.doc_type) {
    if (c == ' ' || c == '-') c = '_';
  }
  record.summary = std::string(text::trim(*summary));
  record.facts = facts_of(reply);
  record.tags = tags_of(reply);
  if (const std::string* title = string_at(reply, "title")) {
    if (auto trimmed = text::trim(*title); !trimmed.empty()) record.title = std::string(trimmed);
  }
  return record;
}

std::string enrichment_text(const std::vector<ChunkRow>& chunks) {
  std::string out;
  size_t chars = 0;
  for (const auto& chunk : chunks) {
    if (chunk.is_summary) continue;
    if (chars >= kEnrichTextChars) break;
    out += chunk.text;
    out += "\n\n";
    chars += text::char_count(chunk.text) + 2;
  }
  return std::string(text::prefix_chars(out, kEnrichTextChars));
}

Result<EnrichReport> enrich_pending(IndexDb& db, const Config& config, bool force, uint32_t limit,
                                    const std::optional<std::filesystem::path>& pause_file,
                                    const EnrichTools& tools) {
  const auto docs = TRY(db.documents_needing_enrichment(force, limit));
  EnrichReport report;
  if (docs.empty()) return report;
  const LlmClient client = TRY(LlmClient::from_config(config, tools.limits));
  const std::filesystem::path root = TRY(expand_tilde(config.source.root));
  common::log(common::LogLevel::Info, kTarget, "enriching " + std::to_string(docs.size()) + " document(s)");

  PageImages images;
  for (const auto& doc : docs) {
    if (pause_file && paused(*pause_file)) {
      report.yielded = true;
      return report;
    }
    const auto kind = file_kind_from_extension(extension_of(doc.rel_path));
    const bool wants_images = kind && needs_ocr(*kind);
    if (wants_images && !images.sidecar) {
      const std::filesystem::path bin = TRY(config.index_dir()) / "bin";
      images.sidecar = TRY(tools.loaders->ensure_sidecar(bin));
    }
    std::vector<Part> pages;
    if (wants_images) pages = images.render(root, doc, *kind);
    auto done = enrich_one(db, client, doc, std::move(pages));
    if (done.ok()) {
      ++report.enriched;
      common::log(common::LogLevel::Info, kTarget, "enriched " + doc.rel_path);
    } else {
      // With no model server running, every document would fail the same way and print its
      // own warning, pass after pass: when the first attempt fails and nothing answers at the
      // endpoint, the pass ends with one error instead.
      if (report.enriched == 0 && report.failed == 0) {
        if (auto reached = client.reach(); !reached.ok()) {
          return common::fail(std::move(reached).error().context(
              "no language model answers at " + client.base_url() +
              " (start one, point [llm] base_url at a running server, or skip enrichment with --no-enrich)"));
        }
      }
      ++report.failed;
      common::log(common::LogLevel::Warn, kTarget,
                  "enrichment failed for " + doc.rel_path + ": " + done.error().display());
    }
  }
  return report;
}

}  // namespace quarry
