/*
 * Splits streamed model output into plain text and finished tool calls. Each push appends to one
 * buffer, and a state machine then cuts off what is settled: the Xml markup is walked tag by tag,
 * while Hermes and Gemma blocks wait for their closing marker and are parsed whole. Text and calls
 * gather in two separate outputs that the caller drains, with no record of how they were
 * interleaved. Finalizing settles what the end of the stream left behind.
 */
#include "tessel/server/tool_parser/tool_parser.h"

#include <array>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/unicode_case.h"
#include "common/random.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::tool_parser";

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";
constexpr std::string_view kGemmaOpen = "<|tool_call>";
constexpr std::string_view kGemmaClose = "<tool_call|>";

// Closes what a stream cut short: a pending escape, an open string, open containers.
std::string close_truncated_json(std::string text) {
  // Closers are stacked as containers open and appended in reverse, innermost first, so {"a": [1
  // becomes {"a": [1]}.
  std::vector<char> closers;
  bool in_string = false;
  bool escape = false;
  for (char c : text) {
    // Brackets inside a string are text and must not touch the stack.
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty()) {
      // Pops without comparing kinds; a mismatched bracket is left for the JSON parser to refuse.
      closers.pop_back();
    }
  }
  // A backslash at the cut is completed to an escaped backslash; otherwise it would escape the
  // quote added next and the string would stay open.
  if (escape) text += '\\';
  if (in_string) text += '"';
  text.append(closers.rbegin(), closers.rend());
  return text;
}

void log_dropped_block(ToolCallFormat format, std::string_view body) {
  // Tested first so that the body is copied only when debug logging is on.
  if (!common::log_enabled(common::LogLevel::Debug)) return;
  common::log(common::LogLevel::Debug, kTarget, "tool_parser: dropped unparseable tool-call block",
              {{"kind", format == ToolCallFormat::Gemma ? "Gemma" : "Json"}, {"body", std::string(body)}});
}

}  // namespace

std::optional<ToolCallFormat> detect_tool_call_format(std::optional<std::string_view> template_source,
                                                      std::string_view architecture) {
  if (template_source) {
    // The order of the tests decides when a template holds several markers. Xml comes before
    // Hermes because both use <tool_call>; Hermes also needs a "name" key, with plain or escaped
    // quotes.
    const std::string_view t = *template_source;
    if (t.find(kGemmaOpen) != std::string_view::npos) return ToolCallFormat::Gemma;
    if (t.find(kFunctionOpen) != std::string_view::npos) return ToolCallFormat::Xml;
    if (t.find(kToolCallOpen) != std::string_view::npos &&
        (t.find("{\"name\"") != std::string_view::npos || t.find("\\\"name\\\"") != std::string_view::npos))
      return ToolCallFormat::Hermes;
  }
  // A family found by name decides at once, so the check below is reached only by an architecture
  // that no family claims.
  if (const auto named = models::family::find(architecture)) return *named->name->tool_calls;
  // Qwen3's mixture-of-experts checkpoints load in no family here, but their templates call
  // tools as Qwen3's do.
  if (architecture == "Qwen3MoeForCausalLM") return ToolCallFormat::Xml;
  return std::nullopt;
}

std::string new_call_id() { return "call_" + common::uuid_v4_hex(); }

void ToolCallStreamParser::push(std::string_view text) {
  // New text joins what was held back, so a marker split over several pieces is found once its
  // last part arrives.
  buffer_.append(text);
  if (format_ == ToolCallFormat::Xml) {
    push_xml();
  } else {
    push_block();
  }
}

