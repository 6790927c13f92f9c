// The chat_template.jinja a downloaded folder gets: the published template from
// tokenizer_config.json, or the ChatML template with tools when the published one is ChatML that
// leaves the tools out; a folder with its own file, or without any template, is left as it is.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halyard/helpers/models/chat_template_file.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPlainChatML =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>\\n'}}{% endfor %}";
constexpr const char* kWithTools = "{% if tools %}<|im_start|>system\n{{ tools | tojson }}{% endif %}";
constexpr const char* kOther = "{% for message in messages %}<start_of_turn>{{ message['content'] }}{% endfor %}";

TEST(ChatTemplateFile, TheFolderGetsTheTemplateItIsServedWith) {
  const std::string chatML = ChatTemplateFile::chatMLWithTools();
  const struct {
    const char* name;
    Json chatTemplate;  // tokenizer_config.json's value; null: no such key
    std::optional<std::string> written;
  } cases[] = {
      {"ChatML without tools", kPlainChatML, chatML},
      {"ChatML with tools", kWithTools, std::string(kWithTools)},
      {"another format", kOther, std::string(kOther)},
      {"named templates", Json::array({{{"name", "default"}, {"template", kPlainChatML}}, {{"name", "tool_use"}, {"template", kWithTools}}}),
       std::string(kWithTools)},
      {"only a default", Json::array({{{"name", "default"}, {"template", kOther}}}), std::string(kOther)},
      {"no template", nullptr, std::nullopt},
      {"not text", 42, std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::TempDir folder;
    Json config = {{"eos_token", "<|im_end|>"}};
    if (!c.chatTemplate.is_null()) config["chat_template"] = c.chatTemplate;
    folder.write("tokenizer_config.json", config.dump());
    EXPECT_EQ(ChatTemplateFile::ensure(folder.path()), c.written.has_value()) << c.name;
    if (c.written) EXPECT_EQ(testkit::read_file(folder / "chat_template.jinja"), *c.written) << c.name;
    else EXPECT_FALSE(fs::exists(folder / "chat_template.jinja")) << c.name;
  }
}

TEST(ChatTemplateFile, AFolderWithItsOwnFileKeepsIt) {
  testkit::TempDir folder;
  folder.write("tokenizer_config.json", Json{{"chat_template", kPlainChatML}}.dump());
  folder.write("chat_template.jinja", kOther);
  EXPECT_TRUE(ChatTemplateFile::ensure(folder.path()));
  EXPECT_EQ(testkit::read_file(folder / "chat_template.jinja"), kOther);
}

TEST(ChatTemplateFile, TheToolTemplateListsTheToolsAndWritesCallsAsTheParserReadsThem) {
  const std::string& source = ChatTemplateFile::chatMLWithTools();
  EXPECT_FALSE(ChatTemplateFile::isChatMLWithoutTools(source));
  EXPECT_NE(source.find("<tools>"), std::string::npos);
  EXPECT_NE(source.find("<tool_call>\\n{\"name\": "), std::string::npos);
  EXPECT_NE(source.find("<tool_response>"), std::string::npos);
}

}  // namespace
}  // namespace halyard
