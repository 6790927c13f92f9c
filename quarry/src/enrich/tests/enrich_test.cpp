/*
 * Checks enrichment at two levels: the functions that turn a reply into a record and chunks into
 * prompt text, and whole passes over a small index. A pass runs against a temporary database, a
 * local HTTP server that plays the model and a stub that plays the OCR helper. Each such test adds
 * documents to a Corpus, scripts the server's answers, calls run(), then reads the report, the
 * log, the requests sent and the database. Documents that were not enriched stay in the database,
 * so a second run() on the same Corpus shows what a later pass does with them. Slow answers and
 * deadlines use real time in milliseconds, while tests of waits lasting minutes move a clock by
 * hand.
 */
#include "quarry/enrich/enrich.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/fd.h"
#include "common/log.h"
#include "quarry/chunk/chunker.h"
#include "testkit/fake_openai.h"
#include "testkit/hung_server.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using testkit::ChatAnswer;

// Of the ten fact items five survive. Those with the pages 0, -2, 1.5 and "3" are kept without a
// page. The empty kind, the blank key, the empty value, the missing kind and the bare string each
// lose their item.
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
  ASSERT_EQ(record->facts.size(), 5u);  // "e" has no kind the schema allows
  EXPECT_EQ(record->facts[0].key, "amount");
  EXPECT_EQ(record->facts[0].value, "$1,200.50");
  EXPECT_EQ(record->facts[0].page, 4);
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(record->facts[i].page.has_value()) << i;

  // A title of blanks alone comes out as no title, and facts given as an object instead of an
  // array count as no facts. Neither makes the reply fail.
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
  // A wrong type is reported like a missing field, and a reply that is an array fails on doc_type,
  // the first field looked up.
  for (const auto& c : failures)
    EXPECT_EQ(enrichment_record(nlohmann::json::parse(c.reply)).error().display(), c.error) << c.reply;
}

