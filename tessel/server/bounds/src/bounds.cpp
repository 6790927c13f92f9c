/*
 * Compares measured request sizes with fixed limits and turns an excess into an error that can be
 * sent as an HTTP reply. The public check functions pass a field name, a size and a limit to one
 * shared check, which logs the excess and fails with a BoundError. That error then builds its own
 * text, JSON body and response. The max_tokens cap and the request id work apart from this path
 * and log nothing here.
 */
#include "common/trim.h"
#include "tessel/server/bounds/bounds.h"

#include "common/json_write.h"
#include "common/log.h"
#include "common/random.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel::server::bounds";

// A size equal to the limit passes. The index goes into the log entry only, so the error sent to
// the client does not say which message or part was too large.
BoundResult check(std::string_view field, size_t got, size_t max, BoundUnit unit, const char* index_name = nullptr,
                  size_t index = 0) {
  if (got <= max) return {};
  std::vector<common::LogField> fields = {
      {"got", std::to_string(got)}, {"max", std::to_string(max)}, {"field", std::string(field)}};
  if (index_name != nullptr) fields.push_back({index_name, std::to_string(index)});
  common::log(common::LogLevel::Error, kTarget, "bounded-input limit exceeded", std::move(fields));
  return common::fail(BoundError{field, got, max, unit});
}

// Accepts TAB and the printable ASCII range 32 to 126. A line break or a byte of a multi-byte
// character fails the whole value, while an empty value passes.
bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

}  // namespace

std::string BoundError::message() const {
  std::string out = "input too large: field `" + std::string(field) + "` has " + std::to_string(got);
  switch (unit) {
    case BoundUnit::Items: out += " items"; break;
    case BoundUnit::Bytes: out += " bytes"; break;
    // No unit word here, so the text reads "has 1048577, max is 1048576".
    case BoundUnit::Tokens: break;
  }
  return out + ", max is " + std::to_string(max);
}

std::string BoundError::body() const {
  std::string out = "{\"error\":{\"code\":\"input_too_large\",\"message\":";
  common::json::append_quoted(out, message());
  out += ",\"field\":";
  common::json::append_quoted(out, field);
  out += ",\"max\":" + std::to_string(max) + "}}";
  return out;
}

common::http::Response BoundError::response() const {
  common::http::Response out;
  out.status = kStatus;
  out.content_type = "application/json";
  out.body = body();
  return out;
}

BoundResult check_messages(size_t count) { return check("messages", count, kMaxMessages, BoundUnit::Items); }
BoundResult check_tools(size_t count) { return check("tools", count, kMaxTools, BoundUnit::Items); }

BoundResult check_tool_calls(size_t count, size_t msg_idx) {
  return check("tool_calls", count, kMaxToolCallsPerMessage, BoundUnit::Items, "msg_idx", msg_idx);
}

BoundResult check_content_parts(size_t count, size_t msg_idx) {
  return check("content_parts", count, kMaxContentPartsPerMessage, BoundUnit::Items, "msg_idx", msg_idx);
}

BoundResult check_images(size_t count) { return check("images", count, kMaxImagesPerRequest, BoundUnit::Items); }

// A length of 10 gives 10 / 4 * 3 = 6 plus 2 * 3 / 4 = 1, so 7 bytes. Padding characters count as
// data, so the result can exceed the real size by up to two bytes.
BoundResult check_input_audio_bytes(size_t base64_length, size_t part_idx) {
  // Multiplying first could wrap for a length near the top of size_t; the quotient and
  // remainder give the same integer result.
  size_t decoded = base64_length / 4 * 3 + base64_length % 4 * 3 / 4;
  return check("input_audio", decoded, kMaxInputAudioBytes, BoundUnit::Bytes, "part_idx", part_idx);
}

// Estimates one token per three bytes, rounded down. The raw byte count takes the place of an
// index in the log.
BoundResult check_total_input_tokens_estimate(size_t total_text_bytes) {
  return check("total_input_tokens_estimate", total_text_bytes / 3, kMaxInputTokensEstimate, BoundUnit::Tokens,
               "total_text_bytes", total_text_bytes);
}

common::Result<uint32_t, std::string> enforce_max_tokens_cap(uint32_t requested, uint32_t cap) {
  if (requested > cap)
    return common::fail("max_tokens " + std::to_string(requested) + " exceeds server cap " + std::to_string(cap));
  return requested;
}

std::string resolve_request_id(std::optional<std::string_view> header) {
  if (header && is_header_text(*header)) {
    std::string kept;
    // The whole header was checked before this cut, so a bad byte after the 128th character still
    // rejects it. Spaces count towards the 128, and trimming comes afterwards, so the id can end
    // up shorter.
    for (char c : *header) {
      if (c == '\t') continue;
      kept += c;
      if (kept.size() == 128) break;
    }
    std::string_view id = common::trim(kept);
    if (!id.empty()) return std::string(id);
  }
  return "req-" + common::uuid_v4_hex();
}

}  // namespace tessel::server
