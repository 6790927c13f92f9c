/*
 * Exercises the registry on model folders written to a temporary directory. write_folder makes a
 * complete folder, and each test replaces or leaves out files to see what the entry, the refusal
 * and the log then hold. Log checks rely on a LogCapture that is alive while the registry is
 * built, since the warnings are written during that build.
 */
#include "tessel/server/registry/registry.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

namespace fs = std::filesystem;

// Renders with or without tools, so folders using it count as supporting them.
constexpr std::string_view kToolTemplate =
    "{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}{% if tools %}[tools]{% endif %}";

// A model folder with only the files the registry reads; `files` adds or replaces files.
fs::path write_folder(const testkit::TempDir& root, const std::string& name,
                      const std::map<std::string, std::string>& files = {}) {
  std::map<std::string, std::string> all = {
      {"config.json", R"({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3"})"},
      {"chat_template.jinja", std::string(kToolTemplate)},
  };
  // Replaces the default text of a file or adds a new one. An empty text makes the loop below skip
  // the file, so {"config.json", ""} gives a folder without a config.
  for (const auto& [file, text] : files) all[file] = text;
  for (const auto& [file, text] : all)
    if (!text.empty()) root.write(name + "/" + file, text);
  // The folder must exist even if no text was written to it, because the tokenizer files go in
  // next.
  fs::create_directories(root / name);
  testkit::write_tokenizer_files(root / name, 300);
  return root / name;
}

TEST(ModelIdRule, LastOrdinaryComponentOfThePathAsGiven) {
  // Covers repeated and trailing slashes and the special components: "./a" and "a/." both give
  // "a", while "." and "a/.." have no usable name. The byte \xff can never occur in UTF-8, so that
  // name is refused; \xc3\xa9 is a valid two-byte character and is kept unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/models/qwen3/", "qwen3"}, {"models//gemma//", "gemma"}, {"a/./", "a"},         {"./a", "a"},
      {"a/.", "a"},                {".", "unknown"},              {"./", "unknown"},     {"/", "unknown"},
      {"", "unknown"},             {"a/..", "unknown"},           {"/m/\xff", "unknown"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(model_id_for_path(path), id) << path;
}

TEST(ModelRegistry, ReadsEachFolderOnceIntoItsEntry) {
  testkit::TempDir root;
  fs::path folder = write_folder(root, "qwen3", {{"generation_config.json", R"({"top_k": 20, "eos_token_id": [1, 2]})"}});
  fs::create_symlink(folder, root / "link");
  // The folder is given through a link under an id unlike either name, which separates the three:
  // the id stays "q", while the path must be the resolved target and not the link.
  auto registry = ModelRegistry::from_id_paths({{"q", root / "link"}});
  const ModelEntry* entry = registry.get("q");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->id, "q");
  EXPECT_EQ(entry->path, fs::canonical(folder));
  EXPECT_EQ(entry->path_text, fs::canonical(folder).string());
  EXPECT_EQ(entry->architecture, "Qwen3ForCausalLM");
  // The helper's tokenizer files name an end token but no start token, so only one of the two is
  // set.
  EXPECT_EQ(entry->bos_token, std::nullopt);
  EXPECT_EQ(entry->eos_token, "<|im_end|>");
  ASSERT_TRUE(entry->chat_template && entry->template_source && entry->tokenizer && entry->generation_config);
  EXPECT_EQ(*entry->template_source, kToolTemplate);
  EXPECT_TRUE(entry->tools_supported);
  EXPECT_EQ(entry->generation_config->top_k, 20u);
}

