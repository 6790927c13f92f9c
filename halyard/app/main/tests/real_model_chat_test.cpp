// The assistant on published weights, as a person's first run goes: a fresh home with a dozen
// documents of the person's own, the app's model pipeline downloading a chat model from the hub
// the machine names (listing, digests, manifest), quarry indexing the documents with an embedder
// downloaded from the same hub, and the app's own tessel serving the downloaded folder. Each
// question is one run of the app's chat self-test; every turn must end without a failure and
// every source it names must be one of the documents and open. Whether the model searched,
// said the fact only that document holds and cited it is printed per question with its time to
// first token: that score measures the model, not the app.
//
// The downloaded folder stays in the model cache (HOMESTEAD_MODELS_DIR), so the pipeline fetches
// it once per machine and later runs find it proven by its manifest.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "halyard/helpers/models/chat_template_file.h"
#include "testkit/child_process.h"
#include "testkit/halyard/quarry_service.h"
#include "testkit/ports.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApp = HALYARD_APP;
constexpr const char* kQuarry = HALYARD_HELPERS_DIR "/quarry";
constexpr const char* kTessel = HALYARD_HELPERS_DIR "/tessel";
constexpr const char* kModelRepo = "HuggingFaceTB/SmolLM2-360M-Instruct";
// The pipeline's id for the repository, and the folder name tessel serves it by.
constexpr const char* kModelId = "HuggingFaceTB__SmolLM2-360M-Instruct";
constexpr const char* kEmbedderRepo = "sentence-transformers/all-MiniLM-L6-v2";
// Looked up under the real home, before a test points $HOME at its own. One models folder per
// repository: its manifest names the one model it holds.
const fs::path kModels = testkit::model_cache_dir() / "halyard" / kModelRepo;
const fs::path kModelCache = testkit::model_cache_dir();

struct Document {
  const char* name;
  const char* text;
};

// Facts no model knows: each question below is answerable from one document only.
constexpr Document kDocuments[] = {
    {"lease.txt",
     "Tenancy agreement for Flat 3, 14 Larch Row.\nThe tenancy ends on 2027-03-31. The monthly rent is 1,140 pounds, "
     "paid on the first day of each month to Moorcroft Lettings.\n"},
    {"boiler_service.txt",
     "Boiler service record.\nThe boiler was serviced on 2026-10-14 by Dana Okafor of Hartwell Heating. The system "
     "pressure was set to 1.4 bar and the next service is due in October 2027.\n"},
    {"packing_list.md",
     "# Packing list for the Skye trip\n\n- tent and groundsheet\n- the tent pegs are in the blue crate in the "
     "garage\n- two head torches\n- midge spray\n"},
    {"vet_record.txt",
     "Fernside Vets record for Miso the cat.\nMiso had her rabies vaccination on 2026-05-02. Her booster is due on "
     "2027-05-02.\n"},
    {"wifi_router.txt",
     "Home network notes.\nThe guest network is called Birchwood-Guest and its password is plum-ladder-42. The "
     "router's admin page is at 192.168.1.1.\n"},
    {"car_insurance.txt",
     "Car insurance schedule.\nPolicy number KX-88213 with Greyfield Insurance covers the green Skoda. It renews on "
     "2027-01-19.\n"},
    {"sourdough.md",
     "# Sourdough\n\nFeed the starter the night before. Mix 500 g flour with 350 g water, rest an hour, add 10 g salt, "
     "fold four times, prove overnight in the fridge.\n"},
    {"garden_plan.md",
     "# Garden plan\n\nThe raspberry canes go along the north fence. Garlic is planted in the second raised bed in "
     "November.\n"},
    {"bike_repair.txt",
     "Receipt from Spokes and Sprockets.\nNew rear derailleur fitted and chain replaced, 86 pounds, paid by card.\n"},
    {"school_terms.txt",
     "Ashgrove Primary term dates.\nThe spring term starts on 2027-01-06 and half term is the week of 2027-02-15.\n"},
    {"pension_letter.txt",
     "Annual pension statement from Northwold Pensions.\nThe projected yearly pension at 67 is 9,420 pounds.\n"},
    {"water_meter.txt",
     "Water meter.\nThe meter is under the cover by the front gate; the last reading was 04381 cubic metres.\n"},
};

