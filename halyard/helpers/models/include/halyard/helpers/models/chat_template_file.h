#pragma once
// The chat template a downloaded folder is served with. The model server reads the template
// only from the folder's chat_template.jinja, while many published folders keep it as the
// "chat_template" value of tokenizer_config.json, and many ChatML templates (the <|im_start|>
// turns) leave out the tools a request offers, so the model never learns of them. After a
// download is proven, the folder gets the file: the published template as it is, or, for a
// ChatML template that takes no tools, the same turns with the tools listed in the system turn
// and calls written as <tool_call>{"name": …, "arguments": …}</tool_call>.
//
// SmolLM3 folders get the app's own template in place of the published one, which drops every
// system message after the first (the context block), drops the assistant's tool calls from the
// history and calls functions the server's template engine does not have. The app's keeps the
// model's own layout (its metadata header, /think and /no_think, <tool_call> and
// <tool_response>), lists the tools in the first system turn after the persona so that every
// request opens with the same bytes, keeps every system message where it stands, and thinks
// only when a request asks it to (enable_thinking; these questions are answered better without).
//
// Both templates the app writes render a request of the opening system message alone as that
// turn and nothing after it: the bytes every request opens with, which the app's warm-up has the
// server read and keep, so that a turn's prompt extends the kept one and only its rest is read.

#include <filesystem>
#include <optional>
#include <string>

namespace halyard {

struct ChatTemplateFile {
  // The template tokenizer_config.json carries: its "chat_template" text, or from a list of
  // named templates the "tool_use" one, else the "default" one. Nothing when there is none.
  static std::optional<std::string> publishedTemplate(const std::filesystem::path& folder);
  // Whether the template has no word for the request's tools but speaks ChatML.
  static bool isChatMLWithoutTools(const std::string& source);
  // The ChatML template with tools the folder is served with in that case.
  static const std::string& chatMLWithTools();
  // The template SmolLM3 folders are served with.
  static const std::string& smolLM3();
  // Whether the folder's config.json names an architecture the app writes its own template for;
  // its chat_template.jinja is then the app's, not the hub's.
  static bool takesAppTemplate(const std::filesystem::path& folder);
  // Writes chat_template.jinja: the app's own where the folder takes it, else the published one
  // when the folder has none and tokenizer_config.json has a template; true when the folder has
  // the file afterwards.
  static bool ensure(const std::filesystem::path& folder);
};

}  // namespace halyard
