// The audio routes through the router's whole stack, on a random-weight Whisper folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "common/sqlite.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/metrics/events.h"
#include "tessel/server/routes/build_router.h"
#include "testkit/temp_dir.h"

namespace tessel::server::audio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tessel::audio;

// Requests are built by hand as multipart forms and given straight to a router's handle(), so no
// socket is involved; each test then checks the reply's status and body. form_body and post make
// the requests, and the AudioRoutes fixture supplies a model folder, a matching tokenizer folder
// and a scratch directory. A test finishes changing its AppState before it calls build_router,
// then reads side effects back through that state's pointer members (model slot, queue, counters)
// or from the metrics database. Log messages double as signals in two tests, so their exact
// wording matters here.
struct Part {
  std::string name;
  std::string content;
};

// The dashes here belong to the boundary itself. A delimiter line in the body puts two more in
// front, so it starts with six, while the Content-Type header carries the value exactly as written
// here.
constexpr const char* kBoundary = "----tessel-form-7d3";

// Writes the parts in the order given and repeats a name if the list does, without escaping
// anything. An empty list yields just the closing delimiter.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Only the part named "file" is sent as an upload with a filename and its own type; the others
    // are plain text fields.
    if (p.name == "file") body += "; filename=\"talk.wav\"\r\nContent-Type: audio/wav";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The two dashes after the boundary mark the end of the form; without them a parser would expect
  // another part.
  return body + "--" + kBoundary + "--\r\n";
}

// The default content type matches what form_body writes. Passing another one lets a test break
// the agreement between header and body, as the "no boundary" case does.
HttpRequest post(const std::string& path, std::string body,
                 std::string content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
  HttpRequest req;
  req.method = "POST";
  req.target = req.path = path;
  req.headers.push_back({"Content-Type", std::move(content_type)});
  req.body = std::move(body);
  return req;
}

// 16000 samples at 16000 Hz in one channel make exactly one second of sound, which is where the
// duration of 1.0 expected in the verbose replies comes from.
std::string wav_bytes() {
  const auto bytes = test_support::pcm16_wav(test_support::gliding_tone(16000, 16000), 16000, 1);
  return {bytes.begin(), bytes.end()};
}

// The model and tokenizer folders are written once for the whole suite and shared, so tests must
// only read them. GoogleTest builds a new fixture object for each test, so `dir` is fresh every
// time; a test that needs a different or changing folder makes it there.
class AudioRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This has to come first: model_dir() and tokenizer_dir() both dereference shared_.
    shared_ = new testkit::TempDir("audio-routes");
    test_support::WhisperShape shape;
    test_support::write_whisper_folder(test_support::RandomWhisper::make(shape, 9, false), model_dir());
    test_support::write_whisper_tokenizer(tokenizer_dir());
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path model_dir() { return shared_->path() / "whisper"; }
  static fs::path tokenizer_dir() { return shared_->path() / "tokenizer"; }

  // Returns a new state on each call, with both paths pointing at the shared folders. Nothing is
  // loaded here; the model is read when a request first needs it.
  AppState configured() const {
    AppState state;
    state.whisper_model_path = model_dir();
    state.whisper_tokenizer_path = tokenizer_dir();
    return state;
  }

  static testkit::TempDir* shared_;
  testkit::TempDir dir;
};

testkit::TempDir* AudioRoutes::shared_ = nullptr;

