#pragma once
// A byte-level recogniser of the JSON texts a compiled schema accepts: exactly one value;
// objects whose declared keys appear at most once each, in any order, with undeclared keys
// anywhere when the node allows them; arrays within their item bounds; JSON strings, numbers
// and literals. A union keeps every member that still matches alive until the bytes decide.
//
// Reading a union costs one grammar per alternative still matching, and alternatives can hold
// unions of their own. However the schema nests them, a grammar holds at most
// kMaxLiveAlternatives such grammars at once, preferring the earlier alternatives in schema
// order: the output still satisfies the schema, and a token's bytes cost a bounded amount
// (each step of a mask copies every grammar held).
//
// The grammar points into the node graph without owning it: the graph must outlive it.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/server/constraint_json/json_lexer.h"
#include "tessel/server/constraint_json/schema/types.h"
#include "tessel/server/constraint_json/token_index.h"

namespace tessel::server::constraint_json::schema {

// Matches a byte string against a fixed set of literal texts, narrowing the set as it goes.
class LiteralTrie {
 public:
  LiteralTrie() = default;
  // Over every literal, or over the listed ones (indices ascending), `pos` bytes already matched.
  explicit LiteralTrie(const std::vector<std::string>* literals);
  LiteralTrie(const std::vector<std::string>* literals, std::vector<uint32_t> alive, uint32_t pos);

  // Keeps the literals whose next byte is b; with none left, rejects and changes nothing.
  bool step(uint8_t b);
  // Some literal has been matched whole.
  bool complete() const;
  // Some literal is longer than what has been matched.
  bool open() const;
  // The first literal matched whole (when complete).
  uint32_t completed_index() const;
  bool empty() const { return alive_.empty(); }
  void clear() { alive_.clear(); }

 private:
  const std::vector<std::string>* literals_ = nullptr;
  std::vector<uint32_t> alive_;
  uint32_t pos_ = 0;
};

// Lengths for the strings a schema leaves free: the names of undeclared keys, and the strings
// of values it does not describe (under such keys, or in untyped nodes). Unbounded unless the
// caller sets them.
struct FreeStrings {
  StringLength key;
  StringLength value;
};

// The grammars a grammar holds for the unions it reads, nested ones included; a compiled union
// offers at most this many alternatives that begin with the same byte
// (SchemaLimits::alternatives_per_byte), so one union alone is always read in full.
inline constexpr uint32_t kMaxLiveAlternatives = 256;

class SchemaGrammar {
 public:
  explicit SchemaGrammar(const SchemaNode& root, FreeStrings free = {}) : leaf_(Pending{&root}), free_(free) {}

  // Accepted or rejected. After a rejection the grammar may be partly changed; callers step a
  // copy or force the end.
  bool step(uint8_t b);
  // Nothing but white space may follow.
  bool is_done() const;
  // The bytes so far form one whole value: the output may end here (a root number or a
  // literal that could still grow counts, and so does a finished root).
  bool can_end() const;
  // The bytes step would accept next.
  std::array<bool, 256> allowed_bytes() const;
  void force_done();

  bool done() const { return done_; }
  uint32_t ws_run() const { return ws_run_; }
  StringMode string_mode() const;
  // Inside a string: the characters it may take before its length bound matters (see
  // StringReader::room); unbounded elsewhere.
  uint32_t string_room() const;
  // The grammars held for unions: none, or one per alternative of the union being read, with
  // what each of them holds.
  uint32_t live() const;

 private:
  // step, holding at most `room` grammars afterwards.
  bool step_within(uint8_t b, uint32_t room);
  // Whether a whitespace byte now would be text (of a string, key or literal).
  bool in_text() const;
  struct Pending {
    const SchemaNode* node;
  };
  struct StringLeaf {
    StringReader reader;
  };
  struct LiteralLeaf {
    LiteralTrie trie;
  };
  struct NumberLeaf {
    NumberReader reader;
  };
  // Union members that share the bytes read so far, each read by a grammar of its own.
  struct AnyOfLeaf {
    std::vector<SchemaGrammar> alternatives;
    uint32_t live = 0;  // the grammars held: the alternatives and what they hold
  };
  using Leaf = std::variant<std::monostate, Pending, StringLeaf, LiteralLeaf, NumberLeaf, AnyOfLeaf>;

  struct ArrayFrame {
    const SchemaNode::Array* node = nullptr;
    uint64_t count = 0;  // items completed
    uint8_t phase = 0;   // 0 just opened, 1 after a comma, 2 after (or inside) an item
  };
  enum class ObjPhase : uint8_t { ExpectKey, Key, Colon, AfterValue };
  struct ObjectFrame {
    const SchemaNode* node = nullptr;
    std::vector<uint8_t> seen;  // per declared property
    ObjPhase phase = ObjPhase::ExpectKey;
    bool after_comma = false;
    // While reading a key: the declared names still matching, and the key read as a free
    // (undeclared) name when the node allows those.
    LiteralTrie key;
    bool free_key = false;
    StringReader free_reader;
    std::string free_text;                  // the free key's raw contents, to tell declared names apart
    const SchemaNode* value_node = nullptr;  // Colon: the node of the value to come
  };
  using Frame = std::variant<ArrayFrame, ObjectFrame>;

  bool step_byte(uint8_t b, bool ws);
  bool step_leaf(uint8_t b, bool ws);
  bool enter_value(const SchemaNode& node, uint8_t b);
  bool step_array(ArrayFrame& frame, uint8_t b);
  bool step_object(ObjectFrame& frame, uint8_t b, bool ws);
  bool step_key(ObjectFrame& frame, uint8_t b);
  bool finish_or_keep(LiteralTrie trie);
  void value_complete();
  bool close_container();
  static bool missing_required(const ObjectFrame& frame);
  static bool more_keys(const ObjectFrame& frame);

  std::vector<Frame> frames_;  // open containers, innermost last
  Leaf leaf_;
  uint32_t ws_run_ = 0;
  bool done_ = false;
  FreeStrings free_;
  uint32_t room_ = kMaxLiveAlternatives;  // for the byte being stepped
};

}  // namespace tessel::server::constraint_json::schema