TEST(ModelRegistry, MissingOrBrokenFilesDegradeTheEntry) {
  testkit::TempDir root;
  // Expected state for one damaged folder. has_source is separate from has_template because a
  // template that does not compile still keeps its source.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // "" removes a file
    bool has_entry;
    bool has_template;
    bool has_source;
    bool tools;
    bool has_generation;
    std::string warning;  // "" for none
  };
  // "no-template" also puts a chat_template into tokenizer_config.json and still expects none to
  // be used. "refuses-tools" raises only when tools are passed, so its template stays usable,
  // tools are off and no warning is due. In "bad-generation" the fraction 50.5 is not a valid
  // top_k, which costs the entry only its generation config.
  const Case cases[] = {
      {"no-config", {{"config.json", ""}}, false, false, false, false, false, "registry: skipping unreadable snapshot"},
      {"bad-config", {{"config.json", "{"}}, false, false, false, false, false, "registry: skipping unreadable snapshot"},
      {"no-template",
       {{"chat_template.jinja", ""},
        {"tokenizer_config.json", R"({"chat_template": "{{ messages }}", "eos_token": "<|im_end|>"})"}},
       true, false, false, false, false, "registry: no chat_template.jinja"},
      {"broken-template", {{"chat_template.jinja", "{% for %}"}}, true, false, true, false, false,
       "registry: failed to compile chat_template.jinja"},
      {"refuses-tools", {{"chat_template.jinja", "{% if tools %}{{ 'no tools' | raise_exception }}{% endif %}x"}}, true,
       true, true, false, false, ""},
      {"bad-generation", {{"generation_config.json", R"({"top_k": 50.5})"}}, true, true, true, true, false,
       "registry: generation_config.json present but failed to parse; ignoring"},
  };
  for (const auto& c : cases) {
    write_folder(root, c.name, c.files);
    // A new capture for each case keeps the counts below from including earlier cases.
    common::LogCapture logs;
    // An intact folder is read beside the damaged one to show that a bad folder does not stop the
    // others.
    auto registry = ModelRegistry::from_id_paths({{c.name, root / c.name}, {"fine", write_folder(root, "fine")}});
    ASSERT_NE(registry.get("fine"), nullptr) << c.name;
    const ModelEntry* entry = registry.get(c.name);
    EXPECT_EQ(entry != nullptr, c.has_entry) << c.name;
    const std::string* refusal = registry.refusal(c.name);
    // Exactly one of entry and refusal must exist for the id.
    EXPECT_EQ(refusal != nullptr, !c.has_entry) << c.name << ": a left-out folder keeps its reason";
    if (refusal) {
      EXPECT_NE(refusal->find((root / c.name / "config.json").string()), std::string::npos) << *refusal;
    }
    EXPECT_EQ(registry.refusal("fine"), nullptr);
    if (!c.warning.empty()) {
      auto warned = logs.find(c.warning);
      // A count of one also shows that the intact folder did not cause the same warning.
      ASSERT_EQ(warned.size(), 1u) << c.name;
      EXPECT_EQ(warned[0].level, common::LogLevel::Warn);
      EXPECT_FALSE(warned[0].field("error")->empty());
    } else {
      for (const auto& event : logs.events()) EXPECT_NE(event.level, common::LogLevel::Warn) << event.message;
    }
    // A refused folder has no entry to inspect; the checks below are for degraded entries only.
    if (!entry) continue;
    EXPECT_EQ(entry->chat_template != nullptr, c.has_template) << c.name;
    EXPECT_EQ(entry->template_source != nullptr, c.has_source) << c.name;
    EXPECT_EQ(entry->tools_supported, c.tools) << c.name;
    EXPECT_EQ(entry->generation_config != nullptr, c.has_generation) << c.name;
    // The intact folder supports tools and adds nothing to this count. The line is expected for
    // every entry without tools, including those with no usable template.
    EXPECT_EQ(logs.find("registry: template does not support tool injection").size(), c.tools ? 0u : 1u) << c.name;
  }

  // Without tokenizer files the entry stays, with neither tokens nor tokenizer.
  fs::path bare = write_folder(root, "bare");
  // Removed afterwards because write_folder writes the tokenizer files in every case.
  fs::remove(bare / "tokenizer.json");
  fs::remove(bare / "tokenizer_config.json");
  common::LogCapture logs;
  auto registry = ModelRegistry::from_paths({bare});
  const ModelEntry* entry = registry.get("bare");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->tokenizer);
  EXPECT_FALSE(entry->eos_token);
  EXPECT_EQ(logs.find("registry: missing tokenizer_config.json; bos/eos tokens unknown").size(), 1u);
  EXPECT_EQ(logs.find("registry: failed to load tokenizer.json (prompt pipeline disabled)").size(), 1u);
}

TEST(ModelRegistry, IdsAreExactByteOrderedAndTheLastDuplicateWins) {
  testkit::TempDir root;
  fs::path first = write_folder(root, "first");
  fs::path second = write_folder(root, "second", {{"config.json", R"({"architectures": []})"}});
  // "qwen3" comes twice, with other ids between. The second folder has an empty architectures
  // list, so "unknown" below shows that the whole entry was replaced and not merged.
  auto registry = ModelRegistry::from_id_paths(
      {{"qwen3", first}, {"model-2", first}, {"Zeta", first}, {"model-10", first}, {"qwen3", second}});
  std::vector<std::string> ids;
  for (const ModelEntry* entry : registry.list()) ids.push_back(entry->id);
  // Plain byte order, not natural order: "Z" sorts before lower-case letters, and "model-10"
  // before "model-2" because "1" is less than "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "model-10", "model-2", "qwen3"}));
  EXPECT_EQ(registry.get("qwen3")->path, fs::canonical(second));
  EXPECT_EQ(registry.get("qwen3")->architecture, "unknown");
  // Lookup neither folds case nor trims blanks.
  EXPECT_EQ(registry.get("Qwen3"), nullptr);
  EXPECT_EQ(registry.get("qwen3 "), nullptr);

  // Ids from paths: the canonical folder's name does not count.
  testkit::ScopedCwd cwd(first);
  auto by_path = ModelRegistry::from_paths({".", second.string() + "/"});
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path.get("unknown")->path, fs::canonical(first));
  EXPECT_NE(by_path.get("second"), nullptr);
}

}  // namespace
}  // namespace tessel::server

namespace tessel::server {
namespace {

// A refused folder is remembered under its id until a readable folder takes the id; a broken
// folder after a readable one under the same id leaves the readable entry.
TEST(ModelRegistry, ARefusedFolderKeepsItsReasonUntilAReadableOneTakesTheId) {
  testkit::TempDir root;
  const fs::path good = write_folder(root, "good");
  const fs::path bad = write_folder(root, "bad", {{"config.json", "{"}});
  struct Case {
    std::vector<ModelIdPath> pairs;
    bool entry;
    bool refused;
  };
  // The four cases are a broken folder alone, broken then readable, readable then broken, and a
  // broken folder under another id. The last shows that a refusal answers only for its own id.
  const Case cases[] = {
      {{{"m", bad}}, false, true},
      {{{"m", bad}, {"m", good}}, true, false},
      {{{"m", good}, {"m", bad}}, true, false},
      {{{"other", bad}}, false, false},
  };
  for (const auto& c : cases) {
    auto registry = ModelRegistry::from_id_paths(c.pairs);
    EXPECT_EQ(registry.get("m") != nullptr, c.entry);
    const std::string* refusal = registry.refusal("m");
    ASSERT_EQ(refusal != nullptr, c.refused);
    if (refusal) {
      // Passes the stored reason through the message builder and checks the fixed beginning, which
      // names the model.
      EXPECT_EQ(refused_model_message("m", *refusal).rfind("model 'm' is not ready: ", 0), 0u);
      EXPECT_NE(refusal->find("config.json"), std::string::npos) << *refusal;
    }
  }
}

}  // namespace
}  // namespace tessel::server