// The state has no model path, so a 503 proves that a form passed every check, while a 400 or 422
// proves that the form was judged before the model was looked for.
TEST_F(AudioRoutes, FormRefusalsComeFirstThenTheMissingModel) {
  const Router router = build_router(AppState{});
  const std::string wav = wav_bytes();
  // 25 MiB is 25 * 1024 * 1024 = 26214400 bytes, so this is one byte over. The "exactly 25 MiB"
  // case drops one character with substr(1) and passes the size check, which shows that the limit
  // is inclusive.
  const std::string too_large(26214401, 'x');
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::string body;
  };
  const std::string not_configured =
      R"({"error":{"type":"not_supported","message":"audio model not configured; set --whisper-model-path"}})";
  // The size message uses the raw string delimiter `j` because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"no boundary", post("/v1/audio/transcriptions", form_body({{"file", wav}}), "multipart/form-data"), 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"broken framing", post("/v1/audio/transcriptions", "--" + std::string(kBoundary) + "\r\nContent-Dis"), 422,
       R"({"error":"Error parsing `multipart/form-data` request"})"},
      {"no file", post("/v1/audio/transcriptions", form_body({{"model", "m"}})), 422,
       R"({"error":"missing required field: file"})"},
      {"empty file", post("/v1/audio/translations", form_body({{"file", ""}})), 422,
       R"({"error":"audio file is empty"})"},
      {"bad language", post("/v1/audio/transcriptions", form_body({{"file", wav}, {"language", "EN"}})), 422,
       R"({"error":"unknown language code 'EN'; pass 'auto' for language detection, or see Whisper language table for supported codes"})"},
      {"one byte too large", post("/v1/audio/transcriptions", form_body({{"file", too_large}})), 422,
       R"j({"error":"audio file too large (26214401 bytes, max 25 MiB)"})j"},
      {"stream asked for", post("/v1/audio/transcriptions", form_body({{"file", wav}, {"stream", "true"}})), 400,
       R"({"error":{"message":"stream is not supported on the audio routes; the transcript is returned whole","type":"invalid_request_error"}})"},
      {"word timings asked for",
       post("/v1/audio/transcriptions", form_body({{"file", wav}, {"timestamp_granularities[]", "word"}})), 400,
       R"({"error":{"message":"timestamp_granularities 'word' is not supported; only 'segment' timings are made","type":"invalid_request_error"}})"},
      {"segment timings and no stream",
       post("/v1/audio/transcriptions",
            form_body({{"file", wav}, {"stream", "false"}, {"timestamp_granularities[]", "segment"}, {"prompt", "Hi."}})),
       503, not_configured},
      {"exactly 25 MiB", post("/v1/audio/transcriptions", form_body({{"file", too_large.substr(1)}})), 503,
       not_configured},
      {"well formed", post("/v1/audio/translations", form_body({{"file", wav}, {"response_format", "srt"}})), 503,
       not_configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the request is copied here, and one router serves them all in turn.
    HttpResponse res = router.handle(c.request);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// The fields are filled by position, so their order must stay that of the columns in the SELECT in
// audio_events.
struct EventRow {
  std::string op, unit, stage, quant, notes, model_path;
};

// Reads through its own read-only connection while the recorder may still have the database open.
// Ordering by id lets the tests compare events by position.
std::vector<EventRow> audio_events(const fs::path& db) {
  auto conn = common::sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.ok());
  auto rows = conn->prepare(
      "SELECT op, value_unit, stage, quant_mode, notes, model_path FROM events WHERE stage = 'audio' ORDER BY id");
  std::vector<EventRow> out;
  // A step that fails ends the loop just as the end of the rows does.
  while (rows->step().value_or(false))
    out.push_back({rows->text(0), rows->text(1), rows->text(2), rows->text(3), rows->text(4), rows->text(5)});
  return out;
}

// The 99-language (tiny to large-v2) and English-only checkpoints answer as large-v3 does.
TEST_F(AudioRoutes, EveryWhisperVocabularyTranscribes) {
  for (uint32_t n_vocab : {51865u, 51864u}) {
    SCOPED_TRACE(n_vocab);
    test_support::WhisperShape shape;
    shape.n_vocab = n_vocab;
    const fs::path model = dir / ("whisper-" + std::to_string(n_vocab));
    const fs::path tokenizer = dir / ("tokenizer-" + std::to_string(n_vocab));
    test_support::write_whisper_folder(test_support::RandomWhisper::make(shape, 9, false), model);
    // The tokenizer is written for the same vocabulary size as the model, since a mismatched pair
    // is refused at load.
    test_support::write_whisper_tokenizer(tokenizer, n_vocab);
    AppState state;
    state.whisper_model_path = model;
    state.whisper_tokenizer_path = tokenizer;
    const Router router = build_router(state);
    HttpResponse res = router.handle(
        post("/v1/audio/transcriptions", form_body({{"file", wav_bytes()}, {"response_format", "verbose_json"}})));
    ASSERT_EQ(res.status, 200) << res.body;
    const Json body = Json::parse(res.body);
    EXPECT_EQ(body["duration"], 1.0);
    // No language is sent, so the multilingual model has to detect one. With random weights that
    // result means nothing, so the language is checked only for the English-only size.
    if (n_vocab == 51864) {
      EXPECT_EQ(body["language"], "en") << "an English-only model detects nothing";
    }
  }
}

