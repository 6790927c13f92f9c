/*
 * Judges a parsed request without changing it and restates its tools and tool choice in the
 * engine's types. Parameter checks stop at the first failure and return its message, while the
 * size checks pass on the first failed bound and otherwise add up text bytes for a final estimate.
 * The conversions copy from the request, so it stays intact for later use. Absent optional
 * parameters pass their checks.
 */
#include "tessel/server/anthropic/checks.h"

#include <limits>

#include "common/json_record.h"
#include "tessel/server/completion/content.h"
#include "tessel/server/completion/tools.h"

namespace tessel::server::anthropic {
namespace {

// NaN fails both comparisons and is refused like any value out of range.
bool within_unit(const std::optional<float>& value) { return !value || (*value >= 0.0f && *value <= 1.0f); }

size_t saturating_add(size_t a, size_t b) {
  size_t sum = 0;
  // Staying at the maximum keeps an overflowing total large; a wrapped sum would look small to the
  // estimate check.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<size_t>::max();
  return sum;
}

// The "data" of an "input_audio" block's "source" object, or nullptr.
const std::string* audio_source_data(const RawJson& block) {
  if (!completion::has_type(block, "input_audio")) return nullptr;
  const RawJson* source = completion::object_member(block, "source");
  return source == nullptr ? nullptr : completion::string_member(*source, "data");
}

// The reasoning budget, when the request sets one: a whole number of tokens that fits the
// output's own count.
std::optional<std::string> thinking_refusal(const RawJson& extra) {
  // The member has no typed field, so it is looked up among the extra top-level keys. Null, for
  // the object or for its budget, means no budget was asked for.
  const auto thinking = extra.find("thinking");
  if (thinking == extra.end() || thinking->is_null()) return std::nullopt;
  if (!thinking->is_object()) return "thinking: Input should be an object";
  const auto budget = thinking->find("budget_tokens");
  if (budget == thinking->end() || budget->is_null()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The JSON library stores whole numbers as signed or unsigned, so each is compared in its own
  // type and a negative is never read as a huge unsigned number. Thus 1 and 4294967295 pass, while
  // 0, -5, 4294967296 and 2048.5 are refused.
  const bool fits = budget->is_number_unsigned()  ? budget->get<uint64_t>() >= 1 && budget->get<uint64_t>() <= kMax
                    : budget->is_number_integer() ? budget->get<int64_t>() >= 1 && budget->get<int64_t>() <= int64_t{kMax}
                                                  : false;
  if (fits) return std::nullopt;
  return "thinking.budget_tokens: Input should be a whole number from 1 to " + std::to_string(kMax);
}

}  // namespace

std::optional<std::string> parameter_refusal(const MessagesRequest& r) {
  if (r.max_tokens == 0) return "max_tokens must be > 0";
  if (!within_unit(r.sampling.temperature)) return "temperature must be in [0.0, 1.0]";
  if (!within_unit(r.sampling.top_p)) return "top_p must be in [0.0, 1.0]";
  if (r.sampling.top_k && *r.sampling.top_k == 0) return "top_k must be >= 1";
  if (auto refusal = thinking_refusal(r.extra)) return refusal;
  if (r.tools) {
    // The refusal names the tool by its zero-based position, so the third tool is "tools.2.name".
    for (size_t i = 0; i < r.tools->size(); ++i)
      if (auto refusal = completion::tool_name_refusal("tools." + std::to_string(i) + ".name", (*r.tools)[i].name))
        return refusal;
  }
  if (r.messages.empty()) return "messages must not be empty";
  // The system prompt has its own field; any other role would vanish from the prompt.
  for (size_t i = 0; i < r.messages.size(); ++i) {
    const std::string& role = r.messages[i].role;
    if (role != "user" && role != "assistant") {
      return "messages." + std::to_string(i) + ".role: Input should be 'user' or 'assistant'" +
             (role == "system" ? " (send the system prompt in the top-level `system` field)" : "");
    }
  }
  return std::nullopt;
}

BoundResult check_messages_bounds(const MessagesRequest& request) {
  // The counts are checked before the loop walks any content, so an oversized list is refused
  // without being read through.
  TRY_VOID(check_messages(request.messages.size()));
  if (request.tools) TRY_VOID(check_tools(request.tools->size()));
  size_t text_bytes = 0;
  for (size_t msg_idx = 0; msg_idx < request.messages.size(); ++msg_idx) {
    const AnthropicContent& content = request.messages[msg_idx].content;
    if (const std::string* text = content.text()) {
      text_bytes = saturating_add(text_bytes, text->size());
      continue;
    }
    // Content has just two shapes, so a message without whole text has a block list and the
    // dereference holds.
    const auto& blocks = *content.parts();
    TRY_VOID(check_content_parts(blocks.size(), msg_idx));
    for (size_t block_idx = 0; block_idx < blocks.size(); ++block_idx) {
      // An audio block is measured by its own bound and adds nothing to the text total.
      if (const std::string* data = audio_source_data(blocks[block_idx])) {
        TRY_VOID(check_input_audio_bytes(data->size(), block_idx));
      } else if (const std::string* text = completion::part_text(blocks[block_idx])) {
        text_bytes = saturating_add(text_bytes, text->size());
      }
    }
  }
  return check_total_input_tokens_estimate(text_bytes);
}

std::vector<engine::NormalizedTool> normalized_tools(const MessagesRequest& request) {
  std::vector<engine::NormalizedTool> tools;
  if (!request.tools) return tools;
  tools.reserve(request.tools->size());
  for (const auto& tool : *request.tools) tools.push_back({tool.name, tool.description, tool.input_schema});
  return tools;
}

common::Result<std::optional<engine::NormalizedToolChoice>, std::string> map_tool_choice(
    const std::optional<AnthropicToolChoice>& choice) {
  using Kind = engine::NormalizedToolChoice::Kind;
  // This is a success holding no choice, distinct from the failures below.
  if (!choice) return std::optional<engine::NormalizedToolChoice>();
  engine::NormalizedToolChoice out;
  if (choice->type == "auto") {
    out.kind = Kind::Auto;
  } else if (choice->type == "any") {
    out.kind = Kind::Required;
  } else if (choice->type == "tool") {
    // The name is needed for this type alone; one sent with "auto" or "any" is dropped.
    if (!choice->name) return common::fail(std::string("tool_choice with type=tool requires a name field"));
    out.kind = Kind::Named;
    out.name = *choice->name;
  } else {
    return common::fail("unsupported tool_choice type: " + common::json::debug_quoted(choice->type) +
                        "; expected auto, any, or tool");
  }
  return std::optional<engine::NormalizedToolChoice>(std::move(out));
}

}  // namespace tessel::server::anthropic