// Loops until a state lacks the text it needs. A break runs the next state on what remains, so one
// piece may carry several calls; a return leaves the remainder for the next push.
void ToolCallStreamParser::push_xml() {
  for (;;) {
    switch (state_) {
      case State::Text: {
        const size_t at = buffer_.find(kToolCallOpen);
        if (at == std::string::npos) return hold_back();
        text_out_.append(buffer_, 0, at);
        buffer_.erase(0, at + kToolCallOpen.size());
        // Has to be set before the state changes, because the states inside the block use
        // in_flight_ without testing it.
        in_flight_ = InFlightCall{};
        state_ = State::InToolCall;
        break;
      }
      case State::InToolCall: {
        const size_t fn = buffer_.find(kFunctionOpen);
        const size_t close = buffer_.find(kToolCallClose);
        // The block closes before any function tag, so the call has no name and complete_xml_call
        // drops it.
        if (close != std::string::npos && (fn == std::string::npos || close < fn)) {
          buffer_.erase(0, close + kToolCallClose.size());
          complete_xml_call();
          state_ = State::Text;
          break;
        }
        if (fn == std::string::npos) return hold_back();
        // Puts the tag at index 0, which the offsets below count on. If its > has not arrived,
        // hold_back keeps the tag from there on.
        buffer_.erase(0, fn);
        const size_t gt = buffer_.find('>', kFunctionOpen.size());
        if (gt == std::string::npos) return hold_back();
        // In <function=f> the opening takes 10 characters and the > is at index 11, so the name is
        // the one character between them.
        in_flight_->name = buffer_.substr(kFunctionOpen.size(), gt - kFunctionOpen.size());
        buffer_.erase(0, gt + 1);
        state_ = State::InFunction;
        break;
      }
      case State::InFunction: {
        // Starts as npos, the largest value, so the first marker found replaces it and an earlier
        // one replaces that.
        size_t at = std::string::npos;
        std::string_view marker;
        for (std::string_view m : {kParameterOpen, kFunctionClose, kToolCallClose}) {
          const size_t p = buffer_.find(m);
          if (p < at) at = p, marker = m;
        }
        if (at == std::string::npos) return hold_back();
        buffer_.erase(0, at);
        // Completes the call even when </function> never came.
        if (marker == kToolCallClose) {
          buffer_.erase(0, kToolCallClose.size());
          complete_xml_call();
          state_ = State::Text;
        } else if (marker == kFunctionClose) {
          // A second function inside the same block is not recognised: its parameters join
          // the first function's arguments.
          buffer_.erase(0, kFunctionClose.size());
        } else {
          const size_t gt = buffer_.find('>', kParameterOpen.size());
          if (gt == std::string::npos) return hold_back();
          param_key_ = buffer_.substr(kParameterOpen.size(), gt - kParameterOpen.size());
          param_value_.clear();
          buffer_.erase(0, gt + 1);
          state_ = State::InParameter;
        }
        break;
      }
      case State::InParameter: {
        const size_t end = buffer_.find(kParameterClose);
        if (end == std::string::npos) return hold_back();
        // Earlier pushes may already have moved the start of the value out of the buffer, so the
        // full value is that part plus the text up to the closing tag.
        std::string value = std::move(param_value_);
        value.append(buffer_, 0, end);
        buffer_.erase(0, end + kParameterClose.size());
        // One newline is cut at each end and further ones belong to the value: two newlines, a and
        // a newline become one newline and a. This waits for the closing tag, since the value's
        // end is not known before.
        if (!value.empty() && value.front() == '\n') value.erase(0, 1);
        if (!value.empty() && value.back() == '\n') value.pop_back();
        // The function name was read before any parameter, so the declared kinds can be looked up
        // here. A key given twice keeps its later value.
        in_flight_->params[param_key_] = param_types_.convert(in_flight_->name, param_key_, std::move(value));
        param_value_.clear();
        state_ = State::InFunction;
        break;
      }
      case State::InBlock:
        return;  // not an Xml state
    }
  }
}

void ToolCallStreamParser::push_block() {
  const std::string_view open = format_ == ToolCallFormat::Gemma ? kGemmaOpen : kToolCallOpen;
  const std::string_view close = format_ == ToolCallFormat::Gemma ? kGemmaClose : kToolCallClose;
  for (;;) {
    if (state_ == State::Text) {
      const size_t at = buffer_.find(open);
      if (at == std::string::npos) return hold_back();
      text_out_.append(buffer_, 0, at);
      buffer_.erase(0, at + open.size());
      state_ = State::InBlock;
    } else {
      const size_t at = buffer_.find(close);
      if (at == std::string::npos) return;  // the whole block waits for its closing marker
      // Copied out because the buffer is erased before parse_block reads the body through a view.
      const std::string body = buffer_.substr(0, at);
      buffer_.erase(0, at + close.size());
      state_ = State::Text;
      parse_block(body);
    }
  }
}