// A body past the route's limit is refused as too large, not as a malformed form.
TEST_F(AudioRoutes, ABodyPastTheLimitAnswers413) {
  const Router router = build_router(AppState{});
  for (auto status : {common::http::BodyStatus::Truncated, common::http::BodyStatus::TooLarge}) {
    // Forty characters end inside the first part's "Content-Disposition" header: 21 for the
    // delimiter, 2 for the line break and 17 of the header. Parsed as a form this would be a 422
    // for broken framing, so a 413 shows that body_status is looked at first.
    HttpRequest request = post("/v1/audio/transcriptions", form_body({{"file", "RIFF"}}).substr(0, 40));
    request.body_status = status;
    HttpResponse res = router.handle(std::move(request));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
  }
}

// A model folder beside a tokenizer of another vocabulary is refused at load, with the reason,
// and stays out of the slot.
TEST_F(AudioRoutes, ATokenizerOfAnotherVocabularyIsRefusedAtLoad) {
  AppState state = configured();
  const fs::path other = dir / "tokenizer-99";
  // The shared model has 51866 ids and this tokenizer is written for 51865. The one-id difference
  // shows up in the special tokens: <|translate|> is 50358 in one and 50359 in the other.
  test_support::write_whisper_tokenizer(other, 51865);
  state.whisper_tokenizer_path = other;
  const Router router = build_router(state);
  HttpResponse res = router.handle(post("/v1/audio/transcriptions", form_body({{"file", wav_bytes()}})));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(Json::parse(res.body)["error"],
            "whisper load: config parse error: tokenizer.json does not belong to this model: <|translate|> is id "
            "50358 there, but 50359 in the 100 languages vocabulary of 51866 ids the model has");
  EXPECT_EQ(state.whisper_slot->model, nullptr);
}

