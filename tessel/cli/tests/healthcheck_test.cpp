/*
 * Drives the healthcheck command through real sockets, lock files, SQLite databases and model
 * folders in a temp directory, comparing the text it reports. The first group calls one check
 * function at a time and looks at the line or lines it returns. The second group hands
 * run_healthcheck a Host whose functions are fakes, then reads back what was written to the shared
 * output stream, so line order and the closing aggregate are covered too. The last test takes the
 * smoke function of the real Host and runs it on small generated folders. Checks are expected to
 * report trouble as red lines, while an error result stands for a command that could not go on.
 */
#include "tessel/cli/commands/healthcheck.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/log.h"
#include "common/sqlite.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::commands::healthcheck {
namespace {

namespace fs = std::filesystem;
// Free space is set in these units because free_gb is the byte count divided by 2^30 and rounded
// down.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A server on a free loopback port that answers one connection with fixed bytes.
class OneShotServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reports which one. Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns: the
  // connection waits in the backlog until accept takes it.
  explicit OneShotServer(std::string reply) {
    fd_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 1) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      // The connection belongs to this lambda, so it closes when the thread function ends. That
      // close gives the client its end of stream, which matters because the replies carry no
      // Content-Length.
      common::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn) return;
      char buf[1024];
      std::string got;
      // Reads up to the blank line that ends the request headers before answering. Closing a
      // socket with unread input can make the kernel send a reset, and the client could then lose
      // the reply.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the reply goes out, so a client that has received the reply finds the
      // request already recorded.
      request_ = got;
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  // Joins before the members are destroyed, since the thread uses fd_ and request_ through this.
  // The thread sits in accept until somebody connects, so a test has to make one connection to
  // each server it creates or this call blocks.
  ~OneShotServer() { thread_.join(); }

  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  common::UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// A loopback port that refuses connections.
uint16_t closed_port() {
  // The socket is bound to a kernel-chosen port but is not put into listening state, and it closes
  // on return. With no listener there, a connect gets "Connection refused" at once instead of a
  // timeout.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A host of fakes: directories in a temp folder, a fixed free space and memory, a smoke probe
// answering from a table by folder name.
struct FakeHost {
  // The functions built by host() capture this, so the FakeHost must outlive the Host and stay at
  // the same address. Changes to free_bytes, smoke or out take effect in Hosts that were already
  // handed out.
  testkit::TempDir tmp;
  uint64_t free_bytes = 100 * kGiB;
  // Keyed by the last path component of the model folder. A value is either an outcome or an error
  // the probe should return.
  std::map<std::string, Result<SmokeOutcome>> smoke;
  std::ostringstream out;

  Host host() {
    Host h;
    // Puts the claim file in the temp folder under a name that holds the port, for example
    // tessel.8080.claim, so a real server on the machine cannot influence the result.
    h.claim_path = [this](uint16_t port) { return tmp / ("tessel." + std::to_string(port) + ".claim"); };
    h.metrics_dir = [this] { return tmp / "metrics"; };
    h.logs_dir = [this] { return tmp / "logs"; };
    // Both directories exist before the command runs. The claim file and the database are not
    // created here; a test that wants them present has to make them.
    fs::create_directories(tmp / "metrics");
    fs::create_directories(tmp / "logs");
    h.free_bytes = [this](const fs::path&) -> common::Result<uint64_t, std::error_code> { return free_bytes; };
    h.read_mem = []() -> Result<proc_status::ProcMem> {
      proc_status::ProcMem mem;
      // 3 MiB plus 512 KiB is 3670016 bytes, which prints as 3.5MB. The half shows that the
      // fraction survives the formatting.
      mem.phys_footprint_bytes = 3 * 1024 * 1024 + 512 * 1024;
      mem.rss_bytes = 10 * 1024 * 1024;
      return mem;
    };
    h.open_recorder = [this](std::string_view run_id) -> Result<std::shared_ptr<metrics::EventRecorder>> {
      // The run id that the model folder named nosink leads to. Failing here lets one model in a
      // longer list lose its recorder while the others carry on.
      if (run_id == "healthcheck-smoke-nosink") return common::fail(Error::other("database is locked"));
      auto recorder = metrics::EventRecorder::open_at(run_id, metrics::MetricsMode::Off, tmp / "unused.db");
      if (!recorder.ok()) return common::fail(Error::other(recorder.error().message()));
      return std::move(recorder).value();
    };
    h.smoke = [this](const fs::path& model, metrics::EventRecorder&) -> Result<SmokeOutcome> {
      auto it = smoke.find(model.filename().string());
      // A folder without a table entry becomes an error, so a forgotten entry shows up in the
      // output instead of passing as a good model.
      if (it == smoke.end()) return common::fail(Error::other("no fake outcome"));
      // The error is rebuilt from its text as a model error, which is why the line reads "model:
      // cannot resolve BOS".
      if (!it->second.ok()) return common::fail(Error::model(std::string(it->second.error().text())));
      return *it->second;
    };
    h.out = &out;
    return h;
  }

  // Suits the JSON form only, as parse throws on human-readable lines. ordered_json keeps the keys
  // in written order, so dump() can be compared with an exact string. Output from earlier runs is
  // included unless the test clears out first.
  std::vector<nlohmann::ordered_json> lines() const {
    std::vector<nlohmann::ordered_json> parsed;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) parsed.push_back(nlohmann::ordered_json::parse(line));
    return parsed;
  }
};