struct Question {
  const char* text;
  const char* document;
  const char* fact;  // found in the answer, case as written
};

// SmolLM3-3B's six, answered from the documents the app searches before the model's first round.
constexpr Question kSmolLM3Questions[] = {
    {"When does the tenancy on my flat end?", "lease.txt", "2027-03-31"},
    {"Who serviced my boiler?", "boiler_service.txt", "Okafor"},
    {"Where are the tent pegs for the Skye trip?", "packing_list.md", "blue crate"},
    {"When is Miso's booster vaccination due?", "vet_record.txt", "2027-05-02"},
    {"What is the password of the guest wifi network?", "wifi_router.txt", "plum-ladder-42"},
    {"When does my car insurance renew?", "car_insurance.txt", "2027-01-19"},
};

constexpr Question kQuestions[] = {
    {"When does the tenancy on my flat end?", "lease.txt", "2027-03-31"},
    {"Who serviced my boiler?", "boiler_service.txt", "Okafor"},
    {"Where are the tent pegs for the Skye trip?", "packing_list.md", "blue crate"},
    {"When is Miso's booster vaccination due?", "vet_record.txt", "2027-05-02"},
    {"What is the password of the guest wifi network?", "wifi_router.txt", "plum-ladder-42"},
};

// The self-test lines of the app's log, without time stamp and category; and each one's time.
struct LogLine {
  std::string text;
  std::string stamp;
};

// The ttft_ms values tessel logged, in order.
std::vector<std::string> ttfts(const std::string& log) {
  std::vector<std::string> values;
  std::istringstream lines(log);
  const std::regex value("ttft_ms(?:\x1b\\[[0-9;]*m)?=([0-9]+)");  // coloured or plain
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("TTFT") != std::string::npos && std::regex_search(line, m, value)) values.push_back(m[1]);
  }
  return values;
}

// What tessel logged of each request it served, in order: the prompt's length in tokens and
// how much of it the prompt cache served ("miss", "prefix", …).
std::vector<std::string> servedPrompts(const std::string& log) {
  std::vector<std::string> values;
  std::istringstream lines(log);
  const std::regex length("generate_greedy prompt_len=([0-9]+)"), path("cache_path=(\\S+)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, length)) values.push_back(m[1]);
    else if (line.find("decode_profile") != std::string::npos && std::regex_search(line, m, path) && !values.empty())
      values.back() += "/" + std::string(m[1]);
  }
  return values;
}

std::string fieldOf(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=(\\S*)"))) return {};
  return m[1];
}