// Releases what can no longer be part of a marker and keeps the rest. In Text, abc<tool sends abc
// on and keeps <tool, while a<b goes out whole because <b begins no marker.
void ToolCallStreamParser::hold_back() {
  // Slots left unset are empty views. The test below skips them, since any text starts with an
  // empty one and every < would then be held back.
  std::array<std::string_view, 3> markers{};
  switch (state_) {
    case State::Text:
      markers = {format_ == ToolCallFormat::Gemma ? kGemmaOpen : kToolCallOpen};
      break;
    case State::InToolCall:
      markers = {kFunctionOpen, kToolCallClose};
      break;
    case State::InFunction:
      markers = {kParameterOpen, kFunctionClose, kToolCallClose};
      break;
    case State::InParameter:
      markers = {kParameterClose};
      break;
    case State::InBlock:
      return;
  }
  size_t keep = buffer_.size();
  for (size_t lt = buffer_.find('<'); lt != std::string::npos; lt = buffer_.find('<', lt + 1)) {
    const std::string_view rest = std::string_view(buffer_).substr(lt);
    bool possible = false;
    for (std::string_view m : markers)
      possible = possible || (!m.empty() && (m.starts_with(rest) || rest.starts_with(m)));
    if (possible) {
      // The first < that qualifies settles it, because all text behind it may belong to that
      // marker.
      keep = lt;
      break;
    }
  }
  if (state_ == State::Text) {
    text_out_.append(buffer_, 0, keep);
  } else if (state_ == State::InParameter) {
    // A long value leaves the buffer bit by bit, so each push searches only the held-back end and
    // the new text.
    param_value_.append(buffer_, 0, keep);
  }  // between tags: stray text is dropped
  buffer_.erase(0, keep);
}

void ToolCallStreamParser::complete_xml_call() {
  // Taking the call out empties in_flight_, so the same call cannot be handed on twice.
  std::optional<InFlightCall> call = std::exchange(in_flight_, std::nullopt);
  if (call && !call->name.empty())
    calls_out_.push_back({new_call_id(), std::move(call->name), std::move(call->params)});
}

// Each failure in either format falls through to the log line at the end, so a bad block yields
// neither a call nor text.
void ToolCallStreamParser::parse_block(std::string_view body) {
  if (format_ == ToolCallFormat::Hermes) {
    auto call = parse_hermes_json(body);
    if (call && !call->name.empty()) {
      calls_out_.push_back({new_call_id(), std::move(call->name), std::move(call->arguments)});
      return;
    }
  } else {
    using common::trim_unicode_whitespace;
    const std::string_view t = trim_unicode_whitespace(body);
    if (t.size() >= 5 && t.starts_with("call:")) {
      const size_t brace = t.find('{');
      // The name stands between the five characters of call: and the first brace: in call:f{x:1}
      // the brace is at 6, which leaves a length of 1. The result is a view into body, so it is
      // copied when the call is stored.
      const std::string_view name =
          trim_unicode_whitespace(t.substr(5, brace == std::string_view::npos ? t.npos : brace - 5));
      if (!name.empty() && brace != std::string_view::npos) {
        if (auto inner = strip_matching_braces(t.substr(brace))) {
          if (auto args = GemmaArgParser(*inner).parse_object()) {
            calls_out_.push_back({new_call_id(), std::string(name), std::move(*args)});
            return;
          }
        }
      }
    }
  }
  log_dropped_block(format_, body);
}

void ToolCallStreamParser::repair_hermes() {
  const std::string text(common::trim_unicode_whitespace(std::exchange(buffer_, {})));
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
  // A body cut at {"name": "f", "arguments": {"x": "ab gets its string and both objects closed, so
  // x holds the shortened text ab. A cut right after a comma or a key is still invalid JSON once
  // closed, and the call is lost.
  auto call = parse_hermes_json(close_truncated_json(text));
  if (!call || call->name.empty()) return;
  COMMON_LOG(common::LogLevel::Debug, kTarget, "tool_parser: EOF-recovery recovered truncated Hermes JSON call",
             {{"name", call->name}});
  calls_out_.push_back({new_call_id(), std::move(call->name), std::move(call->arguments)});
}

void ToolCallStreamParser::finalize() {
  if (finalized_) return;
  // Set before any work, so a repeated call adds nothing. A call recovered below still has to be
  // fetched with take_calls afterwards.
  finalized_ = true;
  switch (format_) {
    case ToolCallFormat::Xml:
      // Parameters already closed are kept: a stream cut inside the second of two gives a call
      // with the first one only, provided that the function name was read.
      if (state_ != State::Text) complete_xml_call();  // an open parameter is dropped
      break;
    case ToolCallFormat::Hermes:
      if (state_ == State::InBlock) repair_hermes();
      break;
    case ToolCallFormat::Gemma:
      break;  // an unfinished block is dropped
  }
  state_ = State::Text;
  buffer_.clear();  // a possible marker beginning is not passed on
}

}  // namespace tessel::server
