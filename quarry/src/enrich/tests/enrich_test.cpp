#include "quarry/enrich/enrich.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <map>

#include "common/fd.h"
#include "common/log.h"
#include "quarry/chunk/chunker.h"
#include "testkit/fake_openai.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using testkit::ChatAnswer;

TEST(EnrichmentRecordTest, RepliesAreNormalisedAndOddPartsDropped) {
  auto record = enrichment_record(nlohmann::json::parse(R"({
    "title": "  1099 from the bank ", "doc_type": " Tax Form-1099 ", "summary": "  A form. ",
    "facts": [
      {"key": " amount ", "value": " $1,200.50 ", "kind": "amount", "page": 4},
      {"key": "a", "value": "1", "kind": "other", "page": 0},
      {"key": "b", "value": "2", "kind": "other", "page": -2},
      {"key": "c", "value": "3", "kind": "other", "page": 1.5},
      {"key": "d", "value": "4", "kind": "other", "page": "3"},
      {"key": "e", "value": "5", "kind": ""},
      {"key": " ", "value": "6", "kind": "other"},
      {"key": "f", "value": "", "kind": "other"},
      {"key": "g", "value": "7"},
      "not an object"
    ],
    "tags": [" Taxes ", 7, "", "HOME"]})"));
  ASSERT_TRUE(record.ok()) << record.error().display();
  EXPECT_EQ(record->title, "1099 from the bank");
  EXPECT_EQ(record->doc_type, "tax_form_1099");
  EXPECT_EQ(record->summary, "A form.");
  EXPECT_EQ(record->tags, (std::vector<std::string>{"taxes", "home"}));
  ASSERT_EQ(record->facts.size(), 6u);
  EXPECT_EQ(record->facts[0].key, "amount");
  EXPECT_EQ(record->facts[0].value, "$1,200.50");
  EXPECT_EQ(record->facts[0].page, 4);
  for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(record->facts[i].page.has_value()) << i;
  EXPECT_EQ(record->facts[5].key, "e");
  EXPECT_EQ(record->facts[5].kind, "");

  EXPECT_FALSE(enrichment_record(nlohmann::json::parse(R"({"doc_type":"x","summary":"y","title":"  "})"))->title);
  EXPECT_TRUE(enrichment_record(nlohmann::json::parse(R"({"doc_type":"x","summary":"y","facts":{}})"))->facts.empty());
  struct Case {
    const char* reply;
    const char* error;
  } failures[] = {
      {R"({"summary": "s"})", "enrichment JSON lacks doc_type"},
      {R"({"doc_type": 3})", "enrichment JSON lacks doc_type"},
      {R"({"doc_type": "x", "summary": null})", "enrichment JSON lacks summary"},
      {R"([1, 2])", "enrichment JSON lacks doc_type"},
  };
  for (const auto& c : failures)
    EXPECT_EQ(enrichment_record(nlohmann::json::parse(c.reply)).error().display(), c.error) << c.reply;
}