// A model's reply is outside input: a runaway answer cannot fill the index.
TEST(EnrichmentRecordTest, CountsLengthsAndKindsAreBounded) {
  nlohmann::json facts = nlohmann::json::array();
  for (int i = 0; i < 100'000; ++i) facts.push_back({{"key", "k" + std::to_string(i)}, {"value", "v"}, {"kind", "other"}});
  // One fact of an unknown kind and one with an overlong value come first in the list, to show
  // that refused facts use up no places: the first one kept is k2.
  facts[0]["kind"] = "color";
  facts[1]["value"] = std::string(kEnrichValueChars + 1, 'v');
  nlohmann::json tags = nlohmann::json::array();
  for (int i = 0; i < 50'000; ++i) tags.push_back("tag" + std::to_string(i));
  tags[0] = std::string(kEnrichTagChars + 1, 't');
  // The summary and title are too long as well, but they are shortened where an overlong fact or
  // tag is dropped.
  const nlohmann::json reply = {{"doc_type", "receipt"}, {"summary", std::string(kEnrichSummaryChars + 10, 's')},
                                {"title", std::string(kEnrichTitleChars * 2, 'T')}, {"facts", facts}, {"tags", tags}};
  std::string dropped;
  auto record = enrichment_record(reply, &dropped);
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->facts.size(), kEnrichMaxFacts);
  EXPECT_EQ(record->facts.front().key, "k2");
  EXPECT_EQ(record->tags.size(), kEnrichMaxTags);
  EXPECT_EQ(record->tags.front(), "tag1");
  EXPECT_EQ(record->summary.size(), kEnrichSummaryChars);
  EXPECT_EQ(record->title->size(), kEnrichTitleChars);
  // The order follows the steps of enrichment_record: summary, facts, tags, then title. The counts
  // add up: 100,000 facts less 2 refused and 200 kept leave 99,798, and 50,000 tags less 1 refused
  // and 16 kept leave 49,983.
  EXPECT_EQ(dropped,
            "summary cut to 4000 characters, 1 fact(s) of a kind other than date, amount, party, address or other, "
            "1 fact(s) with a key over 100 or a value over 1000 characters, 99798 fact(s) beyond 200, "
            "1 tag(s) over 64 characters, 49983 tag(s) beyond 16, title cut to 300 characters");
  // The starting text shows that the note is overwritten even when there is nothing to report.
  std::string none = "untouched";
  ASSERT_TRUE(enrichment_record(nlohmann::json::parse(R"({"doc_type":"x","summary":"y"})"), &none).ok());
  EXPECT_EQ(none, "");
}

TEST(EnrichmentTextTest, ChunksUpToTheCapWithoutSummaries) {
  std::vector<ChunkRow> chunks(3);
  chunks[0].is_summary = true;
  chunks[0].text = "summary";
  chunks[1].text = "one";
  chunks[2].text = "two";
  // The summary chunk is left out, and each chunk that goes in is followed by a blank line, the
  // last one too.
  EXPECT_EQ(enrichment_text(chunks), "one\n\ntwo\n\n");
  // A single chunk longer than the cap is cut to exactly kEnrichTextChars, which leaves no room
  // for its blank line or for the chunk after it.
  chunks[1].text = std::string(20'000, 'x');
  EXPECT_EQ(enrichment_text(chunks), std::string(kEnrichTextChars, 'x'));
  EXPECT_EQ(enrichment_text({}), "");
}

// Records what enrichment asks of the OCR helper.
struct RenderingSidecar final : OcrSidecar {
  // Mutable because the interface's methods are const, yet each render call has to be recorded.
  mutable std::vector<std::string> calls;
  bool fail = false;
  Result<TextReply> pdf_text(const fs::path&) const override { return TextReply{}; }
  Result<std::vector<OcrPage>> ocr_pdf(const fs::path&, std::span<const uint64_t>, uint32_t) const override {
    return std::vector<OcrPage>{};
  }
  Result<OcrPage> ocr_image(const fs::path&) const override { return OcrPage{}; }
  Result<std::vector<RenderPage>> render_pdf(const fs::path&, std::span<const uint64_t> pages,
                                             uint32_t dpi) const override {
    // Resolution and page numbers go into one string, such as "render-pdf 150 0 1", so a test can
    // compare whole calls. The call is recorded before `fail` is looked at, so a failed one shows
    // up too.
    std::string call = "render-pdf " + std::to_string(dpi);
    std::vector<RenderPage> out;
    for (uint64_t p : pages) {
      call += " " + std::to_string(p);
      // The page number inside the image data lets a test tell which page ended up in which part
      // of the message.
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

// The setting for a whole pass. The directory is declared first, so it exists before the database
// is opened in it and is removed after the database is closed. The loader captures `this` and
// tools points at loaders, so a Corpus must stay where it was built.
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
    // Two different names, so that a request shows which of the models was chosen for it.
    config.llm.model = "text-model";
    config.llm.vision_model = "vision-model";
    loaders.ensure_sidecar = [this](const fs::path& bin) -> Result<std::unique_ptr<OcrSidecar>> {
      ++sidecar_loads;
      EXPECT_EQ(bin, dir / "data" / "bin");
      // The loader must hand over an object the caller owns, while the tests read the stub's calls
      // after the pass. This wrapper is what the caller owns and destroys; it forwards each call
      // to the stub that stays in the Corpus.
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
    // The file is written as well as indexed, because rendering works from the file on disk. The
    // returned id is the one the database gave the document.
    dir.write("root/" + rel_path, text);
    auto pieces = chunk::chunk_text(text, 750, 80);
    EXPECT_TRUE(db.upsert_indexed_file(rel_path, kind, 1, mtime, "h", std::nullopt, pages, pieces, 1).ok());
    return db.document_by_path(rel_path)->value().id;
  }

  // Each request answered by the model for the file it names.
  void answer_by_path(std::map<std::string, std::vector<ChatAnswer>> by_path) {
    // The server keeps the handler after this function returns, so the scripts live in shared
    // memory. Each path has a script of its own, so what one document is answered does not depend
    // on how many requests came for the others.
    auto scripts = std::make_shared<std::map<std::string, std::function<ChatAnswer(const std::string&)>>>();
    for (auto& [path, answers] : by_path) (*scripts)[path] = testkit::chat_script(std::move(answers));
    testkit::serve_chat_answers(server, [scripts](const std::string& body) {
      const std::string user = nlohmann::json::parse(body)["messages"][1]["content"][0]["text"];
      // The prompt opens with "File path: ", which is 11 characters. For closing.pdf the line ends
      // at position 22, so the 11 characters from position 11 are the path.
      const std::string path = user.substr(11, user.find('\n') - 11);
      auto it = scripts->find(path);
      // A path without a script gets an answer that is not JSON, so a document the test forgot
      // fails visibly.
      return it == scripts->end() ? ChatAnswer("no script") : it->second(body);
    });
  }

  // The chat requests (the endpoint probes aside).
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests())
      if (r.method == "POST") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  size_t chat_requests() const { return bodies().size(); }

  // Each call is a fresh pass over the same database, configuration and tools, so a test can
  // change one setting between two calls and see its effect.
  Result<EnrichReport> run(std::optional<fs::path> pause = std::nullopt) {
    return enrich_pending(db, config, false, kNoEnrichLimit, pause, tools);
  }
};

// A loopback port with nothing listening: bound, then closed.
int closed_loopback_port() {
  // Port 0 makes the system pick a free port, which getsockname then reads back. The socket closes
  // on return without ever having listened, so a connection to that port is refused.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The title is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
// `facts` is pasted as JSON text, not as a string.
std::string good_answer(const std::string& title, const std::string& facts = "[]") {
  return R"({"title":")" + title + R"(","doc_type":"receipt","summary":"Summary of )" + title +
         R"(.","facts":)" + facts + R"(,"tags":["home"]})";
}

TEST(EnrichPendingTest, EnrichesASmallCorpusWithPageImages) {
  Corpus c;
  // The falling times fix the order in which the documents are sent, and the checks on the request
  // bodies further down rely on it. The page counts cover the cases for rendering: many, one and
  // unknown.
  const int64_t closing = c.add("closing.pdf", "pdf", "Closing statement, sale price 500,000.", 50, 30);
  c.add("one-page.pdf", "pdf", "One page.", 40, 1);
  c.add("unknown-pages.pdf", "pdf", "No count.", 30);
  c.add("photo.jpg", "image", "", 20);
  const int64_t notes = c.add("notes.md", "markdown", "Garden notes.", 10);
  // One answer sits in a code fence and another between polite phrases. Both must be read as they
  // are: five requests for five documents leave no room for a repair request.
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
  // Four documents need images, but the helper is loaded once for the whole pass.
  EXPECT_EQ(c.sidecar_loads, 1);
  // Of the 30 pages just the first two are rendered, numbered from 0. A single page or an unknown
  // count gives page 0 alone, the photo goes through render_image, and the markdown file asks for
  // nothing.
  EXPECT_EQ(c.sidecar.calls, (std::vector<std::string>{"render-pdf 150 0 1", "render-pdf 150 0", "render-pdf 150 0",
                                                       "render-image"}));

  const auto bodies = c.bodies();
  ASSERT_EQ(bodies.size(), 5u);
  const auto& first = bodies[0];
  EXPECT_EQ(first["model"], "vision-model");
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "document_enrichment");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().ends_with("never invent values."));
  const auto& content = first["messages"][1]["content"];
  // One text part and two page images.
  ASSERT_EQ(content.size(), 3u);
  // The three line ends before the closing dashes are the two that follow each chunk and the one
  // in front of the dashes.
  EXPECT_EQ(content[0]["text"],
            "File path: closing.pdf\nFile kind: pdf\n\nExtracted text (may be OCR, may be empty for pure images):\n"
            "---\nClosing statement, sale price 500,000.\n\n\n---");
  // The helper's data goes into the URL unchanged, so it has to come from the helper already
  // encoded.
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,PNG0");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64,PNG1");
  EXPECT_EQ(bodies[3]["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,PICTURE");
  // Without images the request goes to the text model and has a single text part.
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
  // A second, read-only connection reads the facts table directly, to see the normalised values as
  // stored.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((c.dir / "data" / "index.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT key, value_norm, page FROM facts ORDER BY key", -1, &stmt, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  // SQLite returns 0 for a NULL read as an integer. Stored pages start at 1, so "@0" here means
  // that the fact has no page.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "=" +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + "@" +
                   std::to_string(sqlite3_column_int64(stmt, 2)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  // "$500,000.00" is stored as 500000 and "March 3, 2024" as 2024-03-03.
  EXPECT_EQ(rows, (std::vector<std::string>{"closing_date=2024-03-03@0", "sale_price=500000@1"}));

  // Nothing is pending any more.
  auto again = c.run();
  EXPECT_EQ(again->summary(), "0 enriched, 0 failed");
  // Still the five requests of the first pass: an enriched document is not sent again.
  EXPECT_EQ(c.chat_requests(), 5u);
}

TEST(EnrichPendingTest, ABadOrSlowAnswerFailsOnlyItsDocument) {
  Corpus c;
  // Well below the 600 ms that the slow answer takes.
  c.tools.limits.total = std::chrono::milliseconds(200);
  c.add("bad.md", "markdown", "Bad.", 30);
  c.add("slow.md", "markdown", "Slow.", 20);
  c.add("fine.md", "markdown", "Fine.", 10);
  // bad.md has one broken answer for the request and one for its repair, and the logged error
  // quotes the second. The first answer for fine.md is valid JSON without a doc_type, which fails
  // at once and leaves the good answer for the next pass.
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
  // Two requests for bad.md and one each for the other two.
  EXPECT_EQ(c.chat_requests(), 4u);  // one repair request, for the unparsable answer only
  // Failed documents stay pending for the next pass, which succeeds where the model does.
  EXPECT_EQ(c.db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 3u);
  auto next = c.run();
  // fine.md now gets its good answer, while bad.md and slow.md fail as before.
  EXPECT_EQ(next->summary(), "1 enriched, 2 failed");
}

// A server that is down, hung, goes away mid-pass or fails document after document ends the
// pass with one line naming the endpoint and the reason; the documents stay pending.
TEST(EnrichPendingTest, AFailingModelEndsThePassWithOneMessage) {
  testkit::HungServer hung;
  struct Case {
    const char* name;
    std::function<void(Corpus&)> serve;  // empty: the endpoint below
    std::string endpoint;
    EnrichStop stop;
    std::string reason;  // after "enrichment stopped: "
    // Each row adds up to the five documents of the pass.
    uint64_t enriched, failed, left;
  } cases[] = {
      {"nothing listening", {}, "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1",
       EnrichStop::ModelUnreachable, "no language model answers at http://127.0.0.1:", 0, 0, 5},
      {"hung", {}, hung.base_url() + "/v1", EnrichStop::ModelUnreachable,
       "no language model answers at " + hung.base_url() + "/v1: no answer within 200 ms", 0, 0, 5},
      {"gone mid-pass",
       [](Corpus& c) {
         // The count is shared by the chat and the probe handlers, which both outlive this
         // function, and it is atomic because requests may be served on other threads.
         auto answered = std::make_shared<std::atomic<int>>(0);
         testkit::serve_chat_answers(c.server, [answered](const std::string&) {
           return ++*answered == 1 ? ChatAnswer(good_answer("First"))
                                   : ChatAnswer::slow(good_answer("Late"), std::chrono::milliseconds(400));
         });
         c.server.on("GET", "/v1/models", [answered](const testkit::FakeHttpServer::Request&) {
           // Once a second chat request has come in, the probe is slower than its 200 ms limit
           // too. With both silent, the pass blames the server and not the document: one enriched,
           // none failed, four left.
           if (*answered > 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));
           return testkit::FakeHttpServer::Reply{200, R"({"data":[]})"};
         });
       },
       "", EnrichStop::ModelUnreachable, "the language model at ", 1, 0, 4},
      {"failing in a row",
       [](Corpus& c) { testkit::serve_chat_answers(c.server, testkit::chat_script({"not json at all"})); }, "",
       EnrichStop::ModelFailing, "the last 3 documents sent to the language model at ", 0, 3, 2},
  };
  for (const auto& k : cases) {
    Corpus c;
    c.tools.limits.total = std::chrono::milliseconds(200);
    c.tools.limits.probe = std::chrono::milliseconds(200);
    for (int i = 0; i < 5; ++i) c.add("d" + std::to_string(i) + ".md", "markdown", "D.", 10 - i);
    if (k.serve) k.serve(c);
    else c.config.llm.base_url = k.endpoint;
    common::LogCapture logs;
    auto report = c.run();
    // A pass that stops early is still a successful result; `stop` carries the reason.
    ASSERT_TRUE(report.ok()) << k.name << ": " << report.error().display();
    EXPECT_EQ(report->stop, k.stop) << k.name;
    EXPECT_EQ(report->enriched, k.enriched) << k.name;
    EXPECT_EQ(report->failed, k.failed) << k.name;
    EXPECT_EQ(report->left, k.left) << k.name;
    EXPECT_TRUE(report->nothing_could_be_enriched() == (k.enriched == 0)) << k.name;
    const auto stops = logs.find("enrichment stopped: ");
    ASSERT_EQ(stops.size(), 1u) << k.name;
    EXPECT_EQ(stops[0].level, common::LogLevel::Warn);
    EXPECT_TRUE(stops[0].message.starts_with("enrichment stopped: " + k.reason)) << k.name << ": " << stops[0].message;
    EXPECT_NE(stops[0].message.find(std::to_string(k.left) + " document(s) stay pending"), std::string::npos);
    EXPECT_NE(stops[0].message.find("enrich = false in [llm]"), std::string::npos);
    EXPECT_EQ(logs.find("enrichment failed for").size(), k.failed) << k.name;
    // Failed documents stay pending along with those not reached: in the last row 3 failed and 2
    // left make 5.
    EXPECT_EQ(c.db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 5 - k.enriched) << k.name;
  }
}