Options opts(fs::path db) {
  Options o;
  o.db = std::move(db);
  return o;
}

// A model folder the registry accepts: config.json, tokenizer files and optionally a template.
// A safetensors file of one F32 tensor of `values` elements.
std::string one_tensor_file(const std::string& tensor, size_t values) {
  // A tensor w of 4 values gives {"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}}, because
  // an F32 takes 4 bytes. The offsets count from the end of the header, not from the start of the
  // file.
  const std::string header = R"({")" + tensor + R"(":{"dtype":"F32","shape":[)" + std::to_string(values) +
                             R"(],"data_offsets":[0,)" + std::to_string(values * 4) + "]}}";
  std::string out(8, '\0');
  // The header length goes first as 8 little-endian bytes. For w with 4 values the header is 55
  // bytes, so the first byte is 0x37 and the other seven are zero; the whole file is 8 + 55 + 16 =
  // 79 bytes.
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header + std::string(values * 4, '\0');
}

// Builds a folder that passes the registry and weights checks by default. Turning off tokenizer or
// chat_template leaves out just those files, so a test gets one known defect. Tests may also
// overwrite files afterwards, as tmp.write replaces the content.
fs::path model_folder(const testkit::TempDir& tmp, const std::string& name, bool tokenizer = true,
                      bool chat_template = true) {
  const fs::path dir = tmp / name;
  tmp.write(name + "/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
  tmp.write(name + "/model.safetensors", one_tensor_file("w", 4));
  if (tokenizer) testkit::write_tokenizer_files(dir, 300);
  if (chat_template) tmp.write(name + "/chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}");
  return dir;
}

TEST(HealthcheckLine, BothFormsEscapeAndSpellTheStatus) {
  const CheckLine red("disk:logs", CheckStatus::Red, "/h/logs free_gb=1 below min_disk_gb=5");
  EXPECT_EQ(red.render(true), "disk:logs: RED \xE2\x80\x94 /h/logs free_gb=1 below min_disk_gb=5\n");
  EXPECT_EQ(red.render(false),
            R"({"check":"disk:logs","status":"red","detail":"/h/logs free_gb=1 below min_disk_gb=5"})" "\n");
  EXPECT_EQ(CheckLine("mem", CheckStatus::Info, "x").render(true), "mem: INFO \xE2\x80\x94 x\n");
  EXPECT_EQ(CheckLine("db", CheckStatus::Green, "ok").render(true), "db: GREEN \xE2\x80\x94 ok\n");

  // An error text with quotes, backslashes and control characters is still one JSON line.
  const CheckLine nasty("http", CheckStatus::Red, "say \"hi\" \\ to\n\tme\x01");
  const std::string json = nasty.render(false);
  // The first newline being the last character proves that the newline inside the detail was
  // escaped. Parsing the line then shows that no character was lost on the way.
  ASSERT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(json)["detail"], "say \"hi\" \\ to\n\tme\x01");

  // The aggregate has no status argument: an empty list of red names means green or OK, and any
  // name in it means red or FAIL.
  EXPECT_EQ(render_aggregate({}, false), R"({"check":"aggregate","status":"green","red_checks":[]})" "\n");
  EXPECT_EQ(render_aggregate({"db", "registry:m"}, false),
            R"({"check":"aggregate","status":"red","red_checks":["db","registry:m"]})" "\n");
  EXPECT_EQ(render_aggregate({}, true), "aggregate: OK\n");
  EXPECT_EQ(render_aggregate({"db", "disk:logs"}, true), "aggregate: FAIL: db, disk:logs\n");
}