// A transcription whose client leaves answers at once and its job stops at its next step,
// freeing the GPU queue; it records no timing, as a job that ran to its end would.
TEST_F(AudioRoutes, AnAbandonedTranscriptionStopsItsJob) {
  AppState state = configured();
  state.timers = std::make_shared<async::TimerService>();
  auto recorder = metrics::EventRecorder::open_at("run-audio", metrics::MetricsMode::Full, dir / "runs.db");
  ASSERT_TRUE(recorder.ok());
  state.event_recorder = *recorder;
  const Router router = build_router(state);
  // Ten minutes: many windows, far longer than the client stays.
  const auto long_wav = test_support::pcm16_wav(test_support::gliding_tone(16000 * 600, 16000), 16000, 1);
  // Both flags are shared between threads, hence atomic. They and the sink are declared before
  // `running`, so they are destroyed after it; the future from std::async waits for its task when
  // destroyed, which keeps them alive even if an assertion returns early.
  std::atomic<bool> connected{true};
  std::atomic<bool> decoding{false};
  // The log line tells the test that the job is past loading the decoder. If that message is
  // reworded, the wait below runs out and the test fails.
  common::ScopedLogSink sink([&](const common::LogEvent& event) {
    if (event.message == "TextDecoder loaded") decoding = true;
  });
  auto running = std::async(std::launch::async, [&] {
    HttpRequest request = post("/v1/audio/transcriptions",
                               form_body({{"file", std::string(long_wav.begin(), long_wav.end())}, {"language", "en"}}));
    request.client_connected = [&] { return connected.load(); };
    return router.handle(std::move(request));
  });
  // Waits at most 6000 * 5 ms = 30 seconds. Disconnecting before this point would not show that a
  // job already under way is stopped.
  for (int i = 0; i < 6000 && !decoding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(decoding.load());
  connected = false;
  HttpResponse res = running.get();
  EXPECT_EQ(res.status, 408);
  // The job gives the queue back once it has stopped.
  std::optional<async::Permit> held;
  // The reply may come before the job has stopped, so the permit is polled for, again up to 30
  // seconds. Getting it proves that the job let go of the queue.
  for (int i = 0; i < 6000 && !(held = state.gpu_queue->try_acquire()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(audio_events(dir / "runs.db").empty());
}

TEST_F(AudioRoutes, AFullQueueAnswers429BeforeAnyLoad) {
  AppState state = configured();
  state.max_queue_depth = 1;
  // One request already counted against a depth of one makes the queue full, with no need for a
  // second thread to hold it.
  state.in_flight->store(1);
  const Router router = build_router(state);
  HttpResponse res = router.handle(post("/v1/audio/transcriptions", form_body({{"file", wav_bytes()}})));
  EXPECT_EQ(res.status, 429);
  const Json body = Json::parse(res.body);
  EXPECT_EQ(body["error"]["type"], "rate_limit_error");
  EXPECT_EQ(body["error"]["message"], "server queue full");
  EXPECT_EQ(state.errors->get(ApiError::RateLimit), 1u);
  // An empty slot shows that the refusal came before any attempt to load, although the configured
  // folders are valid.
  EXPECT_EQ(state.whisper_slot->model, nullptr);
}

// A failed load leaves the slot empty for the next request; the first request that loads
// records three events, later ones two; every format answers with its content type.
TEST_F(AudioRoutes, LoadsOnFirstUseAndAnswersEveryFormat) {
  AppState state = configured();
  // The folder exists but is empty, so the first load fails. The model is copied to the same path
  // later, and the same router must then succeed without being rebuilt.
  const fs::path late_model = dir / "late-model";
  fs::create_directories(late_model);
  state.whisper_model_path = late_model;
  auto recorder = metrics::EventRecorder::open_at("run-audio", metrics::MetricsMode::Full, dir / "runs.db");
  ASSERT_TRUE(recorder.ok());
  state.event_recorder = *recorder;
  const Router router = build_router(state);
  const std::string wav = wav_bytes();

  HttpResponse failed = router.handle(post("/v1/audio/transcriptions", form_body({{"file", wav}})));
  EXPECT_EQ(failed.status, 422);
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(Json::parse(failed.body)["error"].get<std::string>().rfind("whisper load: ", 0), 0u) << failed.body;
  EXPECT_EQ(state.whisper_slot->model, nullptr);
  EXPECT_TRUE(audio_events(dir / "runs.db").empty());

  fs::copy(model_dir(), late_model, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  HttpResponse json = router.handle(post("/v1/audio/transcriptions", form_body({{"file", wav}, {"language", "en"}})));
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.content_type, "application/json");
  const Json text_only = Json::parse(json.body);
  // Without a response_format the reply is a JSON object with the single key "text". That text is
  // kept to compare with the "text" format below, which gets the same audio and language.
  ASSERT_EQ(text_only.size(), 1u);
  const std::string text = text_only["text"];
  const auto events = audio_events(dir / "runs.db");
  ASSERT_EQ(events.size(), 3u);
  const char* ops[] = {"audio_decode_ms", "audio_rtf", "audio_load_ms"};
  const char* units[] = {"ms", "ratio", "ms"};
  // The position matters: the load event comes last, after the two that every successful job
  // records.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].op, ops[i]);
    EXPECT_EQ(events[i].unit, units[i]);
    EXPECT_EQ(events[i].quant, "none");
    EXPECT_EQ(events[i].notes, "task=Transcribe");
    EXPECT_EQ(events[i].model_path, late_model.string());
  }

  struct Case {
    const char* path;
    const char* format;
    const char* content_type;
  };
  const Case cases[] = {
      {"/v1/audio/transcriptions", "text", "text/plain; charset=utf-8"},
      {"/v1/audio/transcriptions", "srt", "text/plain; charset=utf-8"},
      {"/v1/audio/transcriptions", "vtt", "text/plain; charset=utf-8"},
      {"/v1/audio/translations", "verbose_json", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    HttpResponse res =
        router.handle(post(c.path, form_body({{"file", wav}, {"language", "en"}, {"response_format", c.format}})));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.content_type, c.content_type);
    if (std::string(c.format) == "text") {
      EXPECT_EQ(res.body, text);
    }
    if (std::string(c.format) == "vtt") {
      EXPECT_EQ(res.body.rfind("WEBVTT\n\n", 0), 0u);
    }
    if (std::string(c.format) == "verbose_json") {
      // ordered_json keeps the keys as they stand in the body, whereas the Json alias sorts them,
      // so only this type can check their order.
      const auto v = nlohmann::ordered_json::parse(res.body);
      std::vector<std::string> keys;
      for (const auto& item : v.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"task", "language", "duration", "text", "segments"}));
      EXPECT_EQ(v["task"], "translate");
      EXPECT_EQ(v["language"], "en");
      EXPECT_EQ(v["duration"], 1.0);
      for (size_t i = 0; i < v["segments"].size(); ++i) EXPECT_EQ(v["segments"][i]["id"], i);
    }
  }
  const auto later = audio_events(dir / "runs.db");
  // Three events from the request that loaded the model plus two for each of the four cases make
  // 11.
  EXPECT_EQ(later.size(), 3u + 2u * 4u) << "no load event after the first";
  EXPECT_EQ(later.back().notes, "task=Translate");

  // The content is not empty, so the form is accepted and the failure comes from the decoder
  // instead.
  HttpResponse undecodable = router.handle(post("/v1/audio/transcriptions", form_body({{"file", "not audio"}})));
  EXPECT_EQ(undecodable.status, 422);
  EXPECT_EQ(Json::parse(undecodable.body)["error"].get<std::string>().rfind("audio decode: WAV probe failed: ", 0), 0u)
      << undecodable.body;
  EXPECT_EQ(audio_events(dir / "runs.db").size(), later.size()) << "a failed job records nothing";
}