TEST(EnrichPendingTest, BatchesBudgetsAndInterruptions) {
  {
    Corpus c;
    for (int i = 0; i < 3; ++i) c.add("d" + std::to_string(i) + ".md", "markdown", "D.", 10 - i);
    testkit::serve_chat_answers(c.server, testkit::chat_script({good_answer("D")}));
    // Two of the three documents fill the batch, so the pass ends as Bounded with one left.
    c.tools.bounds.batch = 2;
    auto report = c.run();
    EXPECT_EQ(report->enriched, 2u);
    EXPECT_EQ(report->stop, EnrichStop::Bounded);
    EXPECT_EQ(report->left, 1u);
    // The batch limit is lifted again, so that the budget is the one bound in play. At zero it is
    // spent from the start, yet the remaining document is enriched, so repeated passes still get
    // through a backlog.
    c.tools.bounds.batch = kNoEnrichLimit;
    c.tools.bounds.budget = std::chrono::milliseconds(0);  // always at least one document
    EXPECT_EQ(c.run()->enriched, 1u);
  }
  {
    // A request in flight to a model that takes its time ends as soon as the caller has new
    // files to index; the document is not held against the model.
    Corpus c;
    c.add("a.md", "markdown", "A.", 1);
    testkit::serve_chat_answers(c.server, testkit::chat_script({ChatAnswer::slow(good_answer("A"), std::chrono::seconds(3))}));
    std::atomic<bool> urgent{false};
    // Read by the pass while the other thread sets it, hence the atomic.
    c.tools.limits.interrupted = [&] { return urgent.load(); };
    EnrichBackoff backoff;
    c.tools.backoff = &backoff;
    // The flag is raised once the server has received the request. Set earlier, it could end the
    // pass before anything was in flight, and the test would miss the case it is for.
    std::thread later([&] {
      while (c.chat_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      urgent = true;
    });
    common::LogCapture logs;
    auto report = c.run();
    later.join();
    EXPECT_EQ(report->stop, EnrichStop::Interrupted);
    EXPECT_EQ(report->failed, 0u);
    EXPECT_EQ(report->left, 1u);
    // Still due at once: the interruption has put no wait on the document.
    EXPECT_TRUE(backoff.document_due(c.db.document_by_path("a.md")->value().id));
    EXPECT_TRUE(logs.find("enrichment failed").empty());
    EXPECT_TRUE(logs.find("enrichment stopped").empty());
  }
}

// A model that lists itself but never finishes a chat: at the deadline the request in flight is
// cut and the pass ends bounded, every document still pending and none counted as failed.
TEST(EnrichPendingTest, ADeadlineCutsAStalledRequestAndLeavesTheBacklogPending) {
  Corpus c;
  for (int i = 0; i < 3; ++i) c.add("d" + std::to_string(i) + ".md", "markdown", "D.", 10 - i);
  c.server.on("GET", "/v1/models", [](const auto&) { return testkit::FakeHttpServer::Reply(200, R"({"data":[]})"); });
  c.server.on("POST", "/v1/chat/completions", [](const auto&) {
    // The reply starts with status 200 and an empty piece, then the connection is held open, so
    // the client sees an answer that has begun but does not end.
    testkit::FakeHttpServer::Reply stalled(200, "");
    stalled.chunks = {{"", std::chrono::milliseconds(0)}};
    stalled.holdOpen = true;
    return stalled;
  });
  c.tools.bounds.deadline = std::chrono::milliseconds(300);
  std::vector<std::pair<size_t, std::string>> started;
  // Called once for the pass, with the number of documents in the batch and the endpoint.
  c.tools.on_start = [&](size_t batch, const std::string& endpoint) { started.emplace_back(batch, endpoint); };
  common::LogCapture logs;
  auto report = c.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->stop, EnrichStop::Bounded);
  EXPECT_EQ(report->enriched, 0u);
  EXPECT_EQ(report->failed, 0u);
  EXPECT_EQ(report->left, 3u);
  // Once the deadline has cut the first request, the pass does not move on to the second document.
  EXPECT_EQ(c.chat_requests(), 1u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::make_pair(size_t{3}, c.config.llm.base_url));
  EXPECT_TRUE(logs.find("enrichment failed").empty());
  EXPECT_EQ(c.db.documents_needing_enrichment(false, kNoEnrichLimit)->size(), 3u);
}