TEST(EnrichmentTextTest, ChunksUpToTheCapWithoutSummaries) {
  std::vector<ChunkRow> chunks(3);
  chunks[0].is_summary = true;
  chunks[0].text = "summary";
  chunks[1].text = "one";
  chunks[2].text = "two";
  EXPECT_EQ(enrichment_text(chunks), "one\n\ntwo\n\n");
  chunks[1].text = std::string(20'000, 'x');
  EXPECT_EQ(enrichment_text(chunks), std::string(kEnrichTextChars, 'x'));
  EXPECT_EQ(enrichment_text({}), "");
}

// Records what enrichment asks of the OCR helper.
struct RenderingSidecar final : OcrSidecar {
  mutable std::vector<std::string> calls;
  bool fail = false;
  Result<TextReply> pdf_text(const fs::path&) const override { return TextReply{}; }
  Result<std::vector<OcrPage>> ocr_pdf(const fs::path&, std::span<const uint64_t>, uint32_t) const override {
    return std::vector<OcrPage>{};
  }
  Result<OcrPage> ocr_image(const fs::path&) const override { return OcrPage{}; }
  Result<std::vector<RenderPage>> render_pdf(const fs::path&, std::span<const uint64_t> pages,
                                             uint32_t dpi) const override {
    std::string call = "render-pdf " + std::to_string(dpi);
    std::vector<RenderPage> out;
    for (uint64_t p : pages) {
      call += " " + std::to_string(p);
      out.push_back({p, "PNG" + std::to_string(p)});
    }
    calls.push_back(call);
    if (fail) return common::fail(Error("renderer crashed"));
    return out;
  }
  Result<RenderPage> render_image(const fs::path&) const override {
    calls.push_back("render-image");
    return RenderPage{0, "PICTURE"};
  }
};

struct Corpus {
  testkit::TempDir dir;
  IndexDb db = std::move(*IndexDb::open(dir / "data" / "index.sqlite"));
  testkit::FakeHttpServer server;
  Config config;
  RenderingSidecar sidecar;
  int sidecar_loads = 0;
  ToolLoaders loaders;
  EnrichTools tools;

  Corpus() {
    config.source.root = (dir / "root").string();
    config.index.database_path = (dir / "data" / "index.sqlite").string();
    config.llm.base_url = server.base_url() + "/v1";
    config.llm.model = "text-model";
    config.llm.vision_model = "vision-model";
    loaders.ensure_sidecar = [this](const fs::path& bin) -> Result<std::unique_ptr<OcrSidecar>> {
      ++sidecar_loads;
      EXPECT_EQ(bin, dir / "data" / "bin");
      struct Borrowed final : OcrSidecar {
        const RenderingSidecar* s;
        explicit Borrowed(const RenderingSidecar* inner) : s(inner) {}
        Result<TextReply> pdf_text(const fs::path& p) const override { return s->pdf_text(p); }
        Result<std::vector<OcrPage>> ocr_pdf(const fs::path& p, std::span<const uint64_t> pages,
                                             uint32_t dpi) const override {
          return s->ocr_pdf(p, pages, dpi);
        }
        Result<OcrPage> ocr_image(const fs::path& p) const override { return s->ocr_image(p); }
        Result<std::vector<RenderPage>> render_pdf(const fs::path& p, std::span<const uint64_t> pages,
                                                   uint32_t dpi) const override {
          return s->render_pdf(p, pages, dpi);
        }
        Result<RenderPage> render_image(const fs::path& p) const override { return s->render_image(p); }
      };
      return std::unique_ptr<OcrSidecar>(std::make_unique<Borrowed>(&sidecar));
    };
    tools.loaders = &loaders;
  }

  // A file on disk and its indexed document; newer files are enriched first.
  int64_t add(const std::string& rel_path, const std::string& kind, const std::string& text, int64_t mtime,
              std::optional<int64_t> pages = std::nullopt) {
    dir.write("root/" + rel_path, text);
    auto pieces = chunk::chunk_text(text, 750, 80);
    EXPECT_TRUE(db.upsert_indexed_file(rel_path, kind, 1, mtime, "h", std::nullopt, pages, pieces, 1).ok());
    return db.document_by_path(rel_path)->value().id;
  }

  // Each request answered by the model for the file it names.
  void answer_by_path(std::map<std::string, std::vector<ChatAnswer>> by_path) {
    auto scripts = std::make_shared<std::map<std::string, std::function<ChatAnswer(const std::string&)>>>();
    for (auto& [path, answers] : by_path) (*scripts)[path] = testkit::chat_script(std::move(answers));
    testkit::serve_chat_answers(server, [scripts](const std::string& body) {
      const std::string user = nlohmann::json::parse(body)["messages"][1]["content"][0]["text"];
      const std::string path = user.substr(11, user.find('\n') - 11);
      auto it = scripts->find(path);
      return it == scripts->end() ? ChatAnswer("no script") : it->second(body);
    });
  }

  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  Result<EnrichReport> run(std::optional<fs::path> pause = std::nullopt) {
    return enrich_pending(db, config, false, kNoEnrichLimit, pause, tools);
  }
};

// A loopback port with nothing listening: bound, then closed.
int closed_loopback_port() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string good_answer(const std::string& title, const std::string& facts = "[]") {
  return R"({"title":")" + title + R"(","doc_type":"receipt","summary":"Summary of )" + title +
         R"(.","facts":)" + facts + R"(,"tags":["home"]})";
}

