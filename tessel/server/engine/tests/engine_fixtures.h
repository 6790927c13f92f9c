#pragma once
// Shared pieces of the engine tests: a small byte-level tokenizer whose ids are the bytes
// (plus reasoning and tool-call markers), and a stream reader.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "tessel/server/engine/generator.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine::testing {

inline constexpr uint32_t kVocab = 300;
inline constexpr uint32_t kEndOfText = kVocab - 3;
inline constexpr uint32_t kImEnd = kVocab - 1;
// Markers sit just below the three standard special tokens.
inline constexpr uint32_t kThinkOpen = kVocab - 6;
inline constexpr uint32_t kThinkClose = kVocab - 5;
inline constexpr uint32_t kToolCall = kVocab - 4;

inline std::shared_ptr<const tokenizer::Tokenizer> marker_tokenizer() {
  static const std::shared_ptr<const tokenizer::Tokenizer> tokenizer = [] {
    testkit::TempDir dir("tessel-engine-tokenizer");
    testkit::write_tokenizer_files(dir.path(), kVocab, {"<think>", "</think>", "<|tool_call>"});
    return tokenizer::Tokenizer::from_file(dir / "tokenizer.json").value();
  }();
  return tokenizer;
}

// Ids of plain ASCII text: one per byte.
inline std::vector<uint32_t> ids_of(std::string_view text) { return {text.begin(), text.end()}; }

// Reads a stream to its end (each item within `per_item`); tokens and the error text, if any.
struct Drained {
  std::vector<GenerationToken> tokens;
  std::optional<std::string> error;
  std::optional<Error::Kind> error_kind;
  bool timed_out = false;

  std::string text() const {
    std::string out;
    for (const auto& t : tokens) out += t.text;
    return out;
  }
};

inline Drained drain(TokenStream& stream, std::chrono::milliseconds per_item = std::chrono::seconds(30)) {
  Drained out;
  for (;;) {
    auto item = stream.receive(async::Wait::after(per_item));
    if (item.status == async::ReceiveStatus::TimedOut) {
      out.timed_out = true;
      return out;
    }
    if (item.status != async::ReceiveStatus::Value) return out;
    if (auto* token = std::get_if<GenerationToken>(&*item.value)) {
      out.tokens.push_back(std::move(*token));
    } else {
      out.error = std::get<Error>(*item.value).display();
      out.error_kind = std::get<Error>(*item.value).kind();
    }
  }
}

}  // namespace tessel::server::engine::testing