TEST(EnrichPendingTest, DocumentsThatKeepFailingAndADeadEndpointWait) {
  // The clock function holds a copy of this pointer, so adding to *now moves time for the backoff
  // without any real waiting.
  auto now = std::make_shared<EnrichBackoff::Clock::time_point>(EnrichBackoff::Clock::now());
  EnrichBackoff backoff([now] { return *now; });
  Corpus c;
  c.tools.backoff = &backoff;
  c.add("bad.md", "markdown", "Bad.", 2);
  c.add("good.md", "markdown", "Good.", 1);
  c.answer_by_path({{"bad.md", {"nonsense"}}, {"good.md", {good_answer("Good")}}});
  EXPECT_EQ(c.run()->summary(), "1 enriched, 1 failed");
  EXPECT_EQ(c.chat_requests(), 3u);  // the failing one with its repair request

  // The failing document waits a few minutes, then twice as long after its next failure.
  auto waiting = c.run();
  EXPECT_EQ(waiting->deferred, 1u);
  // The waiting document is reported as deferred and costs no request.
  EXPECT_EQ(c.chat_requests(), 3u);
  ASSERT_TRUE(backoff.next_due());
  EXPECT_EQ(*backoff.next_due() - *now, std::chrono::minutes(5));
  *now += std::chrono::minutes(5);
  EXPECT_EQ(c.run()->failed, 1u);
  // The first failure brought a wait of 5 minutes, the second one of 10.
  EXPECT_EQ(*backoff.next_due() - *now, std::chrono::minutes(10));

  // An endpoint that does not answer is not asked again for a minute, and a repeat of the same
  // reason is logged quietly.
  *now += std::chrono::minutes(10);
  // The ten minutes just added make bad.md due again. Without a due document the pass would have
  // no reason to try the endpoint.
  c.config.llm.base_url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1";
  common::LogCapture logs;
  EXPECT_EQ(c.run()->stop, EnrichStop::ModelUnreachable);
  // Within the minute the pass ends without trying the endpoint and logs no stop line, which is
  // why three runs leave two lines below.
  EXPECT_EQ(c.run()->stop, EnrichStop::Waiting);
  *now += std::chrono::minutes(1);
  EXPECT_EQ(c.run()->stop, EnrichStop::ModelUnreachable);
  const auto stops = logs.find("enrichment stopped");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].level, common::LogLevel::Warn);
  EXPECT_EQ(stops[1].level, common::LogLevel::Debug);
}