// The events are written after the GPU queue is free again: a database that cannot take them
// never holds up the next request.
TEST_F(AudioRoutes, TheQueueIsFreeBeforeTheEventsAreWritten) {
  AppState state = configured();
  auto recorder = metrics::EventRecorder::open_at("run-audio", metrics::MetricsMode::Full, dir / "runs.db");
  ASSERT_TRUE(recorder.ok());
  state.event_recorder = *recorder;
  {
    // Dropping the table through a second connection, after the recorder has opened the database,
    // makes its later writes fail while the recorder itself stays in place.
    auto conn = common::sqlite::Connection::open((dir / "runs.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("DROP TABLE events").ok());
  }
  // The window belongs to the process, so it is cleared of whatever earlier tests left before the
  // warnings are counted.
  warning_window::process_window().clear();
  std::vector<uint64_t> pending_at_failure;
  common::ScopedLogSink sink([&](const common::LogEvent& event) {
    // Samples the number of requests in flight at the very moment the failed write is reported.
    if (event.message == "audio metrics record failed (non-fatal)") pending_at_failure.push_back(state.in_flight->load());
  });
  const Router router = build_router(state);
  HttpResponse res = router.handle(post("/v1/audio/transcriptions", form_body({{"file", wav_bytes()}})));
  EXPECT_EQ(res.status, 200) << "a failed record never changes the reply";
  // The single element means one warning, though a request that loads the model has three events
  // to write; its value of 0 means the request had already left the queue.
  EXPECT_EQ(pending_at_failure, (std::vector<uint64_t>{0})) << "one cause, one warning";
}

}  // namespace
}  // namespace tessel::server::audio