// A claim counts as live when its text is a valid process id and somebody holds the file lock. The
// cases vary the two independently, with this test's own process id standing for a process that
// certainly exists.
TEST(HealthcheckClaim, FileTextAndLockDecideTheLine) {
  testkit::TempDir tmp;
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool locked;
    CheckStatus status;
    std::string detail;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so it must be rejected
  // rather than wrap to 0. Surrounding white space and a leading plus sign are accepted, and the
  // detail then shows the plain number.
  const Case cases[] = {
      {"missing", std::nullopt, false, CheckStatus::Red, "claim file " + (tmp / "c.claim").string() + " not found"},
      {"letters", "abc\n", true, CheckStatus::Red, "claim file body is not a valid PID: \"abc\""},
      {"too large", "4294967296", true, CheckStatus::Red, "claim file body is not a valid PID: \"4294967296\""},
      {"live holder, padded", " \t" + pid + "\n", true, CheckStatus::Green, "port=8080 pid=" + pid + " alive"},
      {"plus sign", "+" + pid, true, CheckStatus::Green, "port=8080 pid=" + pid + " alive"},
      // A live process id in a file nobody holds: its server died and the id was reused.
      {"stale file", pid, false, CheckStatus::Red, "claim file exists (pid=" + pid + ") but process is not alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "c.claim";
    // Each case starts without the file, so text from the case before cannot leak into one that
    // expects none.
    fs::remove(file);
    // Declared inside the loop so that the lock is released at the end of each case. It has to
    // stay open until check_claim has returned.
    common::UniqueFd lock;
    if (c.text) {
      tmp.write("c.claim", *c.text);
      if (c.locked) {
        lock = common::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // flock locks belong to the open file description, not to the process. check_claim opens
        // the file anew, so it meets this lock as a conflict even though both run in the same
        // process.
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
      }
    }
    const CheckLine line = check_claim(8080, file);
    EXPECT_EQ(line.name, "claim");
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.detail, c.detail);
  }

  // Anyone can write to /tmp: a link in the file's place is not followed, a FIFO not waited on.
  fs::create_symlink(tmp / "elsewhere", tmp / "link.claim");
  // The link target does not exist, so following it would have produced a "not found" text. The
  // symbolic-link error shows that the open stopped at the link itself.
  EXPECT_EQ(check_claim(8080, tmp / "link.claim").detail, "cannot read claim file: Too many levels of symbolic links");
  ASSERT_EQ(::mkfifo((tmp / "fifo.claim").c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, and there is none here. Returning at
  // all is half of what this checks; the other half is that nothing read counts as an invalid id.
  EXPECT_EQ(check_claim(8080, tmp / "fifo.claim").detail, "claim file body is not a valid PID: \"\"");
}

TEST(HealthcheckHttp, StatusLineAndBodyDecideTheLine) {
  struct Case {
    const char* name;
    std::string reply;
    CheckStatus status;
    std::string detail;  // after "port=P"
  };
  // The status code decides the colour, and the body only changes the wording. A 503 is red even
  // with ok true in its body, while a 200 stays green when the body has ok false or a spacing the
  // check does not recognise, with the body check reported as skipped.
  const Case cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true,\"models_loaded\":0}",
       CheckStatus::Green, " HTTP 200 ok=true"},
      {"ok with a space", "HTTP/1.0 200 OK\r\n\r\n{\"ok\": true}", CheckStatus::Green, " HTTP 200 ok=true"},
      {"not ok", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":false}", CheckStatus::Green, " HTTP 200 (body check skipped)"},
      {"two spaces", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":  true}", CheckStatus::Green, " HTTP 200 (body check skipped)"},
      {"unavailable", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ok\":true}", CheckStatus::Red,
       " HTTP 503 (expected 200)"},
      {"garbage", "hello there, \"friend\"\r\n", CheckStatus::Red, " unexpected response: \"hello there, \\\"friend\\\"\\r\\n\""},
      {"empty", "", CheckStatus::Red, " unexpected response: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, because each one answers a single connection. Its destructor joins
    // the thread before the next case begins.
    OneShotServer server(c.reply);
    const CheckLine line = check_http(server.port());
    EXPECT_EQ(line.name, "http");
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.detail, "port=" + std::to_string(server.port()) + c.detail);
    if (c.status == CheckStatus::Green) {
      EXPECT_EQ(server.request(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nConnection: close\r\n\r\n");
    }
  }

  // The first 80 bytes of a long answer, cut back to a whole character.
  OneShotServer long_reply(std::string(79, 'x') + "\xC3\xA9" + std::string(20, 'y'));
  // The 79 x bytes and the two bytes of the accented letter make 81, so a cut at 80 would split
  // that letter. The excerpt therefore ends after 79 bytes, and the y characters are not reached.
  EXPECT_EQ(check_http(long_reply.port()).detail,
            "port=" + std::to_string(long_reply.port()) + " unexpected response: \"" + std::string(79, 'x') + "\"");
  OneShotServer binary("HTTP/1.0 200 OK\r\n\r\n\xFF\xFE");
  // The bytes FF and FE cannot occur in UTF-8. The whole answer is rejected for them even though
  // its status line says 200.
  EXPECT_EQ(check_http(binary.port()).detail,
            "HTTP read from 127.0.0.1:" + std::to_string(binary.port()) + ": stream did not contain valid UTF-8");

  const uint16_t port = closed_port();
  const CheckLine refused = check_http(port);
  EXPECT_EQ(refused.status, CheckStatus::Red);
  // A failed connect has a detail of its own that starts with the address, without the "port="
  // prefix used once a reply was read.
  EXPECT_EQ(refused.detail, "TCP connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(HealthcheckModels, OneLinePerFolderInOrder) {
  testkit::TempDir tmp;
  const fs::path good = model_folder(tmp, "good");
  const fs::path plain = model_folder(tmp, "plain", true, false);
  const fs::path no_tokenizer = model_folder(tmp, "no-tok", false);
  const fs::path bad_tokenizer = model_folder(tmp, "bad-tok", false);
  // The file is present but is not complete JSON. This separates "present but failed to load" from
  // "missing", which would need different action from the user.
  tmp.write("bad-tok/tokenizer.json", "{");
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);

  // Four folders with a readable config give two lines each and the empty one gives a single
  // registry line, nine in all. A bad tokenizer or template does not suppress the weights line.
  const auto lines = check_models({good, plain, no_tokenizer, bad_tokenizer, empty});
  // Each readable folder: its registry line, then its weights line.
  struct Want {
    std::string name;
    std::string detail;  // a prefix
    CheckStatus status;
  };
  const Want want[] = {
      {"registry:good", "arch=Qwen3ForCausalLM tokenizer=ok template=true", CheckStatus::Green},
      {"weights:good", "files=1 tensors=1 bytes=", CheckStatus::Green},
      // A folder that loads but can answer no chat request is red, and says how to fix it.
      {"registry:plain", "chat template unusable: cannot read " + (plain / "chat_template.jinja").string(),
       CheckStatus::Red},
      {"weights:plain", "files=1", CheckStatus::Green},
      {"registry:no-tok", "tokenizer.json missing: failed to load tokenizer from", CheckStatus::Red},
      {"weights:no-tok", "files=1", CheckStatus::Green},
      {"registry:bad-tok", "tokenizer.json present but failed to load: failed to load tokenizer from", CheckStatus::Red},
      {"weights:bad-tok", "files=1", CheckStatus::Green},
      {"registry:empty", "config.json failed to load for " + empty.string(), CheckStatus::Red},
  };
  // Fatal on purpose: the loop below indexes want by the position in lines, so the two must have
  // the same length.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(lines[i].name, want[i].name);
    // rfind with position 0 matches at the start only, which makes it a prefix test. The rest of
    // the detail holds byte counts or library messages that are not pinned down here.
    EXPECT_EQ(lines[i].detail.rfind(want[i].detail, 0), 0u) << lines[i].detail;
    EXPECT_EQ(lines[i].status, want[i].status);
  }
  EXPECT_NE(lines[2].detail.find("tokenizer_config.json"), std::string::npos) << "the fix is named";

  // The id is the last path component with trailing slashes ignored. A path that has no usable
  // last name, or one that is not valid UTF-8, is shown as (unknown), so the id can go into a JSON
  // line.
  EXPECT_EQ(model_display_id("/models/qwen3/"), "qwen3");
  EXPECT_EQ(model_display_id("/"), "(unknown)");
  EXPECT_EQ(model_display_id("a/.."), "(unknown)");
  EXPECT_EQ(model_display_id("/m/\xFF"), "(unknown)");
}

// Without --full nothing is loaded, but weights that are missing, cut short or not safetensors
// at all turn the model red, naming the file.
TEST(HealthcheckModels, WeightsAreCheckedWithoutLoading) {
  testkit::TempDir tmp;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::string want;  // a part of the detail; empty: green
  };
  // Each edit damages a folder that was good before. Cutting 3 bytes off the 79-byte file leaves
  // 13 data bytes where the header promises 16. In the garbage file the first 8 bytes read as a
  // header length far beyond its 64 bytes.
  const Row rows[] = {
      {"whole", [](const fs::path&) {}, ""},
      {"missing", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "nor "},
      {"truncated",
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 3); },
       "model.safetensors"},
      {"garbage", [&](const fs::path& d) { tmp.write(d.filename().string() + "/model.safetensors", std::string(64, 'g')); },
       "model.safetensors"},
      {"index names a tensor the shard lacks",
       [&](const fs::path& d) {
         // The index places both w and v in the same shard, but the shard's header lists w alone.
         // The shard is intact by itself; the fault appears when the two are compared.
         tmp.write(d.filename().string() + "/model.safetensors.index.json",
                   R"({"weight_map": {"w": "model.safetensors", "v": "model.safetensors"}})");
       },
       "lacks tensor v"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's position in the table is appended to keep the folder names distinct, giving for
    // example missing1 and truncat2.
    const fs::path dir = model_folder(tmp, std::string(row.name).substr(0, 7) + std::to_string(&row - rows));
    row.edit(dir);
    const auto lines = check_models({dir});
    // The config still loads in every row, so the registry line comes first and the weights line
    // under test is at index 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].name.rfind("weights:", 0), 0u);
    if (row.want.empty()) {
      EXPECT_EQ(lines[1].status, CheckStatus::Green) << lines[1].detail;
    } else {
      EXPECT_EQ(lines[1].status, CheckStatus::Red);
      EXPECT_NE(lines[1].detail.find(row.want), std::string::npos) << lines[1].detail;
    }
  }
}

