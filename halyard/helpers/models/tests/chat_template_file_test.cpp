// The chat_template.jinja a downloaded folder gets: the published template from
// tokenizer_config.json, or the ChatML template with tools when the published one is ChatML that
// leaves the tools out; a folder with its own file, or without any template, is left as it is.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halyard/helpers/models/chat_template_file.h"
#include "tessel/server/chat_template/chat_template.h"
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

namespace halyard {
namespace {

using tessel::server::ChatMessageTpl;

ChatMessageTpl message(std::string_view role, std::string_view content,
                       const nlohmann::ordered_json* toolCalls = nullptr,
                       std::optional<std::string_view> toolCallId = std::nullopt) {
  ChatMessageTpl m;
  m.role = role;
  m.content = content;
  m.tool_calls = toolCalls;
  m.tool_call_id = toolCallId;
  return m;
}

std::string render(const std::vector<ChatMessageTpl>& messages, std::optional<bool> thinking, bool withTools = true,
                   const std::string& source = ChatTemplateFile::smolLM3()) {
  auto compiled = tessel::server::ChatTemplate::create(source);
  EXPECT_TRUE(compiled.ok()) << compiled.error().display();
  tessel::server::RenderOptions options;
  options.eos_token = "<|im_end|>";
  options.add_generation_prompt = true;
  options.enable_thinking = thinking;
  if (withTools)
    options.tools = {nlohmann::ordered_json::parse(
        R"({"type":"function","function":{"name":"icloud_search_documents","description":"Search","parameters":{"type":"object"}}})")};
  auto rendered = (*compiled)->render(messages, options);
  EXPECT_TRUE(rendered.ok()) << rendered.error().display();
  return rendered.ok() ? rendered->text : std::string();
}

constexpr const char* kPersona = "You are Bramble.";
constexpr const char* kHeader =
    "<|im_start|>system\n## Metadata\n\nKnowledge Cutoff Date: June 2025\nReasoning Mode: /no_think\n\n"
    "## Custom Instructions\n\nYou are Bramble.\n\n### Tools\n\nYou may call one or more functions to assist with the "
    "user query.\nYou are provided with function signatures within <tools></tools> XML tags:\n\n<tools>\n"
    "{\"type\": \"function\", \"function\": {\"name\": \"icloud_search_documents\", \"description\": \"Search\", "
    "\"parameters\": {\"type\": \"object\"}}}\n</tools>\n\nFor each function call, return a json object with function "
    "name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, "
    "\"arguments\": <args-json-object>}\n</tool_call>\n\n<|im_end|>\n";

// A turn after a tool round: the context block, the model's own call and the result all reach
// the model, and the answer is asked for without thinking.
TEST(SmolLM3Template, KeepsTheContextBlockTheToolCallsAndTheirResults) {
  const std::string calls =
      R"([{"id":"call_1","type":"function","function":{"name":"icloud_search_documents","arguments":"{\"query\": \"boiler\"}"}}])";
  const nlohmann::ordered_json toolCalls = nlohmann::ordered_json::parse(calls);
  std::vector<ChatMessageTpl> messages = {
      message("system", kPersona),
      message("system", "Current context:\nToday is Monday."),
      message("user", "Who serviced my boiler?"),
      message("assistant", "", &toolCalls),
      message("tool", "[chunk 1 | doc 2] boiler.txt (2026-10-14)\nDana Okafor", nullptr, "call_1"),
  };
  EXPECT_EQ(render(messages, std::nullopt),
            std::string(kHeader) +
                "<|im_start|>system\nCurrent context:\nToday is Monday.<|im_end|>\n"
                "<|im_start|>user\nWho serviced my boiler?<|im_end|>\n"
                "<|im_start|>assistant\n<think>\n\n</think>\n<tool_call>\n{\"name\": \"icloud_search_documents\", "
                "\"arguments\": {\"query\": \"boiler\"}}\n</tool_call><|im_end|>\n"
                "<|im_start|>user\n<tool_response>\n[chunk 1 | doc 2] boiler.txt (2026-10-14)\nDana Okafor\n"
                "</tool_response><|im_end|>\n"
                "<|im_start|>assistant\n<think>\n\n</think>\n");
  // Asked to think, the header says so and the model opens its own thought.
  const std::string thinking = render(messages, true);
  EXPECT_NE(thinking.find("Reasoning Mode: /think\n"), std::string::npos);
  EXPECT_TRUE(thinking.ends_with("</tool_response><|im_end|>\n<|im_start|>assistant\n")) << thinking;
}

