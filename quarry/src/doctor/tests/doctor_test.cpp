/*
 * Runs the doctor's checks against a temporary folder and local fake servers, and compares status,
 * detail and suggested fix with the expected wording. The fixture supplies a starting
 * configuration; a test then adds or breaks one thing and asks for the affected check by name.
 * Settings, files and server routes changed in a test stay in force for its later steps, so the
 * order of steps matters. GoogleTest builds a new fixture for each test, so these changes do not
 * carry over from one test to the next.
 */
#include "quarry/doctor/doctor.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "quarry/doctor/probes.h"
#include "testkit/bert_folder.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_openai.h"
#include "testkit/hung_server.h"
#include "testkit/temp_dir.h"

namespace quarry::doctor {
namespace {

class DoctorTest : public ::testing::Test {
 protected:
  // Only the docs folder is created here. The data folder is left to the tests, one of which puts
  // a plain file in its place.
  DoctorTest() {
    std::filesystem::create_directories(tmp_ / "docs");
    config_.source.root = (tmp_ / "docs").string();
    config_.index.database_path = (tmp_ / "data" / "index.sqlite").string();
    // The trailing slash is part of the test: the expected details name the endpoint as ".../v1",
    // without it.
    config_.llm.base_url = server_.base_url() + "/v1/";
    options_.ffmpeg = script("ffmpeg-ok", "exit 0");
  }