TEST(EnrichPendingTest, EnrichesASmallCorpusWithPageImages) {
  Corpus c;
  const int64_t closing = c.add("closing.pdf", "pdf", "Closing statement, sale price 500,000.", 50, 30);
  c.add("one-page.pdf", "pdf", "One page.", 40, 1);
  c.add("unknown-pages.pdf", "pdf", "No count.", 30);
  c.add("photo.jpg", "image", "", 20);
  const int64_t notes = c.add("notes.md", "markdown", "Garden notes.", 10);
  c.answer_by_path({
      {"closing.pdf", {good_answer("Closing Statement", R"([{"key":"sale_price","value":"$500,000.00","kind":"amount","page":1},
                                                         {"key":"closing_date","value":"March 3, 2024","kind":"date","page":null}])")}},
      {"one-page.pdf", {"```json\n" + good_answer("One") + "\n```"}},
      {"unknown-pages.pdf", {"Sure! " + good_answer("Unknown") + " Anything else?"}},
      {"photo.jpg", {good_answer("Photo")}},
      {"notes.md", {good_answer("Notes")}},
  });
  common::LogCapture logs;
  auto report = c.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->summary(), "5 enriched, 0 failed");
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "enriching 5 document(s)"));
  EXPECT_EQ(c.sidecar_loads, 1);
  EXPECT_EQ(c.sidecar.calls, (std::vector<std::string>{"render-pdf 150 0 1", "render-pdf 150 0", "render-pdf 150 0",
                                                       "render-image"}));

  const auto bodies = c.bodies();
  ASSERT_EQ(bodies.size(), 5u);
  const auto& first = bodies[0];
  EXPECT_EQ(first["model"], "vision-model");
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "document_enrichment");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().ends_with("never invent values."));
  const auto& content = first["messages"][1]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["text"],
            "File path: closing.pdf\nFile kind: pdf\n\nExtracted text (may be OCR, may be empty for pure images):\n"
            "---\nClosing statement, sale price 500,000.\n\n\n---");
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,PNG0");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64,PNG1");
  EXPECT_EQ(bodies[3]["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,PICTURE");
  EXPECT_EQ(bodies[4]["model"], "text-model");
  EXPECT_EQ(bodies[4]["messages"][1]["content"].size(), 1u);

  // Stored: title, type, summary (also as the summary chunk), facts with normalised values, tags.
  auto doc = c.db.document_by_id(closing)->value();
  EXPECT_EQ(doc.title, "Closing Statement");
  EXPECT_EQ(doc.doc_type, "receipt");
  EXPECT_EQ(doc.summary, "Summary of Closing Statement.");
  auto chunks = *c.db.document_chunks(closing);
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks[0].is_summary);
  EXPECT_EQ(chunks[0].text, "Summary of Closing Statement.");
  EXPECT_EQ(c.db.with_tags(c.db.document_by_id(notes)->value())->tags, std::vector<std::string>{"home"});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((c.dir / "data" / "index.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT key, value_norm, page FROM facts ORDER BY key", -1, &stmt, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "=" +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + "@" +
                   std::to_string(sqlite3_column_int64(stmt, 2)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  EXPECT_EQ(rows, (std::vector<std::string>{"closing_date=2024-03-03@0", "sale_price=500000@1"}));

  // Nothing is pending any more.
  auto again = c.run();
  EXPECT_EQ(again->summary(), "0 enriched, 0 failed");
  EXPECT_EQ(c.server.requests().size(), 5u);
}

TEST(EnrichPendingTest, ABadOrSlowAnswerFailsOnlyItsDocument) {
  Corpus c;
  c.tools.limits.total = std::chrono::milliseconds(200);
  c.add("bad.md", "markdown", "Bad.", 30);
  c.add("slow.md", "markdown", "Slow.", 20);
  c.add("fine.md", "markdown", "Fine.", 10);
  c.answer_by_path({
      {"bad.md", {"{\"doc_type\": \"x\"", "still not json"}},
      {"slow.md", {ChatAnswer::slow(good_answer("Slow"), std::chrono::milliseconds(600))}},
      {"fine.md", {R"({"summary": "no type"})", good_answer("Fine")}},
  });
  common::LogCapture logs;
  auto report = c.run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->summary(), "0 enriched, 3 failed");
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "enrichment failed for bad.md: model did not return valid JSON: still not json"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "enrichment failed for slow.md: chat request to "));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "no answer within 200 ms"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "enrichment failed for fine.md: enrichment JSON lacks doc_type"));
  EXPECT_EQ(c.server.requests().size(), 4u);  // one repair request, for the unparsable answer only
  // Failed documents stay pending for the next pass, which succeeds where the model does.
  EXPECT_EQ(c.db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 3u);
  auto next = c.run();
  EXPECT_EQ(next->summary(), "1 enriched, 2 failed");
}