TEST(HealthcheckDb, FileStateDecidesTheLine) {
  testkit::TempDir tmp;
  const fs::path missing = tmp / "missing.db";
  const fs::path garbage = tmp.write("garbage.db", std::string(4096, 'g'));
  const fs::path empty = tmp / "empty.db";
  const fs::path filled = tmp / "filled.db";
  {
    // The inner block closes both connections before check_db opens the files. SQLite raises
    // schema_version when the schema changes, so one CREATE TABLE gives 1 and the inserts leave it
    // there.
    auto conn = common::sqlite::Connection::open(empty.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE other (x)").ok());
    auto full = common::sqlite::Connection::open(filled.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(full->exec("CREATE TABLE observations (v); INSERT INTO observations VALUES (1), (2), (3);").ok());
  }
  EXPECT_EQ(check_db(missing).detail, "DB file not found: " + missing.string());
  const CheckLine not_db = check_db(garbage);
  EXPECT_EQ(not_db.status, CheckStatus::Red);
  EXPECT_TRUE(not_db.detail.rfind("cannot open DB " + garbage.string() + ": ", 0) == 0 ||
              not_db.detail.rfind("PRAGMA schema_version failed: ", 0) == 0)
      << not_db.detail;
  const CheckLine bare = check_db(empty);
  EXPECT_EQ(bare.status, CheckStatus::Green);
  // A valid database without the observations table is green: the count is shown as n/a instead of
  // the failed query turning the line red.
  EXPECT_EQ(bare.detail, "schema_version=1 observations=n/a (schema not initialized)");
  EXPECT_EQ(check_db(filled).detail, "schema_version=1 observations=3");
}

TEST(Healthcheck, NoOptionsWritesOnlyTheMachineChecks) {
  FakeHost fake;
  auto status = run_healthcheck(opts(fake.tmp / "runs.db"), fake.host());
  ASSERT_TRUE(status.ok());
  // Two results are kept apart: ok() says the command ran to its end, and the value is the exit
  // status, 1 when a check was red.
  EXPECT_EQ(*status, 1) << "the database does not exist";
  const auto lines = fake.lines();
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(line["check"]);
  EXPECT_EQ(names, (std::vector<std::string>{"db", "disk:metrics", "disk:logs", "mem", "aggregate"}));
  EXPECT_EQ(lines[1]["detail"], (fake.tmp / "metrics").string() + " free_gb=100");
  EXPECT_EQ(lines[3]["status"], "info");
  EXPECT_EQ(lines[3]["detail"], "phys_footprint=3.5MB rss=10.0MB");
  // The mem line has status info and does not enter red_checks, so the missing database is the one
  // name listed.
  EXPECT_EQ(lines[4].dump(), R"({"check":"aggregate","status":"red","red_checks":["db"]})");
}

TEST(Healthcheck, DiskMinimumInBothForms) {
  struct Case {
    uint64_t free_bytes;
    uint64_t min_gb;
    bool human;
    std::string logs_line;
  };
  FakeHost probe;
  const std::string logs = (probe.tmp / "logs").string();
  // Free space is rounded down to whole GiB: 1.5 GiB shows as 1, and one byte less than 5 GiB
  // shows as 4 and is below a minimum of 5. Exactly 5 GiB passes. A minimum of 0 accepts even half
  // a GiB, shown as 0.
  const Case cases[] = {
      {kGiB + kGiB / 2, 5, true, "disk:logs: RED \xE2\x80\x94 " + logs + " free_gb=1 below min_disk_gb=5\n"},
      {kGiB / 2, 0, true, "disk:logs: GREEN \xE2\x80\x94 " + logs + " free_gb=0\n"},
      {5 * kGiB, 5, true, "disk:logs: GREEN \xE2\x80\x94 " + logs + " free_gb=5\n"},
      {5 * kGiB - 1, 5, false,
       R"({"check":"disk:logs","status":"red","detail":")" + logs + R"( free_gb=4 below min_disk_gb=5"})" "\n"},
  };
  for (const Case& c : cases) {
    // The stream is shared by every run on this fake, so the text of the previous case must go or
    // its lines could satisfy the search.
    probe.out.str("");
    probe.free_bytes = c.free_bytes;
    Options o = opts(probe.tmp / "none.db");
    o.min_disk_gb = c.min_gb;
    o.human = c.human;
    auto status = run_healthcheck(o, probe.host());
    ASSERT_TRUE(status.ok());
    EXPECT_NE(probe.out.str().find(c.logs_line), std::string::npos) << probe.out.str();
  }
  EXPECT_NE(probe.out.str().find("db"), std::string::npos);

  // A failing file-system query is a red line of its own.
  Host failing = probe.host();
  // Replaces one function in a Host that is otherwise the usual fake, then calls check_disk
  // directly. The detail names the path and the system error instead of a free_gb figure.
  failing.free_bytes = [](const fs::path&) -> common::Result<uint64_t, std::error_code> {
    return common::fail(std::make_error_code(std::errc::permission_denied));
  };
  EXPECT_EQ(check_disk("logs", "/x", 5, failing).detail, "statvfs(/x) failed: Permission denied");
}

TEST(Healthcheck, RegistryModelsAndSmokeProbesInOrder) {
  FakeHost fake;
  const fs::path good = model_folder(fake.tmp, "good");
  const fs::path broken = model_folder(fake.tmp, "broken");
  const fs::path odd = model_folder(fake.tmp, "odd");
  const fs::path fresh = model_folder(fake.tmp, "fresh");
  const fs::path erring = model_folder(fake.tmp, "erring");
  const fs::path nosink = model_folder(fake.tmp, "nosink");
  const fs::path slow = model_folder(fake.tmp, "slow");
  const fs::path weird = model_folder(fake.tmp, "weird");
  fake.smoke.emplace("good", SmokeOutcome::Ok);
  fake.smoke.emplace("broken", SmokeOutcome::Broken);
  fake.smoke.emplace("odd", SmokeOutcome::Unsupported);
  fake.smoke.emplace("fresh", SmokeOutcome::LoadFail);
  fake.smoke.emplace("slow", SmokeOutcome::Inconclusive);
  fake.smoke.emplace("erring", common::fail(Error::model("cannot resolve BOS")));
  nlohmann::json registry = {{"models", nlohmann::json::array()}};
  // The folder weird is left out of the list and passed as --model instead, so its absence from
  // the output shows which option was used. The order here is the order expected for the smoke
  // lines.
  for (const auto& p : {good, broken, odd, fresh, erring, nosink, slow}) registry["models"].push_back({{"path", p}});
  const fs::path registry_file = fake.tmp.write("registry.json", registry.dump());

  // Without --full: one skipped smoke line after the model lines.
  Options o = opts(fake.tmp / "none.db");
  o.registry = registry_file;
  o.model = weird;
  auto quick = run_healthcheck(o, fake.host());
  ASSERT_TRUE(quick.ok());
  auto lines = fake.lines();
  // Seven models, each with its registry and weights lines.
  ASSERT_GE(lines.size(), 16u);
  // Seven models with two lines each fill indexes 0 to 13, so index 14 is the first line after the
  // model checks in both runs.
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(lines[i]["status"], "green") << lines[i].dump();
  EXPECT_EQ(lines[0]["check"], "registry:good") << "--registry wins over --model";
  EXPECT_EQ(lines[1]["check"], "weights:good");
  EXPECT_EQ(lines[14].dump(), R"j({"check":"smoke","status":"info","detail":"skipped (--full not set)"})j");
  EXPECT_EQ(lines[15]["check"], "db");

  fake.out.str("");
  o.model.reset();
  o.full = true;
  auto full = run_healthcheck(o, fake.host());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, 1);
  lines = fake.lines();
  const std::pair<std::string, std::string> want[] = {
      {"green", "smoke probe verdict: ok"},
      {"red", "smoke probe verdict: broken (BrokenPunctLoop or BrokenNan)"},
      {"info", "smoke probe: skipped (architecture not supported by this build)"},
      {"red", "smoke probe verdict: load-fail (supported arch failed to load)"},
      {"red", "smoke probe error: model: cannot resolve BOS"},
      {"red", "could not open metrics sink: other: database is locked"},
      {"red", "smoke probe verdict: inconclusive (too few steps to confirm)"},
  };
  // With --full the seven smoke lines take indexes 14 to 20, in registry order. nosink has no
  // entry in the smoke table, yet its line reports the recorder error and not "no fake outcome",
  // so the recorder is opened before the probe is called.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[14 + i]["status"], want[i].first) << i;
    EXPECT_EQ(lines[14 + i]["detail"], want[i].second) << i;
  }
  EXPECT_EQ(lines[14]["check"], "smoke:good");
  // The names appear in the order their lines were written. odd is missing because an unsupported
  // architecture is info, not red, and db is there because none.db does not exist.
  EXPECT_EQ(lines.back().dump(),
            R"({"check":"aggregate","status":"red","red_checks":["smoke:broken","smoke:fresh","smoke:erring","smoke:nosink","smoke:slow","db"]})");
}