  // The mode is set after writing because the script is started as a program of its own, which
  // needs the execute bit as well as the "#!" line.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto path = tmp_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs the whole set of checks on each call and picks one out, so a call can also send requests
  // on behalf of the others. An unknown name records a test failure and returns an empty Check, so
  // the caller's comparisons still run.
  Check check(std::string_view name) {
    for (auto& c : run_checks(config_, options_))
      if (c.name == name) return c;
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  // Declared first and therefore destroyed last: the folder object outlives the server and the
  // settings that hold paths into it.
  testkit::TempDir tmp_{"quarry-doctor"};
  testkit::FakeHttpServer server_;
  Config config_;
  DoctorOptions options_;
};

// What a check should report. An empty `fix` means that no advice may be given, which is a
// different expectation from an empty string.
struct Expected {
  CheckStatus status;
  std::string detail;
  std::optional<std::string> fix;
};

// Uses EXPECT and not ASSERT, so one run shows all the fields that differ; `what` tells which
// table row or step they belong to.
void expect_check(const Check& got, const Expected& want, const std::string& what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.detail, want.detail) << what;
  EXPECT_EQ(got.fix, want.fix) << what;
}

// A whisper.cpp model file that ends after its vocabulary, as whisper.cpp's test models do.
std::string weightless_whisper_model() {
  std::string bytes = "lmgg";
  // Appends the four bytes of the value as they lie in memory, so the file has the byte order of
  // the machine running the test.
  auto put = [&](int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  // Eleven values make 44 bytes. With the 4 leading bytes, 12 for the filter, 8 for the two word
  // fields and 2 for the text, the file is 70 bytes long.
  for (int32_t v : {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) put(v);
  put(1);  // one mel filter of one value
  put(1);
  put(0);
  put(1);  // one word
  // The length of the word that follows; it must stay equal to the number of bytes in "hi", or a
  // reader would run past the end or stop short.
  put(2);
  bytes += "hi";
  return bytes;
}

// Fixes the number, order and names of the checks, and the exact detail of each when nothing is
// wrong. It has to supply the model files and server routes itself, since the fixture does not.
TEST_F(DoctorTest, AllSixChecksInOrderAndGreenOnAGoodSetup) {
  server_.on("GET", "/v1/models", [](const auto&) {
    // The third entry has no id but still counts, which is why the last check reports 3 models.
    return testkit::FakeHttpServer::Reply{200, R"({"data":[{"id":"a"},{"id":"b"},{}]})"};
  });
  const auto models = tmp_ / "data" / "models";
  tmp_.write("data/models/whisper/ggml-large-v3-turbo.bin", weightless_whisper_model());
  testkit::bert::write_model_folder(models / "bge-small-en-v1.5", testkit::bert::TinyBert{});
  // The endpoint check also sends a short chat, so serving the model list alone would not turn it
  // green.
  testkit::serve_chat_completions(server_, [](const std::string&) { return std::string("OK"); });
  const auto checks = run_checks(config_, options_);
  // Must stop the test on a mismatch, because the lines below index the vector up to 5.
  ASSERT_EQ(checks.size(), 6u);
  const char* names[] = {"source root",   "index",      "ocr sidecar",
                         "transcription", "embeddings", "llm endpoint"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(checks[i].name, names[i]);
    EXPECT_EQ(checks[i].status, CheckStatus::Ok) << checks[i].name << ": " << checks[i].detail;
    EXPECT_EQ(checks[i].fix, std::nullopt) << checks[i].name;
  }
  EXPECT_EQ(checks[0].detail, config_.source.root + " is readable");
  // Nothing has been indexed, so the counts are 0 and the parentheses after the file count stay
  // empty.
  EXPECT_EQ(checks[1].detail, config_.index.database_path + " — 0 files (), 0 chunks, 0 embedded");
  EXPECT_EQ(checks[2].detail, "OCR helper (poppler + Tesseract) materialized and answering");
  EXPECT_EQ(checks[3].detail, "ffmpeg present; whisper model large-v3-turbo present and whole at " +
                                  (models / "whisper" / "ggml-large-v3-turbo.bin").string());
  EXPECT_EQ(checks[4].detail, "embedded/bge-small-en-v1.5 (weights present in " +
                                  (models / "bge-small-en-v1.5").string() + ")");
  EXPECT_EQ(checks[5].detail, server_.base_url() + "/v1 answered (3 models) and answered a one-token chat");
  EXPECT_FALSE(any_failed(checks));
}

// Covers three ways a root can be unusable, each with its own wording: absent, not a folder, and
// present but closed to this user.
TEST_F(DoctorTest, SourceRootProblems) {
  tmp_.write("a-file", "x");
  const std::string missing = (tmp_ / "missing").string();
  const std::string file = (tmp_ / "a-file").string();
  struct Case {
    std::string root;
    Expected want;
  } cases[] = {
      {missing,
       {CheckStatus::Fail, missing + " does not exist",
        "create it, or set [source] root if your documents live elsewhere"}},
      {file, {CheckStatus::Fail, "could not read " + file + ": Not a directory", "check [source] root"}},
  };
  for (const auto& c : cases) {
    config_.source.root = c.root;
    expect_check(check("source root"), c.want, c.root);
  }
  if (::geteuid() != 0) {  // the superuser reads every folder
    // Mode 0 takes away even the owner's access. It is set back to 0700 after the check, because a
    // recursive delete has to be able to open the folder.
    std::filesystem::create_directories(tmp_ / "locked");
    ::chmod((tmp_ / "locked").c_str(), 0);
    config_.source.root = (tmp_ / "locked").string();
    EXPECT_EQ(check("source root").detail, config_.source.root + " exists but reading it was denied");
    ::chmod((tmp_ / "locked").c_str(), 0700);
  }
}

TEST_F(DoctorTest, IndexAndHelperFailWhereTheirFoldersCannotBe) {
  // A plain file at this path prevents any folder or database from being made beneath it. Unlike a
  // permission bit, this also stops the superuser, so the test needs no check of the user id.
  tmp_.write("data", "a file where the index folder should be");
  const Check index = check("index");
  EXPECT_EQ(index.status, CheckStatus::Fail);
  EXPECT_TRUE(index.detail.starts_with("could not open " + config_.index.database_path + ": "))
      << index.detail;
  EXPECT_EQ(index.fix, "check permissions on the index directory, or move [index] database_path");

  // The same blocked folder also stops the OCR helper, and the fix text points at the index
  // directory for it too.
  const Check helper = check("ocr sidecar");
  EXPECT_EQ(helper.status, CheckStatus::Fail);
  EXPECT_EQ(helper.fix, "PDF/image extraction will fail; check permissions on the index directory");
}

// Model files are reported as they are now: missing ones are not "ok", and a name that the
// scan refuses is a failure here too.
// An index on a disk that is all but full fails the index check, naming the free space. The disk
// is a small file system of its own in a mount namespace of a child process (which needs root;
// elsewhere the test is skipped).
TEST_F(DoctorTest, AFullIndexDiskFailsTheIndexCheck) {
  // Created before the fork so that the child has a mount point; the file system mounted on it is
  // seen by the child alone.
  const auto small = tmp_ / "small";
  std::filesystem::create_directories(small);
  const pid_t child = ::fork();
  // The child reports through its exit code: 77 for no namespace, 1 for a wrong status, 2 for
  // wrong wording, 0 for success. It leaves with _exit, so it neither returns into the test runner
  // nor runs destructors on its copy of the fixture.
  if (child == 0) {
    // The order matters: a new mount namespace first, then its mounts made private so that nothing
    // spreads back to the parent's, and only then the 4 MB tmpfs.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
      ::_exit(77);
    // Changes the child's copy of the configuration only; the parent's last check below still uses
    // the original path.
    config_.index.database_path = (small / "index.sqlite").string();
    const Check index = check("index");
    if (index.status != CheckStatus::Fail) ::_exit(1);
    // Searched in two pieces because the number of free megabytes stands between them and is not
    // fixed.
    if (index.detail.find("; the disk holding it has only ") == std::string::npos ||
        index.detail.find(" MB free, too little for the next scan to store what it reads") == std::string::npos)
      ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which is neither the skip code nor 0, so a crash fails the
  // test instead of skipping it.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The skip returns from the test at once, so the final check with the ordinary disk does not run
  // in that case.
  if (code == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(check("index").status, CheckStatus::Ok);  // the temporary folder's disk has room
}

// Takes the whisper file and then the embedding folder from absent to damaged. Absence is a
// warning because a scan can still download the files; damage is a failure.
TEST_F(DoctorTest, ModelFilesAreReportedAsTheyAre) {
  const auto models = tmp_ / "data" / "models";
  expect_check(check("transcription"),
               {CheckStatus::Warn,
                "ffmpeg present; whisper model large-v3-turbo not downloaded yet — the first media scan downloads "
                "it, which needs the network",
                "without the network, save ggml-large-v3-turbo.bin (from "
                "https://huggingface.co/ggerganov/whisper.cpp/resolve/main) as " +
                    (models / "whisper" / "ggml-large-v3-turbo.bin").string()},
               "absent whisper model");
  const auto whisper = models / "whisper" / "ggml-large-v3-turbo.bin";
  // The first sample is three bytes long, shorter than the four-byte mark at the start of the
  // file; the second has the right mark but breaks off inside the first number after it.
  for (std::string damaged : {std::string("tmp"), std::string("lmgg\x01\x02")}) {
    tmp_.write("data/models/whisper/ggml-large-v3-turbo.bin", damaged);
    const Check broken = check("transcription");
    EXPECT_EQ(broken.status, CheckStatus::Fail) << broken.detail;
    EXPECT_TRUE(broken.detail.starts_with("whisper model large-v3-turbo at " + whisper.string() + " is damaged: it "))
        << broken.detail;
  }
  // Used as part of a path, this name would lead out of the models folder. The expected detail is
  // about the name itself, not about a missing file.
  config_.transcription.whisper_model = "../../evil";
  expect_check(check("transcription"),
               {CheckStatus::Fail,
                "the whisper model name \"../../evil\" is not a plain name (letters, digits, '.', '-' and '_'; for "
                "example large-v3-turbo)",
                "set [transcription] whisper_model to a model name such as large-v3-turbo"},
               "evil name");
  // The bad whisper name is still set, which shows that a failed transcription check does not
  // change the result for embeddings.
  const Check weights = check("embeddings");
  EXPECT_EQ(weights.status, CheckStatus::Warn);
  EXPECT_EQ(weights.detail,
            "embedded/bge-small-en-v1.5: weights not downloaded yet — until the next scan downloads them (which "
            "needs the network) search is keyword only");
  // Files that are there but do not make a model: each is a failure, as it is for the scan.
  const auto folder = models / "bge-small-en-v1.5";
  // A whole model must pass first; otherwise the failures below could come from the test's own
  // folder and not from the damage.
  testkit::bert::write_model_folder(folder, testkit::bert::TinyBert{});
  EXPECT_EQ(check("embeddings").status, CheckStatus::Ok);
  const std::string weights_bytes = testkit::read_file(folder / "model.safetensors");
  // One sample is cut to half its size. The other is only two bytes, too short even for the
  // eight-byte header length with which a safetensors file begins.
  for (std::string damaged : {weights_bytes.substr(0, weights_bytes.size() / 2), std::string("{}")}) {
    // Replaces the weights alone and leaves the rest of the folder as it was written, so the
    // failure is down to this one file.
    tmp_.write("data/models/bge-small-en-v1.5/model.safetensors", damaged);
    const Check broken = check("embeddings");
    EXPECT_EQ(broken.status, CheckStatus::Fail) << broken.detail;
    EXPECT_TRUE(broken.detail.starts_with("embedded/bge-small-en-v1.5: the model in " + folder.string() +
                                          " cannot be loaded: "))
        << broken.detail;
  }
  // There are no files for this name either, yet the result is a failure and not the "not
  // downloaded yet" warning given above.
  config_.embeddings.model = "bge-huge";
  EXPECT_EQ(check("embeddings").status, CheckStatus::Fail);
}

TEST_F(DoctorTest, TranscriptionNeedsAWorkingFfmpeg) {
  // One expectation serves both an absent program and one that exits with 1: the check reports the
  // two alike.
  const Expected missing{CheckStatus::Warn, "ffmpeg not found — audio/video files will error",
                         "sudo apt install ffmpeg, or set [transcription] enabled = false"};
  options_.ffmpeg = tmp_ / "no-ffmpeg";
  expect_check(check("transcription"), missing, "absent");
  options_.ffmpeg = script("ffmpeg-broken", "exit 1");
  expect_check(check("transcription"), missing, "exits 1");
  // Calls the probe directly to choose a short limit: the script sleeps for 30 seconds, so with
  // 100 ms the false result comes from the time limit.
  EXPECT_FALSE(ffmpeg_runs(script("ffmpeg-hung", "sleep 30"), std::chrono::milliseconds(100)));
  // ffmpeg is still set to the broken script here, so the Ok result shows that its state does not
  // count once transcription is disabled.
  config_.transcription.enabled = false;
  expect_check(check("transcription"), {CheckStatus::Ok, "disabled — media files stay pending", std::nullopt},
               "disabled");
}

// Walks through the provider names and, for the HTTP provider, through the ways an endpoint can
// answer, stay silent or be refused.
TEST_F(DoctorTest, EmbeddingProviders) {
  const std::string remote_fix = "use a local endpoint or set [privacy] allow_remote_endpoints = true";
  const std::string no_server_fix =
      "start the embeddings server, or fix [embeddings] base_url and model; until then search is keyword only";
  // A server apart from the fixture's, so that server_ keeps lacking an embeddings route and can
  // serve as the 404 case.
  testkit::FakeHttpServer embeddings;
  testkit::serve_embeddings(embeddings, [](const std::string&) { return std::vector<float>{0.5f, 0.5f}; });
  const std::string embeddings_url = embeddings.base_url() + "/v1";
  testkit::HungServer silent;
  const std::string silent_url = silent.base_url() + "/v1";
  const std::string listing_url = server_.base_url() + "/v1";  // answers, but has no embeddings route
  // Some rows turn on small differences. "Embedded" fails because provider names are
  // case-sensitive, and a quote inside a name is shown escaped. "localhost.example.org" is not
  // loopback although it starts with "localhost". Names under ".invalid" are reserved and do not
  // resolve, so that row gets past the remote rule and fails on the connection.
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    bool allow_remote;
    Expected want;
  } cases[] = {
      {"debug-hash",
       {},
       false,
       {CheckStatus::Warn, "debug-hash provider — deterministic test vectors, no semantic quality",
        "set [embeddings] provider = \"embedded\" for real search"}},
      {"openai-compatible",
       {},
       false,
       {CheckStatus::Fail, "openai-compatible provider with no base_url", "set [embeddings] base_url"}},
      {"openai-compatible",
       embeddings_url + "/",
       false,
       {CheckStatus::Ok, "openai-compatible via " + embeddings_url + "/ (answered with a vector)", std::nullopt}},
      {"openai-compatible",
       silent_url,
       false,
       {CheckStatus::Fail, "openai-compatible via " + silent_url + ": no answer from " + silent_url + "/embeddings: ",
        no_server_fix}},
      {"openai-compatible",
       listing_url,
       false,
       {CheckStatus::Fail,
        "openai-compatible via " + listing_url + ": " + listing_url + "/embeddings answered HTTP status 404",
        no_server_fix}},
      {"openai-compatible",
       "https://api.example.invalid/v1",
       true,
       {CheckStatus::Fail, "openai-compatible via https://api.example.invalid/v1: no answer from https://api.example.invalid/v1/embeddings: ",
        no_server_fix}},
      {"openai-compatible",
       "http://localhost.example.org/v1",
       false,
       {CheckStatus::Fail,
        "http://localhost.example.org/v1 is not loopback and remote endpoints are not allowed", remote_fix}},
      {"Embedded",
       {},
       false,
       {CheckStatus::Fail, "unknown provider \"Embedded\"",
        "use \"embedded\", \"openai-compatible\", or \"debug-hash\""}},
      {"we\"ird",
       {},
       false,
       {CheckStatus::Fail, "unknown provider \"we\\\"ird\"",
        "use \"embedded\", \"openai-compatible\", or \"debug-hash\""}},
  };
  for (const auto& c : cases) {
    // All three settings are assigned on each pass, an empty base_url included, so no row inherits
    // a value from the one before.
    config_.embeddings.provider = c.provider;
    config_.embeddings.base_url = c.base_url;
    config_.privacy.allow_remote_endpoints = c.allow_remote;
    const Check got = check("embeddings");
    // A detail ending in ": " is followed by the transport's own words.
    if (c.want.detail.ends_with(": ")) {
      // Only the beginning of the detail is compared here, since the rest depends on how the
      // connection failed; status and fix must still match exactly.
      EXPECT_EQ(got.status, c.want.status) << c.provider;
      EXPECT_TRUE(got.detail.starts_with(c.want.detail)) << got.detail;
      EXPECT_EQ(got.fix, c.want.fix) << c.provider;
    } else {
      expect_check(got, c.want, c.provider + " " + c.base_url.value_or(""));
    }
  }
}

// Follows the endpoint check through its stages: address allowed, model list answered, configured
// model listed, chat answered. Problems with the server are warnings, while a forbidden remote
// address is a failure.
TEST_F(DoctorTest, LanguageModelEndpoint) {
  std::string gone_url;
  {
    // The server lives only until the closing brace. Its address is kept, so later there is a
    // well-formed URL with nothing answering behind it.
    testkit::FakeHttpServer gone;
    gone_url = gone.base_url() + "/v1";
  }
  const std::string base = server_.base_url() + "/v1";
  const std::string start_fix =
      "start the LLM server (LM Studio / Ollama) — only needed for enrichment, not for plain-text indexing";
  // An empty body and a "data" that is not an array both count as 0 models and still pass, because
  // the status is 200 and the chat works.
  struct Case {
    int status;  // 0: the path is not served at all
    std::string body;
    Expected want;
  } cases[] = {
      {200, "", {CheckStatus::Ok, base + " answered (0 models) and answered a one-token chat", std::nullopt}},
      {200,
       R"({"data":{}})",
       {CheckStatus::Ok, base + " answered (0 models) and answered a one-token chat", std::nullopt}},
      {401,
       "",
       {CheckStatus::Warn, base + " rejected our credentials",
        "set [llm] api_key (LM Studio: Developer → API token)"}},
      {403,
       "",
       {CheckStatus::Warn, base + " rejected our credentials",
        "set [llm] api_key (LM Studio: Developer → API token)"}},
      {500, "", {CheckStatus::Warn, base + " not reachable: HTTP status 500", start_fix}},
  };
  config_.llm.api_key = "sk-test";
  testkit::serve_chat_completions(server_, [](const std::string&) { return std::string("OK"); });
  for (const auto& c : cases) {
    // The handler refers to `c` without copying it, which holds because the check that calls it
    // runs within the same pass. The next registration for this path takes its place.
    server_.on("GET", "/v1/models", [&](const auto&) {
      return testkit::FakeHttpServer::Reply{c.status, c.body};
    });
    expect_check(check("llm endpoint"), c.want, std::to_string(c.status));
  }
  // Stops the test when nothing was received, because back() on an empty list is undefined.
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer sk-test");

  // The configured model must be one the server lists, and listing is not answering a chat.
  server_.on("GET", "/v1/models", [](const auto&) {
    return testkit::FakeHttpServer::Reply{200, R"({"data":[{"id":"qwen3-8b"}]})"};
  });
  // The rows above passed with no models listed because no model name had been set; from here on
  // the name is compared with the list.
  config_.llm.model = "gemma-3";
  expect_check(check("llm endpoint"),
               {CheckStatus::Warn, base + " answered (1 models) but does not list the model \"gemma-3\"",
                "set [llm] model (and vision_model) to one of the server's models, or load that model in the server"},
               "model not listed");
  config_.llm.model = "qwen3-8b";
  EXPECT_EQ(check("llm endpoint").status, CheckStatus::Ok);
  // Sends the status and then holds the connection open without any body, so the request can end
  // only by its time limit.
  server_.on("POST", "/v1/chat/completions", [](const auto&) {
    testkit::FakeHttpServer::Reply stalled(200, "");
    stalled.chunks = {{"", std::chrono::milliseconds(0)}};
    stalled.holdOpen = true;
    return stalled;
  });
  // Keeps the wait short, and the same number reappears in the expected detail as "within 300 ms".
  options_.chat_probe_limit = std::chrono::milliseconds(300);
  const Check stalled = check("llm endpoint");
  EXPECT_EQ(stalled.status, CheckStatus::Warn);
  EXPECT_EQ(stalled.detail, base + " answered (1 models) but a one-token chat failed: chat request to " + base +
                                " failed: no answer within 300 ms");
  // Takes the model name out again, so the remaining cases depend on the address alone.
  config_.llm.model.clear();

  config_.llm.base_url = gone_url;
  const Check refused = check("llm endpoint");
  EXPECT_EQ(refused.status, CheckStatus::Warn);
  EXPECT_TRUE(refused.detail.starts_with(gone_url + " not reachable: ")) << refused.detail;

  // Remembered so that the last line can show that refusing the remote address sent no request to
  // the fixture's server, not even for another check.
  const size_t before = server_.requests().size();
  config_.llm.base_url = "http://localhost.example.org:1234/v1";
  expect_check(check("llm endpoint"),
               {CheckStatus::Fail,
                "http://localhost.example.org:1234/v1 is not loopback and remote endpoints are not allowed",
                "use a local endpoint or set [privacy] allow_remote_endpoints = true"},
               "remote");
  EXPECT_EQ(server_.requests().size(), before);
}

// Builds the checks by hand, so the layout is tested apart from the machine's state. Status words
// fill four columns, as in "ok  ", and a fix goes on its own line, indented by seven spaces to
// start under the check's name.
TEST_F(DoctorTest, ReportLayout) {
  const std::vector<Check> checks = {
      {"source root", CheckStatus::Ok, "/docs is readable", std::nullopt},
      {"transcription", CheckStatus::Warn, "ffmpeg not found", std::string("install it")},
      {"embeddings", CheckStatus::Fail, "unknown provider", std::string("fix it")},
  };
  std::ostringstream out;
  print_checks(out, checks);
  EXPECT_EQ(out.str(),
            "[ok  ] source root: /docs is readable\n"
            "[warn] transcription: ffmpeg not found\n"
            "       ↳ install it\n"
            "[FAIL] embeddings: unknown provider\n"
            "       ↳ fix it\n");
  EXPECT_TRUE(any_failed(checks));
  // An Ok and a Warn together do not count as failed; only the Fail entry made the line above
  // true.
  EXPECT_FALSE(any_failed({checks[0], checks[1]}));
}

}  // namespace
}  // namespace quarry::doctor
