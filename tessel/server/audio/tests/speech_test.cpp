// POST /v1/audio/speech through the router's whole stack, on the tiny speech-synthesis model.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "common/sqlite.h"
#include "tessel/audio/tts_test_support/tiny_speech.h"
#include "tessel/audio/wav.h"
#include "tessel/metrics/events.h"
#include "tessel/server/routes/build_router.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace tessel::server::audio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An empty content type leaves the header out altogether, which is how the 415 case is made.
// Target and path are both set because no HTTP parser fills them in here.
HttpRequest post(std::string body, std::string content_type = "application/json") {
  HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/v1/audio/speech";
  if (!content_type.empty()) req.headers.push_back({"Content-Type", std::move(content_type)});
  req.body = std::move(body);
  return req;
}

// The columns that the tests compare, in the order of the SELECT below.
struct EventRow {
  std::string op, unit, quant, notes, model_path;
};

// Returns the speech rows in the order they were written. It can use EXPECT but not ASSERT,
// because ASSERT returns without a value.
std::vector<EventRow> tts_events(const fs::path& db) {
  auto conn = common::sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.ok());
  auto rows = conn->prepare("SELECT op, value_unit, quant_mode, notes, model_path FROM events WHERE stage = 'tts' ORDER BY id");
  std::vector<EventRow> out;
  // A read error ends the loop just as the last row does, so it shows up as missing rows.
  while (rows->step().value_or(false))
    out.push_back({rows->text(0), rows->text(1), rows->text(2), rows->text(3), rows->text(4)});
  return out;
}

struct ProbedAudio {
  std::string codec;
  int channels = 0;
  double seconds = 0;
};

// What ffprobe, which reads files as any player would, makes of a body; nothing without ffprobe.
std::optional<ProbedAudio> probe_audio(const std::string& body) {
  // The folder and the file in it last until the function returns, which is after ffprobe has run.
  testkit::TempDir dir;
  const fs::path file = dir.path() / "speech";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // ffprobe opens it.
  std::ofstream(file, std::ios::binary) << body;
  const auto r = testkit::run_command("ffprobe -v error -show_entries stream=codec_name,channels:format=duration "
                                      "-of json '" + file.string() + "'");
  // 127 is the shell's status for a command that was not found.
  if (r.status == 127) return std::nullopt;
  EXPECT_EQ(r.status, 0) << r.err;
  ProbedAudio out;
  // With exceptions off, bad JSON gives a discarded value. The empty result returned for it then
  // fails the caller's codec check instead of throwing.
  const Json doc = Json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || doc["streams"].empty()) return out;
  out.codec = doc["streams"][0].value("codec_name", "");
  out.channels = doc["streams"][0].value("channels", 0);
  if (doc.contains("format") && doc["format"].contains("duration"))
    out.seconds = std::stod(doc["format"]["duration"].get<std::string>());
  return out;
}

// Copies four bytes, since the offset need not be aligned for a uint32_t. The value is right on a
// little-endian host, as WAV fields are little-endian. The caller makes sure that the string
// reaches to at + 4.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Runs the speech route against a tiny model. The model files are written once and shared by all
// tests, while each test gets its own folder for databases and its own application state.
class SpeechRoute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testkit::TempDir("speech-route");
    tessel::audio::tts_test_support::write_tiny_speech(model_dir(), codec_dir());
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path model_dir() { return shared_->path() / "model"; }
  static fs::path codec_dir() { return shared_->path() / "codec"; }

  // Each call makes a new state with an empty model slot, so the first synthesis on it pays for
  // the load.
  static AppState configured() {
    AppState state;
    state.tts_model_path = model_dir();
    state.tts_tokenizer_path = codec_dir();
    return state;
  }
  // Call it before the router is built. The database goes into the test's own folder, so rows of
  // different tests do not mix.
  void record_into(AppState& state, metrics::MetricsMode mode = metrics::MetricsMode::Full) {
    auto recorder = metrics::EventRecorder::open_at("run-tts", mode, dir / "runs.db");
    ASSERT_TRUE(recorder.ok());
    state.event_recorder = *recorder;
  }

  // A plain pointer, so that the folder is made and removed by the suite's set-up and tear-down
  // and not at program start and exit.
  static testkit::TempDir* shared_;
  testkit::TempDir dir;
};

testkit::TempDir* SpeechRoute::shared_ = nullptr;