TEST(Healthcheck, AnUnreadableRegistryEndsTheCommandAfterTheServerChecks) {
  FakeHost fake;
  const fs::path registry = fake.tmp.write("registry.json", "{\"models\": [");
  const uint16_t port = closed_port();
  Options o = opts(fake.tmp / "runs.db");
  o.registry = registry;
  o.port = port;
  auto status = run_healthcheck(o, fake.host());
  ASSERT_FALSE(status.ok());
  // The registry failure comes back as the error result of the command, with the file named, and
  // not as a red check line.
  EXPECT_EQ(status.error().rfind("load registry " + registry.string() + ": malformed registry JSON ", 0), 0u)
      << status.error();
  const auto lines = fake.lines();
  // The claim and http lines are already out when the registry fails to parse. Nothing follows
  // them, not even an aggregate, so a reader of the output cannot count on a closing line when the
  // command returns an error.
  ASSERT_EQ(lines.size(), 2u) << fake.out.str();
  EXPECT_EQ(lines[0]["detail"], "claim file " + (fake.tmp / ("tessel." + std::to_string(port) + ".claim")).string() +
                                    " not found");
  EXPECT_EQ(lines[1]["check"], "http");
}

TEST(Healthcheck, MissingTokenizerIsNamedInTheAggregate) {
  FakeHost fake;
  const fs::path folder = model_folder(fake.tmp, "m", false);
  {
    // Opening with the create flag leaves a database without tables, which check_db reports as
    // green. That keeps db out of the aggregate, so the missing tokenizer is the single failure.
    auto conn = common::sqlite::Connection::open((fake.tmp / "runs.db").native(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok());
  }
  Options o = opts(fake.tmp / "runs.db");
  o.model = folder;
  o.human = true;
  auto status = run_healthcheck(o, fake.host());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 1);
  const std::string text = fake.out.str();
  EXPECT_NE(text.find("registry:m: RED \xE2\x80\x94 tokenizer.json missing: "), std::string::npos) << text;
  EXPECT_NE(text.find("smoke: INFO \xE2\x80\x94 skipped (--full not set)\n"), std::string::npos);
  EXPECT_NE(text.find("db: GREEN"), std::string::npos);
  // Matching the end of the text proves two things: the aggregate is the last line, and registry:m
  // is the whole list, so the weights and disk checks were not red.
  EXPECT_TRUE(text.ends_with("aggregate: FAIL: registry:m\n")) << text;
}

}  // namespace
}  // namespace tessel::commands::healthcheck