TEST(EnrichPendingTest, NoModelServerEndsThePassOnceInsteadOfFailingEveryDocument) {
  Corpus c;
  c.add("a.md", "markdown", "A.", 3);
  c.add("b.md", "markdown", "B.", 2);
  c.add("c.md", "markdown", "C.", 1);
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  c.config.llm.base_url = base + "/v1";
  common::LogCapture logs;
  auto report = c.run();
  ASSERT_FALSE(report.ok());
  EXPECT_TRUE(report.error().display().starts_with("no language model answers at " + base + "/v1 (start one"))
      << report.error().display();
  EXPECT_FALSE(logs.contains(common::LogLevel::Warn, "enrichment failed for"));
  EXPECT_EQ(c.db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 3u);
}

TEST(EnrichPendingTest, PauseNothingPendingAndRenderFailures) {
  {
    Corpus c;
    c.add("a.md", "markdown", "A.", 1);
    c.answer_by_path({{"a.md", {good_answer("A")}}});
    const fs::path pause = c.dir.write("data/pause", "");
    auto report = c.run(pause);
    EXPECT_EQ(report->summary(), "0 enriched, 0 failed, yielded early");
    EXPECT_TRUE(c.server.requests().empty());
    EXPECT_EQ(c.run()->enriched, 1u);  // without the pause file it goes on
  }
  {
    Corpus c;
    c.config.llm.base_url = "http://192.168.1.5:1234/v1";  // refused, but never built
    EXPECT_EQ(c.run()->summary(), "0 enriched, 0 failed");
    c.add("a.md", "markdown", "A.", 1);
    EXPECT_TRUE(c.run().error().display().starts_with("llm.base_url http://192.168.1.5:1234/v1 is not a loopback"));
  }
  {
    Corpus c;
    c.add("scan.pdf", "pdf", "Scanned.", 3, 2);
    c.add("linked.png", "image", "", 2);
    fs::remove(c.dir / "root" / "linked.png");
    fs::create_symlink("/etc/hostname", c.dir / "root" / "linked.png");
    c.sidecar.fail = true;
    c.answer_by_path({{"scan.pdf", {good_answer("Scan")}}, {"linked.png", {good_answer("Linked")}}});
    common::LogCapture logs;
    EXPECT_EQ(c.run()->summary(), "2 enriched, 0 failed");
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "could not render scan.pdf for enrichment: renderer crashed"));
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                              "could not render linked.png for enrichment: linked.png is or lies behind a symbolic link"));
    EXPECT_EQ(c.sidecar.calls, std::vector<std::string>{"render-pdf 150 0 1"});  // the link is never handed over
    for (const auto& body : c.bodies()) EXPECT_EQ(body["messages"][1]["content"].size(), 1u);
  }
  {
    Corpus c;
    c.add("a.pdf", "pdf", "A.", 1, 1);
    c.loaders.ensure_sidecar = [](const fs::path&) -> Result<std::unique_ptr<OcrSidecar>> {
      return common::fail(Error("helper missing"));
    };
    EXPECT_EQ(c.run().error().display(), "helper missing");
  }
}

}  // namespace
}  // namespace quarry