class RealModelChat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::hub_serves(kModelRepo, "config.json"))
      TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kModelRepo);
    if (!testkit::hub_serves(kEmbedderRepo, "config.json"))
      TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kEmbedderRepo);
    for (const Document& document : kDocuments) home.write(std::string("Documents/") + document.name, document.text);
    home.write(".local/share/quarry/config.toml",
               "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nmodel = \"all-MiniLM-L6-v2\"\n\n[llm]\nenrich = false\n");
    port = testkit::closed_port();
    home.write(".local/share/vellmar/config.json",
               json{{"inferenceURL", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                    {"model", kModelId},
                    {"documentRoot", "~/Documents"}}
                   .dump());
  }

  // An answer of several lines is one entry: the lines after its first carry no time stamp.
  std::vector<LogLine> selftestLines() const {
    std::vector<LogLine> lines;
    std::istringstream log(testkit::read_file(home.path() / ".local/share/vellmar/logs/halyard.log"));
    const std::regex stamped("^[0-9]{4}-[0-9]{2}-[0-9]{2}T");
    bool inSelftest = false;
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find(" halyard.selftest: ");
      if (at != std::string::npos) lines.push_back({line.substr(at + 19), line.substr(0, at)});
      if (at != std::string::npos || std::regex_search(line, stamped)) inSelftest = at != std::string::npos;
      else if (inSelftest) lines.back().text += "\n" + line;
    }
    return lines;
  }

  // Runs the app with `args` until a self-test line starting with `end` is there, then ends it.
  std::vector<LogLine> runUntil(const std::vector<std::string>& args, const std::vector<std::string>& ends,
                                std::chrono::seconds limit) {
    testkit::ChildProcess app = launch(args);
    const size_t before = selftestLines().size();
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<LogLine> lines;
    auto finished = [&] {
      for (size_t i = before; i < lines.size(); ++i)
        for (const auto& end : ends)
          if (lines[i].text.starts_with(end)) return true;
      return false;
    };
    while (std::chrono::steady_clock::now() < until && !app.exited()) {
      lines = selftestLines();
      if (finished()) break;
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(300ms);  // the citation lines follow the result line at once
    lines = selftestLines();
    std::string awaited;
    for (const auto& end : ends) awaited += (awaited.empty() ? "\"" : " or \"") + end + "\"";
    EXPECT_TRUE(finished()) << "no self-test line starting " << awaited << " within " << limit.count() << " s of "
                            << kApp << (app.exited() ? " (it exited)" : "") << "; its output: " << app.log();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end()};
  }

  testkit::ChildProcess launch(const std::vector<std::string>& args) {
    return testkit::ChildProcess(kApp, args,
                                 {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                  "HOMESTEAD_MODEL_REPO=" + std::string(kModelRepo),
                                  "HOMESTEAD_MODELS_DIR=" + models.string()},
                                 home.path() / "app-output.log");
  }

  // The app's first start on a model just loaded: it warms the server up (the opening every
  // request shares, read once and kept) while the person reads the window. Returns the seconds
  // that took; the questions after it measure what a person asking then waits.
  double firstStart(std::chrono::seconds limit) {
    const size_t before = ttfts(tessel->log()).size();
    const auto started = std::chrono::steady_clock::now();
    testkit::ChildProcess app = launch({"--selftest-index"});
    const auto until = started + limit;
    while (ttfts(tessel->log()).size() == before && std::chrono::steady_clock::now() < until && !app.exited())
      std::this_thread::sleep_for(200ms);
    EXPECT_GT(ttfts(tessel->log()).size(), before) << "the app's launch sent no warm-up\n" << app.log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  bool answers() const {
    return testkit::run_command("curl -fsS -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/v1/models")
               .status == 0;
  }
  bool portFreed() const {
    for (int i = 0; i < 150 && answers(); ++i) std::this_thread::sleep_for(100ms);
    return !answers();
  }

  // quarry's MCP service on the home, where the app's helper manager finds it answering.
  void startQuarry() {
    quarry.emplace(kQuarry, home.path());
    ASSERT_EQ(quarry->failure(), std::nullopt);
    const std::string address = quarry->url().substr(7, quarry->url().size() - 7 - 4);
    home.write(".config/systemd/user/com.quarry.serve.service",
               "[Service]\nExecStart=" + std::string(kQuarry) + " serve --http " + address + "\n");
  }

  // The app's own tessel on a model folder, where the app looks for its model; every self-test
  // run then finds it answering and uses it.
  void startTessel(const fs::path& folder) {
    tessel.emplace(kTessel,
                   std::vector<std::string>{"serve", "--model", folder.string(), "--host", "127.0.0.1", "--port",
                                            std::to_string(port), "--metrics", "off", "--max-ctx", "16384"},
                   std::vector<std::string>{"NO_COLOR=1"}, home.path() / "tessel.log");
    bool answering = false;
    for (int i = 0; i < 3000 && !answering && !tessel->exited(); ++i) {
      answering = answers();
      if (!answering) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answering) << tessel->log();
  }

  struct Score {
    int searched = 0, fact = 0, cited = 0, right = 0;  // right: the fact and its document cited
  };

  // Each question as one run of the app's chat self-test, printed with whether the model
  // searched, said the fact and cited the document that holds it, and each request's time to
  // first token. Every turn must end without a failure, and every source it names must be one
  // of the documents and open.
  Score askEach(std::span<const Question> questions, bool searchCounts, std::chrono::seconds limit) {
    Score score;
    for (const Question& question : questions) {
      const size_t ttftSeen = ttfts(tessel->log()).size(), servedSeen = servedPrompts(tessel->log()).size();
      const auto asked = std::chrono::steady_clock::now();
      const auto lines = runUntil({"--selftest", question.text}, {"SELFTEST result:", "SELFTEST blocked:"}, limit);
      const double turnSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      std::string result, text;
      std::vector<std::string> citations;
      for (const auto& line : lines) {
        if (line.text.starts_with("SELFTEST result:") || line.text.starts_with("SELFTEST blocked:")) result = line.text;
        if (line.text.starts_with("SELFTEST text: ")) text = line.text.substr(15);
        if (line.text.starts_with("SELFTEST citation: ")) citations.push_back(line.text.substr(19));
      }
      // Every request the run made (the app's warm-up and title requests among them); the turn's
      // own is the one the person waits on.
      std::string ttft;
      const auto all = ttfts(tessel->log());
      for (size_t i = ttftSeen; i < all.size(); ++i) ttft += (ttft.empty() ? "" : ",") + all[i];
      std::string served;
      const auto prompts = servedPrompts(tessel->log());
      for (size_t i = servedSeen; i < prompts.size(); ++i) served += (served.empty() ? "" : ",") + prompts[i];
      EXPECT_TRUE(result.starts_with("SELFTEST result:")) << question.text << ": " << result;
      EXPECT_EQ(fieldOf(result, "failure"), "none") << question.text << ": " << result;
      bool cited = false;
      for (const auto& citation : citations) {
        const std::string name = citation.substr(0, citation.find(' '));
        const fs::path document = home.path() / "Documents" / name;
        EXPECT_TRUE(fs::exists(document)) << question.text << ": " << citation;
        if (!fs::exists(document)) continue;
        const bool opens = citation.find("openable=true path=" + fs::canonical(document).string()) != std::string::npos;
        EXPECT_TRUE(opens) << question.text << ": " << citation;
        cited |= opens && name == question.document;
      }
      const bool searched = !fieldOf(result, "tools").empty() && fieldOf(result, "tools") != "0";
      const bool factSaid = text.find(question.fact) != std::string::npos;
      const bool ok = (searched || !searchCounts) && factSaid && cited;
      score.searched += searched ? 1 : 0;
      score.fact += factSaid ? 1 : 0;
      score.cited += cited ? 1 : 0;
      score.right += ok ? 1 : 0;
      std::printf("[ question ] %s | %s | searched=%d fact=%d cited=%d | ttft_ms=[%s] prompts=[%s] turn=%.1fs | %s\n",
                  ok ? "RIGHT" : "WRONG", question.text, searched, factSaid, cited, ttft.c_str(), served.c_str(),
                  turnSeconds, text.c_str());
    }
    return score;
  }

  testkit::TempDir home{"bramble-real-chat"};
  testkit::ScopedEnv homeVar{"HOME", home.path().c_str()};
  testkit::ScopedEnv dataVar{"XDG_DATA_HOME", nullptr};
  testkit::ScopedEnv configVar{"XDG_CONFIG_HOME", nullptr};
  testkit::ScopedEnv noSystemctl{"QUARRY_NO_SYSTEMCTL", "1"};
  const fs::path models = kModels;
  int port = 0;
  std::optional<testkit::QuarryService> quarry;
  std::optional<testkit::ChildProcess> tessel;
};