namespace tessel::commands::healthcheck {
namespace {

// Uses the probe of the real Host, so models are really loaded. An unsupported or unloadable model
// must come back as an outcome inside an ok result; an error result is kept for other failures.
TEST(HealthcheckSmoke, TheRealProbeSortsLoadFailuresFromUnsupportedFamilies) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto tiny = testkit::write_model_folder(tmp / "tiny", recipe);
  const fs::path unknown = model_folder(tmp, "unknown");
  // Overwrites the config with an architecture name the build does not know. The weights and
  // tokenizer stay as they were, so the name alone leads to Unsupported.
  tmp.write("unknown/config.json", R"({"architectures": ["MysteryForCausalLM"]})");
  // The config names a supported family, but the weights file holds one tensor w of 4 values, so
  // the tensors the model needs are absent and the load fails.
  const fs::path weightless = model_folder(tmp, "weightless");

  const SmokeCheck smoke = Host::real().smoke;
  auto recorder = metrics::EventRecorder::open_at("hc", metrics::MetricsMode::Off, tmp / "unused.db");
  ASSERT_TRUE(recorder.ok());
  // The first star unwraps the Result and the second the shared pointer, since the probe takes the
  // recorder by reference. The recorder must therefore live through all three calls.
  auto outcome = [&](const fs::path& folder) { return smoke(folder, **recorder); };

  auto probed = outcome(tiny.dir);
  ASSERT_TRUE(probed.ok()) << probed.error().display();
  // The exact verdict on the generated model is left open. What matters here is that it loaded and
  // its family was recognised.
  EXPECT_NE(*probed, SmokeOutcome::LoadFail);
  EXPECT_NE(*probed, SmokeOutcome::Unsupported);
  auto odd = outcome(unknown);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd, SmokeOutcome::Unsupported);
  auto failed = outcome(weightless);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, SmokeOutcome::LoadFail);
}

}  // namespace
}  // namespace tessel::commands::healthcheck