// What the server caches is the prompt's opening bytes: every request opens with the persona and
// the tools, and a second turn's prompt holds the first turn's exchange as the model wrote it.
TEST(SmolLM3Template, EveryRequestOpensWithThePersonaAndTheTools) {
  const std::vector<ChatMessageTpl> first = {message("system", kPersona),
                                             message("system", "Current context: A"),
                                             message("user", "When does my lease end?")};
  const std::vector<ChatMessageTpl> second = {message("system", kPersona),
                                              message("user", "When does my lease end?"),
                                              message("assistant", "On 2027-03-31 (lease.txt)."),
                                              message("system", "Current context: B"),
                                              message("user", "And the rent?")};
  const std::string one = render(first, std::nullopt), two = render(second, std::nullopt);
  // The warm-up's request, the opening alone, is what the server keeps for the turns.
  EXPECT_EQ(render({message("system", kPersona)}, std::nullopt), kHeader);
  EXPECT_TRUE(one.starts_with(kHeader));
  EXPECT_TRUE(two.starts_with(std::string(kHeader) + "<|im_start|>user\nWhen does my lease end?<|im_end|>\n"
                                                     "<|im_start|>assistant\n<think>\n\n</think>\nOn 2027-03-31 "
                                                     "(lease.txt).<|im_end|>\n<|im_start|>system\nCurrent context: B"))
      << two;
  // Without tools (a title request) the persona's turn still closes.
  EXPECT_TRUE(render({message("system", "Title it."), message("user", "Q")}, std::nullopt, false)
                  .starts_with("<|im_start|>system\n## Metadata\n\nKnowledge Cutoff Date: June 2025\nReasoning Mode: "
                               "/no_think\n\n## Custom Instructions\n\nTitle it.\n\n<|im_end|>\n<|im_start|>user\nQ"));
}

// The ChatML template the app writes for folders whose own lists no tools: the opening alone
// renders as the start of every turn, with no assistant turn after it.
TEST(ChatMLWithToolsTemplate, TheOpeningAloneIsEveryTurnsStart) {
  const std::string& source = ChatTemplateFile::chatMLWithTools();
  const std::string opening = render({message("system", kPersona)}, std::nullopt, true, source);
  EXPECT_TRUE(opening.ends_with("</tool_call><|im_end|>\n")) << opening;
  for (const auto& turn : {std::vector<ChatMessageTpl>{message("system", kPersona), message("system", "Current context: A"),
                                                       message("user", "When does my lease end?")},
                           std::vector<ChatMessageTpl>{message("system", kPersona), message("user", "Hi")}}) {
    const std::string rendered = render(turn, std::nullopt, true, source);
    EXPECT_TRUE(rendered.starts_with(opening)) << rendered;
    EXPECT_TRUE(rendered.ends_with("<|im_start|>assistant\n")) << rendered;
  }
}

// A downloaded SmolLM3 folder gets the app's template in place of the hub's, and keeps it.
TEST(SmolLM3Template, ReplacesThePublishedTemplate) {
  testkit::TempDir folder;
  folder.write("config.json", Json{{"architectures", {"SmolLM3ForCausalLM"}}}.dump());
  folder.write("chat_template.jinja", "{{ strftime_now('%d %B %Y') }}");
  EXPECT_TRUE(ChatTemplateFile::takesAppTemplate(folder.path()));
  EXPECT_TRUE(ChatTemplateFile::ensure(folder.path()));
  EXPECT_EQ(testkit::read_file(folder / "chat_template.jinja"), ChatTemplateFile::smolLM3());
  EXPECT_TRUE(ChatTemplateFile::ensure(folder.path()));
  folder.write("config.json", Json{{"architectures", {"LlamaForCausalLM"}}}.dump());
  EXPECT_FALSE(ChatTemplateFile::takesAppTemplate(folder.path()));
}

}  // namespace
}  // namespace halyard
