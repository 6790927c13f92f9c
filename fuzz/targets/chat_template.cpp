// A model's chat template: compiled, then rendered over a small conversation with a tool call,
// a tool result and one tool definition.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/chat_template/chat_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::server;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  // Most mutated inputs may stop here with an error, which is an accepted outcome; only a crash or
  // a sanitizer report counts as a finding.
  auto compiled = ChatTemplate::create(source);
  if (!compiled.ok()) return 0;
  // Static, so the JSON is parsed once rather than on each run, and the address stored in the
  // assistant message below stays valid. The arguments mix a string, an integer, a fraction, null
  // and a boolean to reach a template's handling of each.
  static const nlohmann::ordered_json tool_calls = nlohmann::ordered_json::parse(
      R"([{"id":"call_1","type":"function","function":{"name":"lookup","arguments":{"q":"tide","n":[1,2.5,null,true]}}}])");
  static const std::vector<nlohmann::ordered_json> tools = {nlohmann::ordered_json::parse(
      R"({"type":"function","function":{"name":"lookup","description":"Finds things.","parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}})")};
  std::vector<ChatMessageTpl> messages = {
      {"system", "You are helpful.", nullptr, std::nullopt, std::nullopt},
      {"user", "When is high tide?\n<think>no</think>", nullptr, std::nullopt, std::nullopt},
      {"assistant", "", &tool_calls, std::nullopt, std::nullopt},
      {"tool", "{\"high\": \"06:10\"}", nullptr, std::string_view("call_1"), std::string_view("lookup")},
      {"assistant", "<think>\nfound it\n</think>\n\nAt 06:10.", nullptr, std::nullopt, std::nullopt},
  };
  RenderOptions options;
  options.bos_token = "<s>";
  options.eos_token = "</s>";
  options.tools = tools;
  options.enable_thinking = true;
  options.add_generation_prompt = true;
  (void)(*compiled)->render(messages, options);
  // The second render reuses the compiled template with the optional parts gone: no tools,
  // enable_thinking unset rather than false, no generation prompt, and just the system and user
  // messages, so no tool call is present.
  options.tools.clear();
  options.enable_thinking.reset();
  options.add_generation_prompt = false;
  (void)(*compiled)->render(std::span(messages).first(2), options);
  return 0;
}
