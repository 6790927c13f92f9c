/*
 * Flattens a request's turns into the message list for the chat template. Each turn gets its own
 * builder, which gathers text and tool calls and emits a message when a tool result interrupts
 * them or the turn finishes, so one turn can become several messages. The builders share the
 * output list and a map from call id to tool name, which lets a result in a later turn find the
 * name of the call it answers. The first unusable block ends the work with an error, and the
 * messages built so far are discarded.
 */
#include "tessel/server/anthropic/conversation.h"

#include <map>
#include <string_view>

#include "tessel/server/completion/content.h"

namespace tessel::server::anthropic {
namespace {

using completion::OwnedTplMessage;
using completion::string_member;

bool is_media_block(std::string_view type) {
  return type == "image" || type == "document" || type == "input_audio" || type == "audio";
}

std::string where(size_t msg_idx, size_t block_idx) {
  return "messages[" + std::to_string(msg_idx) + "].content[" + std::to_string(block_idx) + "]";
}

std::string media_refusal(std::string_view location, std::string_view type) {
  return std::string(location) + ": content blocks of type \"" + std::string(type) +
         "\" are not supported (the model reads text, tool_use and tool_result blocks); send the message without it";
}

// The text a "tool_result" block returns: its string content, or the text of its text blocks.
common::Result<std::string, std::string> tool_result_text(const RawJson& block, const std::string& location) {
  auto content = block.find("content");
  // A tool may return nothing, so missing content is an empty result rather than an error.
  if (content == block.end() || content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) {
    return common::fail(location + ": the \"content\" of a tool_result block must be a string or a list of blocks");
  }
  std::string text;
  for (const RawJson& inner : *content) {
    const std::string* type = string_member(inner, "type");
    if (type != nullptr && is_media_block(*type)) return common::fail(media_refusal(location + ".content", *type));
    // Pieces are joined with no separator, so "ab" and "c" give "abc"; inner blocks that are
    // neither text nor media are skipped.
    if (const std::string* piece = completion::part_text(inner)) text += *piece;
  }
  return text;
}

// One {"id","type","function":{"name","arguments"}} call of a "tool_use" block.
common::Result<RawJson, std::string> tool_call_of(const RawJson& block, const std::string& location) {
  const std::string* name = string_member(block, "name");
  if (name == nullptr) return common::fail(location + ": a tool_use block needs a string \"name\"");
  // A call without input, or with a null one, gets an empty object, so the template always sees an
  // object here.
  RawJson arguments = RawJson::object();
  if (auto input = block.find("input"); input != block.end() && !input->is_null()) {
    if (!input->is_object()) return common::fail(location + ": the \"input\" of a tool_use block must be an object");
    arguments = *input;
  }
  const std::string* id = string_member(block, "id");
  RawJson function = RawJson::object();
  function["name"] = *name;
  function["arguments"] = std::move(arguments);
  RawJson call = RawJson::object();
  // A missing or non-string id is kept as null, and such a call is not entered in the name map.
  call["id"] = id ? RawJson(*id) : RawJson(nullptr);
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// Builds the template messages of one turn in block order.
class TurnBuilder {
 public:
  TurnBuilder(std::vector<OwnedTplMessage>& out, std::map<std::string, std::string, std::less<>>& call_names,
              std::string role)
      : out_(out), call_names_(call_names), role_(std::move(role)) {}

  void text(const std::string& piece) {
    text_ += piece;
    // The flag is separate from the string so that an empty piece of text still counts as content
    // and yields a message.
    has_text_ = true;
  }

  void tool_call(RawJson call) {
    // If an id is used again, the later call's name replaces the earlier one for the results that
    // follow.
    if (call["id"].is_string())
      call_names_[call["id"].get<std::string>()] = call["function"]["name"].get<std::string>();
    calls_.push_back(std::move(call));
  }

  // A tool's answer ends the text before it, which stays before it.
  void tool_result(const std::string& call_id, std::string text) {
    // Pending text and calls go out first to keep block order. A user turn of "a", a result and
    // "b" becomes a user message "a", a tool message and a user message "b".
    flush(false);
    OwnedTplMessage message;
    message.role = "tool";
    message.content = std::move(text);
    message.tool_call_id = call_id;
    // A result whose id matches no earlier call is still passed on, just without a name.
    if (auto found = call_names_.find(call_id); found != call_names_.end()) message.name = found->second;
    out_.push_back(std::move(message));
    emitted_ = true;
  }

  // The turn's own message: always one for a turn that gave none yet, so that an empty turn
  // still reaches the template.
  void finish() { flush(!emitted_); }

 private:
  void flush(bool even_empty) {
    if (!has_text_ && calls_.empty() && !even_empty) return;
    OwnedTplMessage message;
    message.role = role_;
    // Taking the text and calls out leaves both empty, ready for blocks after a tool result. Text
    // on either side of a call shares one message: "a", a call and "b" give the content "ab" with
    // one call.
    message.content = std::exchange(text_, {});
    if (!calls_.empty()) message.tool_calls = std::exchange(calls_, RawJson::array());
    out_.push_back(std::move(message));
    has_text_ = false;
    emitted_ = true;
  }

  // Both references belong to the caller and must outlive the builder.
  std::vector<OwnedTplMessage>& out_;
  std::map<std::string, std::string, std::less<>>& call_names_;
  std::string role_;
  std::string text_;
  bool has_text_ = false;
  RawJson calls_ = RawJson::array();
  bool emitted_ = false;
};

}  // namespace

std::optional<std::string> system_text_of(const MessagesRequest& request) {
  if (!request.system) return std::nullopt;
  return request.system->as_text();
}

common::Result<std::vector<OwnedTplMessage>, std::string> template_messages(
    const MessagesRequest& request, const std::optional<std::string>& system_text) {
  std::vector<OwnedTplMessage> out;
  out.reserve(request.messages.size() + 1);
  if (system_text) {
    OwnedTplMessage system;
    system.role = "system";
    system.content = *system_text;
    out.push_back(std::move(system));
  }
  // Declared outside the loop because calls and their results usually sit in different turns; a
  // map per turn would lose the names.
  std::map<std::string, std::string, std::less<>> call_names;  // tool_use id -> tool name
  for (size_t msg_idx = 0; msg_idx < request.messages.size(); ++msg_idx) {
    const AnthropicMessage& message = request.messages[msg_idx];
    TurnBuilder turn(out, call_names, message.role);
    if (const std::string* text = message.content.text()) {
      turn.text(*text);
      turn.finish();
      continue;
    }
    const auto& blocks = *message.content.parts();
    for (size_t block_idx = 0; block_idx < blocks.size(); ++block_idx) {
      const RawJson& block = blocks[block_idx];
      const std::string* type = string_member(block, "type");
      // A block without a string type is skipped, not refused.
      if (type == nullptr) continue;
      if (is_media_block(*type)) return common::fail(media_refusal(where(msg_idx, block_idx), *type));
      if (*type == "text") {
        if (const std::string* piece = string_member(block, "text")) turn.text(*piece);
      } else if (*type == "tool_use") {
        auto call = tool_call_of(block, where(msg_idx, block_idx));
        if (!call.ok()) return common::fail(std::move(call).error());
        turn.tool_call(std::move(call).value());
      } else if (*type == "tool_result") {
        const std::string* call_id = string_member(block, "tool_use_id");
        if (call_id == nullptr) {
          return common::fail(where(msg_idx, block_idx) + ": a tool_result block needs a string \"tool_use_id\"");
        }
        auto text = tool_result_text(block, where(msg_idx, block_idx));
        if (!text.ok()) return common::fail(std::move(text).error());
        turn.tool_result(*call_id, std::move(text).value());
      }
      // Reasoning of earlier turns and blocks of other types add nothing.
    }
    // This must run after the last block, or text and calls still pending would be lost. A turn
    // whose blocks were all skipped gives one empty message here.
    turn.finish();
  }
  return out;
}

}  // namespace tessel::server::anthropic
