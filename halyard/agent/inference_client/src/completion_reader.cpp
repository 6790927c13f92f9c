/*
 * Turns the raw bytes of a streamed completion into chunks, however the bytes are split on
 * arrival. Complete lines are cut out by feed, their JSON passes through line and choice, and tool
 * call fragments gather in a map until end hands them over together. Once ended_ is set nothing
 * more is read or delivered, so a finish reason, "[DONE]" and finish can follow one another and
 * still give one end. The caller runs finish after the last feed.
 */
#include "common/trim.h"
#include "completion_reader.h"

#include <cstring>

#include "common/unicode_case.h"

namespace halyard {

using nlohmann::json;

namespace {

const std::string* stringMember(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool CompletionReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !ended_) {
    // A CR LF pair may be split between two pieces, so this flag outlives the call: the CR ends
    // the line at once, and an LF opening the next piece is dropped.
    if (afterCarriageReturn_) {
      afterCarriageReturn_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const char* start = bytes.data();
    const void* cr = std::memchr(start, '\r', bytes.size());
    const void* lf = std::memchr(start, '\n', bytes.size());
    // Whichever line end comes first wins; the null cases are sorted out before std::min, where a
    // null pointer must not take part.
    const char* stop = static_cast<const char*>(cr == nullptr ? lf : lf == nullptr ? cr : std::min(cr, lf));
    if (stop == nullptr) {
      // Checked before the append, so an unfinished line that would pass the cap is not stored.
      if (partial_.size() + bytes.size() > maxLineBytes_) {
        lineTooLong_ = true;
        return false;
      }
      partial_.append(bytes);
      return true;
    }
    const size_t length = static_cast<size_t>(stop - start);
    if (partial_.empty()) {
      line(bytes.substr(0, length));
    } else {
      partial_.append(bytes.substr(0, length));
      line(partial_);
      partial_.clear();
    }
    afterCarriageReturn_ = *stop == '\r';
    bytes.remove_prefix(length + 1);
  }
  return !ended_;
}

void CompletionReader::finish() {
  if (!ended_ && !partial_.empty()) line(std::exchange(partial_, std::string()));
  if (!ended_) end();
}

void CompletionReader::line(std::string_view text) {
  if (!text.starts_with("data:")) return;
  const std::string_view payload = common::trim(text.substr(5), common::kSpacesAndTabs);
  if (payload == "[DONE]") {
    end();
    return;
  }
  // With exceptions turned off, a payload that is not valid JSON is skipped and the stream goes
  // on.
  const json object = json::parse(payload, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return;
  const auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array() || choices->empty()) return;
  // One choice that is not an object discards the whole line, even though only the first choice is
  // used.
  for (const auto& each : *choices) {
    if (!each.is_object()) return;
  }
  choice(choices->front());
}

void CompletionReader::choice(const json& choice) {
  const auto delta = choice.find("delta");
  if (delta != choice.end() && delta->is_object()) {
    if (const std::string* content = stringMember(*delta, "content"); content != nullptr && !content->empty()) {
      sawContent_ = true;
      onChunk_(chunks::Token{*content});
    }
    if (const std::string* reasoning = stringMember(*delta, "reasoning_content")) {
      std::string shown = reasoning_.feed(*reasoning);
      if (!shown.empty()) onChunk_(chunks::Thinking{std::move(shown)});
    }
    const auto calls = delta->find("tool_calls");
    if (calls != delta->end() && calls->is_array()) {
      // All or nothing: the elements are checked first, so a malformed list leaves no half-merged
      // calls behind.
      bool allObjects = true;
      for (const auto& call : *calls) allObjects = allObjects && call.is_object();
      if (allObjects) {
        for (const auto& call : *calls) toolCallDelta(call);
      }
    }
  }
  const std::string* finish = stringMember(choice, "finish_reason");
  if (finish != nullptr && !finish->empty()) {
    // Set before end, which reads it: this finish reason yields ToolCalls even when no fragment
    // came, with an empty list.
    finishedForTools_ = *finish == "tool_calls";
    end();
  }
}

void CompletionReader::toolCallDelta(const json& delta) {
  const auto index = delta.find("index");
  int64_t key = 0;
  if (index != delta.end() && index->is_number_integer()) {
    // An index past the signed range cannot be a real one; it reads as 0 like a missing one.
    if (index->is_number_unsigned() && index->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) key = 0;
    else key = index->get<int64_t>();
  }
  // Fragments with the same index build one call. Id and name are replaced by later non-empty
  // values, while arguments are appended: "{\"a\":" and then "1}" give "{\"a\":1}".
  InferenceToolCall& call = partialCalls_[key];
  if (const std::string* id = stringMember(delta, "id"); id != nullptr && !id->empty()) call.id = *id;
  const auto function = delta.find("function");
  if (function == delta.end() || !function->is_object()) return;
  if (const std::string* name = stringMember(*function, "name"); name != nullptr && !name->empty()) call.name = *name;
  if (const std::string* arguments = stringMember(*function, "arguments")) call.arguments += *arguments;
}

void CompletionReader::end() {
  if (ended_) return;
  ended_ = true;
  if (!partialCalls_.empty() || finishedForTools_) {
    chunks::ToolCalls calls;
    calls.calls.reserve(partialCalls_.size());
    // The map iterates by ascending index, so the calls come out in that order and not in order of
    // arrival.
    for (auto& [index, call] : partialCalls_) calls.calls.push_back(std::move(call));
    onChunk_(calls);
    return;
  }
  if (!sawContent_) {
    // A model that only reasoned still gives an answer: its reasoning.
    const std::string_view answer = common::trim_unicode_whitespace(reasoning_.text());
    if (!answer.empty()) onChunk_(chunks::Token{std::string(answer), true});
  }
  onChunk_(chunks::Finished{});
}

}  // namespace halyard