// All cases run on a server without the codec folder. A bad body still gets its own status, which
// shows that the body is checked before the configuration; only the last, valid one gets the 503.
TEST_F(SpeechRoute, BodyRefusalsComeFirstThenTheMissingFolders) {
  const std::string not_configured =
      R"({"error":{"type":"not_supported","message":"TTS not configured; set --tts-model-path and --tts-tokenizer-path"}})";
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    // Compared as a prefix, so an empty string accepts any body.
    std::string body_start;
  };
  // The wrong type of "speed" comes with an empty input and still gets 422, so types are checked
  // before the input's content. Unknown fields such as "extra" are ignored.
  const Case cases[] = {
      {"no content type", post(R"({"model":"m","input":"hi"})", ""), 415, ""},
      {"not JSON", post("{\"model\":", "application/json"), 400, "Failed to parse the request body as JSON"},
      {"no input", post(R"({"model":"m"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `input`"},
      {"no model", post(R"({"input":"hi"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `model`"},
      {"null voice", post(R"({"model":"m","input":"hi","voice":null})"), 422,
       "Failed to deserialize the JSON body into the target type: voice: invalid type: null"},
      {"input twice", post(R"({"model":"m","input":"a","input":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `input`"},
      {"well formed", post(R"({"model":"m","input":"","speed":"fast","x":1})"), 422,
       "Failed to deserialize the JSON body into the target type: speed: invalid type"},
      {"empty input", post(R"({"model":"m","input":"","extra":[1]})"), 400,
       R"({"error":{"message":"input must not be empty","type":"invalid_request_error"}})"},
      {"blank input", post(R"({"model":"m","input":" \n "})"), 400,
       R"({"error":{"message":"input must not be empty","type":"invalid_request_error"}})"},
      {"format in capitals", post(R"({"model":"m","input":"hi","response_format":"PCM"})"), 400,
       R"({"error":{"message":"unsupported response_format 'PCM'; must be one of: wav, pcm, mp3, opus, aac, flac","type":"invalid_request_error"}})"},
      {"unknown format, long", post(R"({"model":"m","input":"hi","response_format":")" + std::string(300, 'z') + R"("})"),
       400, R"({"error":{"message":"unsupported response_format ')" + std::string(64, 'z') + "\xE2\x80\xA6'"},
      {"well formed", post(R"({"model":"m","input":"hi","extra":[1]})"), 503, not_configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so the counters and the slot checked below belong to this request
    // alone.
    AppState state = configured();
    state.tts_tokenizer_path.reset();  // the model folder alone is not enough
    const Router router = build_router(state);
    HttpResponse res = router.handle(c.request);
    EXPECT_EQ(res.status, c.status);
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(res.body.rfind(c.body_start, 0), 0u) << res.body;
    // A refused request must not leave a place taken in the queue.
    EXPECT_EQ(state.in_flight->load(), 0u);
    EXPECT_EQ(state.tts_slot->model, nullptr) << "nothing loaded";
  }
}

TEST_F(SpeechRoute, AFullQueueAnswers429BeforeAnyLoad) {
  AppState state = configured();
  // A limit of one and a counter set to one by hand look like a server with a request already
  // running.
  state.max_queue_depth = 1;
  state.in_flight->store(1);
  const Router router = build_router(state);
  HttpResponse res = router.handle(post(R"({"model":"tts-1","input":"hello"})"));
  EXPECT_EQ(res.status, 429);
  const Json body = Json::parse(res.body);
  EXPECT_EQ(body["error"]["type"], "rate_limit_error");
  EXPECT_EQ(body["error"]["message"], "server queue full");
  // The refusal is counted once under its own kind.
  EXPECT_EQ(state.errors->get(ApiError::RateLimit), 1u);
  EXPECT_EQ(state.tts_slot->model, nullptr);
}

// WAV by default; every other format the API names is written as that format (what FFmpeg
// reads back names its codec); speed changes nothing; the raw samples agree with the WAV.
TEST_F(SpeechRoute, AnswersEachFormatAsItselfAndIgnoresSpeed) {
  const Router router = build_router(configured());
  HttpResponse wav = router.handle(post(R"({"model":"anything","input":"hello"})"));
  ASSERT_EQ(wav.status, 200) << wav.body;
  EXPECT_EQ(wav.content_type, "audio/wav");
  // The reads below go into a 44-byte WAV header: the channel count at byte 22, the sample rate at
  // 24 and the data size at 40.
  ASSERT_GT(wav.body.size(), 44u);
  EXPECT_EQ(wav.body[22], 1) << "one channel";
  EXPECT_EQ(u32_at(wav.body, 24), 24000u);
  const uint32_t data_size = u32_at(wav.body, 40);
  EXPECT_EQ(wav.body.size(), 44u + data_size);
  // The WAV holds 16-bit samples, two bytes each: a data size of 3840 means 1920 samples.
  const size_t samples = data_size / 2;
  // Speech comes in whole blocks of 1920 samples, 0.08 s each at 24000 Hz.
  EXPECT_EQ(samples % 1920, 0u);
  HttpResponse slow = router.handle(post(R"({"model":"m","input":"hello","response_format":"wav","speed":0.25})"));
  ASSERT_EQ(slow.status, 200) << slow.body;
  // Comparing whole bodies also requires the synthesis to give the same samples on every run.
  EXPECT_EQ(slow.body, wav.body) << "the same audio";

  struct Case {
    const char* format;
    const char* content_type;
    const char* codec;  // as the decoder names it
  };
  const Case cases[] = {
      {"mp3", "audio/mpeg", "mp3"},
      {"opus", "audio/ogg", "opus"},
      {"aac", "audio/aac", "aac"},
      {"flac", "audio/flac", "flac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // If a speed of 4.0 were applied, the audio would last a quarter of the time and fail the
    // duration check below.
    HttpResponse res = router.handle(post(std::string(R"({"model":"m","input":"hello","speed":4.0,"response_format":")") +
                                          c.format + "\"}"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.content_type, c.content_type);
    // The codec is read back from the encoded bytes, so a right content type on the wrong data
    // does not pass.
    const auto info = probe_audio(res.body);
    if (!info) TESTKIT_SKIP_OR_FAIL("ffprobe (the ffmpeg package) is not installed");
    EXPECT_EQ(info->codec, c.codec);
    EXPECT_EQ(info->channels, 1);
    // The decoded speech lasts as long as the WAV's, give or take the codec's frame padding.
    EXPECT_NEAR(info->seconds, double(samples) / 24000.0, 0.1);
  }

  HttpResponse pcm = router.handle(post(R"({"model":"m","input":"hello","response_format":"pcm"})"));
  ASSERT_EQ(pcm.status, 200) << pcm.body;
  EXPECT_EQ(pcm.content_type, "audio/pcm");
  // PCM carries 32-bit floats, so it is twice the size of the WAV's data and has no header.
  ASSERT_EQ(pcm.body.size(), 4 * samples);
  auto decoded = tessel::audio::WavDecoder().decode({reinterpret_cast<const uint8_t*>(wav.body.data()), wav.body.size()});
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  ASSERT_EQ(decoded->samples.size(), samples);
  for (size_t i = 0; i < samples; ++i) {
    float s = 0;
    std::memcpy(&s, pcm.body.data() + 4 * i, 4);
    // The WAV was rounded to 16 bits and the PCM was not. The margin is one and a half 16-bit
    // steps, about 0.00005.
    ASSERT_NEAR(decoded->samples[i], s, 1.5f / 32767.0f) << i;
  }
}

TEST_F(SpeechRoute, FailuresAnswer422Or500WithTheStagePrefix) {
  AppState state = configured();
  // The folder starts empty and is filled halfway through the test, with the same state and
  // router. That shows that a failed load is not remembered.
  const fs::path late = dir / "late-model";
  fs::create_directories(late);
  state.tts_model_path = late;
  record_into(state);
  const Router router = build_router(state);

  HttpResponse missing = router.handle(post(R"({"model":"m","input":"hello"})"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Json::parse(missing.body)["error"],
            "tts config load: model load error: " + (late / "config.json").string() + ": No such file or directory");
  // A failed load must leave the slot empty, or the retry below could not work.
  EXPECT_EQ(state.tts_slot->model, nullptr);
  EXPECT_EQ(state.in_flight->load(), 0u);

  fs::copy(model_dir(), late, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // One character more than fits; used at the end of the test.
  std::string too_long(2048, 'a');
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Voice names match exactly, so "Serena" is refused although "serena" exists. The long name is
  // quoted by its first 64 bytes.
  const Case cases[] = {
      {R"({"model":"m","input":"hello","voice":"Serena"})", 422,
       "tts synthesize: unknown voice 'Serena'; valid voices: ryan, serena"},
      {R"({"model":"m","input":"hello","voice":")" + std::string(5000, 'v') + R"("})", 422,
       "tts synthesize: unknown voice '" + std::string(64, 'v') +
           "\xE2\x80\xA6'; valid voices: ryan, serena"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HttpResponse res = router.handle(post(c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(Json::parse(res.body), Json({{"error", c.error}}));
  }
  // Both voice requests failed, yet they filled the slot: the configuration and tokenizer load
  // before the voice is looked at.
  EXPECT_NE(state.tts_slot->model, nullptr) << "loaded by the first request that found the folder";
  // run_tts_job returns on an error before it reaches its metrics.
  EXPECT_TRUE(tts_events(dir / "runs.db").empty()) << "failures record nothing";

  // The request that paid the weight load records it, though an earlier one filled the slot.
  // A text past the frame limit is refused without running.
  HttpResponse ok = router.handle(post(R"({"model":"m","input":"hello","voice":"ryan"})"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto events = tts_events(dir / "runs.db");
  // Three rows mean that this request paid for the weights. A request that found them loaded would
  // write two.
  ASSERT_EQ(events.size(), 3u);
  // The order in which run_tts_job writes its rows.
  const char* ops[] = {"audio_synth_ms", "audio_rtf", "audio_load_ms"};
  const char* units[] = {"ms", "ratio", "ms"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].op, ops[i]);
    EXPECT_EQ(events[i].unit, units[i]);
    EXPECT_EQ(events[i].quant, "none");
    EXPECT_EQ(events[i].notes, "");
    EXPECT_EQ(events[i].model_path, late.string());
  }

  // The limit is 2048 frames, of which 2047 are left for the text after the first position. These
  // 2048 letters are one too many.
  HttpResponse long_text = router.handle(post(R"({"model":"m","input":")" + too_long + R"("})"));
  EXPECT_EQ(long_text.status, 422);
  EXPECT_EQ(Json::parse(long_text.body)["error"],
            "tts synthesize: text too long: 2048 positions to speak after the first; at most 2047 fit in 2048 frames");
}

// Two first requests at once: one load, one load event; both answered alike.
TEST_F(SpeechRoute, ConcurrentFirstRequestsLoadOnce) {
  AppState state = configured();
  record_into(state);
  const Router router = build_router(state);
  HttpResponse a, b;
  // Each thread writes only its own response, and both are read after the joins.
  std::thread first([&] { a = router.handle(post(R"({"model":"m","input":"hello"})")); });
  std::thread second([&] { b = router.handle(post(R"({"model":"m","input":"hello"})")); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);
  size_t loads = 0, syntheses = 0;
  for (const EventRow& e : tts_events(dir / "runs.db")) {
    // Adding the comparison counts the matching rows, since true adds 1.
    loads += e.op == "audio_load_ms";
    syntheses += e.op == "audio_synth_ms";
  }
  // The request that comes second finds the slot filled and then waits at the model lock. When its
  // turn comes the weights are there, so it has no load to record.
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(syntheses, 2u);
}

// Without a recorder, or with one whose metrics are off, the reply is the same and nothing is
// written; a store that fails is only logged, after the GPU queue is free again.
TEST_F(SpeechRoute, EventsNeverChangeTheReply) {
  AppState plain = configured();
  // This reply, made without a recorder, is what the other two set-ups must match byte for byte.
  const HttpResponse reference = build_router(plain).handle(post(R"({"model":"m","input":"hi"})"));
  ASSERT_EQ(reference.status, 200) << reference.body;

  AppState off = configured();
  record_into(off, metrics::MetricsMode::Off);
  EXPECT_EQ(build_router(off).handle(post(R"({"model":"m","input":"hi"})")).body, reference.body);
  // With metrics off, not even the database file is made.
  EXPECT_FALSE(fs::exists(dir / "runs.db"));

  AppState broken = configured();
  record_into(broken);
  // The warning window belongs to the whole process. Warnings left from an earlier test could hold
  // back the ones counted here.
  warning_window::process_window().clear();
  {
    // The recorder is already open when its table is dropped, so each later write fails. The
    // braces close this connection before the request runs.
    auto conn = common::sqlite::Connection::open((dir / "runs.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("DROP TABLE events").ok());
  }
  std::vector<std::pair<std::string, uint64_t>> failures;
  // The sink notes the queue counter at the moment of each warning, not after the request. A
  // counter of 0 there proves that the GPU place was given up before the metrics were written.
  common::ScopedLogSink sink([&](const common::LogEvent& event) {
    if (event.message.find("(non-fatal)") != std::string::npos)
      failures.emplace_back(event.message, broken.in_flight->load());
  });
  HttpResponse res = build_router(broken).handle(post(R"({"model":"m","input":"hi"})"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, reference.body);
  // The two synthesis rows fail for one cause: one warning; the load row is its own.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, "TTS metrics record failed (non-fatal)");
  // The load row is written last, so its warning comes second.
  EXPECT_EQ(failures[1].first, "TTS audio_load_ms record failed (non-fatal)");
  for (const auto& [message, pending] : failures) EXPECT_EQ(pending, 0u) << message;
}

}  // namespace
}  // namespace tessel::server::audio