TEST(EnrichPendingTest, PauseNothingPendingAndRenderFailures) {
  {
    Corpus c;
    c.add("a.md", "markdown", "A.", 1);
    c.answer_by_path({{"a.md", {good_answer("A")}}});
    // An empty file will do: its presence is the signal.
    const fs::path pause = c.dir.write("data/pause", "");
    auto report = c.run(pause);
    EXPECT_EQ(report->summary(), "0 enriched, 0 failed, yielded early");
    EXPECT_TRUE(c.server.requests().empty());  // not even a probe
    EXPECT_EQ(c.run()->enriched, 1u);  // without the pause file it goes on
  }
  {
    // The request in flight when the pause file appears is ended by the server (it gave way to
    // the app's user): the document is not counted as failed, nor kept waiting, and the next
    // pass enriches it first.
    auto now = std::make_shared<EnrichBackoff::Clock::time_point>(EnrichBackoff::Clock::now());
    EnrichBackoff backoff([now] { return *now; });
    Corpus c;
    c.tools.backoff = &backoff;
    c.add("a.md", "markdown", "A.", 2);
    c.add("b.md", "markdown", "B.", 1);
    const fs::path pause = c.dir / "data" / "pause";
    auto asked = std::make_shared<int>(0);
    // The first request, whichever document it is for, creates the pause file and is refused with
    // 503; later ones get a good answer. The title comes from the first letter of the path, at
    // position 11 of the prompt.
    testkit::serve_chat_answers(c.server, [&c, asked](const std::string& body) {
      const std::string user = nlohmann::json::parse(body)["messages"][1]["content"][0]["text"];
      const std::string title = user.substr(11, 1) == "a" ? "A" : "B";
      if ((*asked)++ > 0) return ChatAnswer(good_answer(title));
      c.dir.write("data/pause", "");
      return ChatAnswer::reply({503, R"({"error":{"type":"service_unavailable","message":"gave way"}})"});
    });
    common::LogCapture logs;
    auto report = c.run(pause);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->summary(), "0 enriched, 0 failed, yielded early");
    EXPECT_TRUE(logs.find("enrichment failed").empty());
    // No wait was recorded, so the next pass can take the document straight away.
    EXPECT_FALSE(backoff.next_due());
    // If the file stayed, the next pass would yield as well.
    fs::remove(pause);
    report = c.run(pause);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->summary(), "2 enriched, 0 failed");
    // The refused request and one for each of the two documents.
    EXPECT_EQ(c.bodies().size(), 3u);
  }
  {
    Corpus c;
    c.config.llm.base_url = "http://192.168.1.5:1234/v1";  // refused, but never built
    // With nothing pending the pass ends before the endpoint is checked. Once a document is added,
    // the same configuration makes the pass return an error.
    EXPECT_EQ(c.run()->summary(), "0 enriched, 0 failed");
    c.add("a.md", "markdown", "A.", 1);
    EXPECT_TRUE(c.run().error().display().starts_with("llm.base_url http://192.168.1.5:1234/v1 is not a loopback"));
  }
  {
    Corpus c;
    c.add("scan.pdf", "pdf", "Scanned.", 3, 2);
    c.add("linked.png", "image", "", 2);
    // The image is swapped for a link after indexing, so the index still lists it as an ordinary
    // picture when the pass comes to render it.
    fs::remove(c.dir / "root" / "linked.png");
    fs::create_symlink("/etc/hostname", c.dir / "root" / "linked.png");
    c.sidecar.fail = true;
    c.answer_by_path({{"scan.pdf", {good_answer("Scan")}}, {"linked.png", {good_answer("Linked")}}});
    common::LogCapture logs;
    // A failed rendering costs a document its images, not its enrichment: both are sent with the
    // text part alone, and a warning says why.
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
    // A helper that cannot be loaded at all ends the pass with the loader's error, where a single
    // failed rendering is just a warning.
    c.loaders.ensure_sidecar = [](const fs::path&) -> Result<std::unique_ptr<OcrSidecar>> {
      return common::fail(Error("helper missing"));
    };
    EXPECT_EQ(c.run().error().display(), "helper missing");
  }
}

}  // namespace
}  // namespace quarry