// What it asserts: the pipeline downloads and proves the model, and every turn on it ends
// without a failure with only sources that are the person's documents and open. Whether the
// model searched, said the fact and cited its document is printed, not asserted.
TEST_F(RealModelChat, EveryTurnOnTheDownloadedModelEndsWithoutAFailureAndItsSourcesOpen) {
  // quarry's first scan downloads its embedder from the hub and embeds every document. The
  // config names all-MiniLM-L6-v2: not every hub serves quarry's default, bge-small-en-v1.5.
  const auto scanned = testkit::run_command(std::string(kQuarry) + " scan");
  ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  ASSERT_TRUE(scanned.out.starts_with("12 indexed")) << scanned.out << scanned.err;
  ASSERT_EQ(scanned.out.find(" 0 chunks embedded"), std::string::npos) << scanned.out << scanned.err;

  // The pipeline: the download the tour's model step starts, proven and recorded, then tessel.
  const auto started = std::chrono::steady_clock::now();
  const auto model = runUntil({"--selftest-model"}, {"MODELTEST done=", "MODELTEST timeout"}, 900s);
  const double pipelineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string done;
  for (const auto& line : model)
    if (line.text.starts_with("MODELTEST done=")) done = line.text;
  ASSERT_EQ(done, "MODELTEST done=ready") << testkit::read_file(home.path() / ".local/share/vellmar/logs/halyard.log");
  // The app stops the tessel it started when it quits: the port is free for the one below.
  ASSERT_TRUE(portFreed()) << "the app's tessel still answers on port " << port << " after the app quit";
  const json manifest = json::parse(testkit::read_file(models / "manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "no manifest in " << models;
  EXPECT_EQ(manifest.value("hfRepo", ""), kModelRepo);
  EXPECT_EQ(manifest.value("source", ""), "downloaded");
  EXPECT_FALSE(manifest["files"].empty());
  const fs::path folder = manifest.value("path", "");
  // The published folder keeps its template in tokenizer_config.json; the server reads it here.
  EXPECT_TRUE(fs::exists(folder / "chat_template.jinja")) << folder;
  std::printf("[ model ] %s in %s, ready after %.1f s (download only on a machine's first run)\n", kModelRepo,
              folder.c_str(), pipelineSeconds);

  startQuarry();
  startTessel(folder);
  const Score score = askEach(kQuestions, true, 300s);
  // How many the model gets right is the model's measure, reported here, not a check of the app.
  std::printf("[ result ] %d of %zu answered with the fact and an openable citation by %s\n", score.right,
              std::size(kQuestions), kModelRepo);
}

// SmolLM3-3B served in the 4-bit form ./x fetch-model writes (the published bf16 folder until
// that form is there), with the app's own chat template, answers the six questions through the
// app's own path: the turn's search before the first round, the passages in the context block,
// the sources under the answer. Each must say the fact and show the document that holds it as a
// source that opens; fewer than five of six fails.
TEST_F(RealModelChat, SmolLM3AnswersFromTheDocumentsWithASourceThatOpens) {
  constexpr const char* kRepo = "HuggingFaceTB/SmolLM3-3B";
  if (!testkit::hub_serves(kRepo, "config.json"))
    TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kRepo);
  const fs::path affine4 = kModelCache / "tessel" / (std::string(kRepo) + "-affine4");
  const fs::path published = kModelCache / kRepo;
  const fs::path source = fs::exists(affine4 / "config.json") ? affine4 : published;
  if (!fs::exists(source / "config.json"))
    TESTKIT_SKIP_OR_FAIL("no " + std::string(kRepo) + " folder in the model cache (./x fetch-model " + kRepo + ")");
  // The folder tessel serves: the form's files, and the template the app writes for SmolLM3.
  const fs::path served = home.path() / "models" / "SmolLM3-3B";
  fs::create_directories(served);
  for (const auto& entry : fs::directory_iterator(source))
    if (entry.is_regular_file() && entry.path().filename() != "chat_template.jinja")
      fs::create_hard_link(entry.path(), served / entry.path().filename());  // tessel refuses shards that resolve outside the folder
  ASSERT_TRUE(halyard::ChatTemplateFile::ensure(served));
  home.write(".local/share/vellmar/config.json",
             json{{"inferenceURL", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                  {"model", "SmolLM3-3B"},
                  {"documentRoot", "~/Documents"}}
                 .dump());

  const auto scanned = testkit::run_command(std::string(kQuarry) + " scan");
  ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  startQuarry();
  startTessel(served);
  std::printf("[ first start ] the app's warm-up took %.1f s\n", firstStart(900s));
  // The app searched, not the model: the fact and its openable source are the measure.
  const Score score = askEach(kSmolLM3Questions, false, 600s);
  std::printf("[ result ] %s (%s): searched %d, fact %d, cited %d; %d of %zu with the fact and an openable source\n",
              kRepo, source.filename().c_str(), score.searched, score.fact, score.cited, score.right,
              std::size(kSmolLM3Questions));
  EXPECT_GE(score.right, 5);
}

}  // namespace
