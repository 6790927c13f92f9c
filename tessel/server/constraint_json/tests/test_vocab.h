#pragma once
// Small vocabularies and helpers shared by the constraint tests.

#include <string>
#include <string_view>
#include <vector>

namespace tessel::server::constraint_json::testing {

enum class Outcome { Complete, Incomplete, Rejected };

inline const char* outcome_name(Outcome o) {
  return o == Outcome::Complete ? "complete" : o == Outcome::Incomplete ? "incomplete" : "rejected";
}

// Feeds `text` byte by byte; `complete` says whether the grammar holds a whole value then.
template <class G, class Complete>
Outcome feed(G g, std::string_view text, Complete complete) {
  for (char c : text)
    if (!g.step(static_cast<uint8_t>(c))) return Outcome::Rejected;
  return complete(g) ? Outcome::Complete : Outcome::Incomplete;
}

// Token texts that probe the string shortcut and the tree walk: pieces that stay inside a
// string, close it and go on, carry escapes, white space runs, control bytes, literal and
// number fragments. Id 0 is the end token; one id has no bytes.
inline std::vector<std::string> tricky_vocabulary() {
  std::vector<std::string> v = {
      "<|im_end|>", "", "{", "}", "[", "]", ",", ":", "\"", "{\"", "\"}", "\",", "\":", "\": \"", "\":\"", "\"]",
      "\"}]", "\"},", "\"}}", "\"\"", " \"", "\n", "\n  ", "\n    \"", " ", "  ", std::string(64, ' '),
      std::string(65, ' '), " {", " [", "\\", "\\\"", "\\n", "\\u", "\\ud83d", "\\ude00", "\\u00e9", "00", "e9",
      "d8", "00\"", "a", "b", "ab", "name", "age", "city", "tags", "x", "hello", " world", "\t", "a\tb", "\x01",
      "true", "tr", "ue", "false", "null", "nu", "ll", "t", "f", "n", "1", "10", "0", "-", ".", "e", "E", "+",
      "12", "3.5", "1e5", "-1", "1,", "1}", "1]", "2,\"", "caf\xC3\xA9", "\xE2\x80\x94", "\"a\"", "\"active\"",
      "active", "\"act", "ive\"", "<tool>", "```", "```json\n{", "}\n", "\"\n}", ",\n  \"", "\"b\"", "\"a", "}}", " {\"", "[1}",
  };
  return v;
}

}  // namespace tessel::server::constraint_json::testing
