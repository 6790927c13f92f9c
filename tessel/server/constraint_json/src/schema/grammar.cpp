/*
 * Checks a JSON text byte by byte against a tree of schema nodes and can tell, at each point,
 * which bytes may follow. The state is a stack of open containers (frames_) plus one leaf for the
 * value being read: step_byte gives a byte to the leaf if there is one, else to the innermost
 * frame. A finished value goes through value_complete, which empties the leaf and moves the
 * enclosing frame on, or sets done_ at the root. A byte that only shows that a value is over is
 * stepped a second time in the new state. A union with several candidates runs a nested grammar
 * for each, and room_ bounds how many may be alive.
 */
#include "tessel/server/constraint_json/schema/grammar.h"

#include <algorithm>
#include <limits>
#include <numeric>


namespace tessel::server::constraint_json::schema {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter fits;
// a variant type that no lambda takes fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace {

// The text of a string's raw contents, escapes read; the reader accepted them, so they parse.
std::string decode_string_contents(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  auto value = nlohmann::json::parse("\"" + raw + "\"", nullptr, /*allow_exceptions=*/false);
  return value.is_string() ? value.get<std::string>() : raw;
}

}  // namespace

// ---- LiteralTrie ----

LiteralTrie::LiteralTrie(const std::vector<std::string>* literals) : literals_(literals), alive_(literals->size()) {
  // Every literal is alive at first. alive_ holds indices into *literals_, which the trie only
  // points to, so that vector must outlive it.
  std::iota(alive_.begin(), alive_.end(), 0u);
}

// Starts part-way: only the given indices compete and their first pos bytes count as read already.
// The caller vouches that those bytes are common to them.
LiteralTrie::LiteralTrie(const std::vector<std::string>* literals, std::vector<uint32_t> alive, uint32_t pos)
    : literals_(literals), alive_(std::move(alive)), pos_(pos) {}

bool LiteralTrie::step(uint8_t b) {
  const auto matches = [&](uint32_t i) {
    const std::string& l = (*literals_)[i];
    return pos_ < l.size() && static_cast<uint8_t>(l[pos_]) == b;
  };
  // Tested before anything is erased, so a refused byte leaves alive_ and pos_ as they were.
  // step_leaf relies on this when it asks complete() after a failed step: with 1 and 10 alive at
  // pos_ 1, a comma matches neither and 1 is still whole.
  if (std::none_of(alive_.begin(), alive_.end(), matches)) return false;
  std::erase_if(alive_, [&](uint32_t i) { return !matches(i); });
  ++pos_;
  return true;
}

bool LiteralTrie::complete() const {
  return std::any_of(alive_.begin(), alive_.end(), [&](uint32_t i) { return (*literals_)[i].size() == pos_; });
}

// Can hold together with complete(): after the byte 1 of the literals 1 and 10, the first is whole
// and the second wants more.
bool LiteralTrie::open() const {
  return std::any_of(alive_.begin(), alive_.end(), [&](uint32_t i) { return (*literals_)[i].size() > pos_; });
}

// Returns the first alive index that is whole. 0 is also the result when none is, so ask
// complete() before using it.
uint32_t LiteralTrie::completed_index() const {
  for (uint32_t i : alive_)
    if ((*literals_)[i].size() == pos_) return i;
  return 0;
}

// ---- SchemaGrammar ----

bool SchemaGrammar::step(uint8_t b) { return step_within(b, kMaxLiveAlternatives); }

// room is how many nested union grammars this one may hold, at all depths together. It is kept in
// room_ because enter_value and step_leaf need it further down.
bool SchemaGrammar::step_within(uint8_t b, uint32_t room) {
  room_ = room;
  const bool ws = is_json_ws(b);
  // in_text() is asked before the byte is read, so the limit follows the state that the byte
  // meets, not the one it leads to.
  return count_whitespace(ws_run_, ws, in_text() ? kMaxWhitespaceRun : kMaxFreeWhitespaceRun) && step_byte(b, ws);
}

// Blanks inside a string, a key or a literal are its text; elsewhere they are free, and bounded
// tighter.
bool SchemaGrammar::in_text() const {
  // A union takes the looser bound because one of its alternatives may be inside a string. Each
  // alternative is itself stepped through step_within and so applies its own bound too.
  if (std::holds_alternative<StringLeaf>(leaf_) || std::holds_alternative<LiteralLeaf>(leaf_) ||
      std::holds_alternative<AnyOfLeaf>(leaf_))
    return true;
  if (!std::holds_alternative<std::monostate>(leaf_) || frames_.empty()) return false;
  const auto* f = std::get_if<ObjectFrame>(&frames_.back());
  return f != nullptr && f->phase == ObjPhase::Key;
}

// Steps one byte after the whitespace count; a byte that ends a value is stepped again here.
bool SchemaGrammar::step_byte(uint8_t b, bool ws) {
  // After the root value only white space is accepted, still within the run limit checked in
  // step_within.
  if (done_) return ws;
  if (!std::holds_alternative<std::monostate>(leaf_)) return step_leaf(b, ws);
  if (frames_.empty()) return false;
  // An array can drop blanks in every phase; an object has to see them, since a blank within a key
  // is part of the name.
  return std::visit(Overloaded{
                        [&](ArrayFrame& f) { return ws || step_array(f, b); },
                        [&](ObjectFrame& f) { return step_object(f, b, ws); },
                    },
                    frames_.back());
}

// Feeds the byte to the value being read. A string ends on its own closing quote, while a number
// ends only when a byte arrives that is not part of it. value_complete replaces leaf_, so the
// pointers taken from it here are dead after that call.
bool SchemaGrammar::step_leaf(uint8_t b, bool ws) {
  if (auto* p = std::get_if<Pending>(&leaf_)) {
    // White space before the root value is refused; inside a container it waits for the value.
    if (ws && !frames_.empty()) return true;
    const SchemaNode* node = p->node;
    return enter_value(*node, b);
  }
  if (auto* s = std::get_if<StringLeaf>(&leaf_)) {
    switch (s->reader.step(b)) {
      case StringReader::Step::Stay:
        return true;
      case StringReader::Step::Close:
        value_complete();
        return true;
      case StringReader::Step::Reject:
        return false;
    }
    return false;
  }
  if (auto* l = std::get_if<LiteralLeaf>(&leaf_)) {
    if (l->trie.step(b)) {
      // Ends the value as soon as no literal can go on, so true is complete at its e without
      // waiting for another byte.
      if (l->trie.complete() && !l->trie.open()) value_complete();
      return true;
    }
    // A literal matched whole that another literal could have extended (1 of 1 and 10) ends here.
    if (!l->trie.complete()) return false;
    value_complete();
    return step_byte(b, ws);
  }
  if (auto* n = std::get_if<NumberLeaf>(&leaf_)) {
    // In [1,2] the first comma ends the number 1: value_complete moves the array to phase 2, and
    // step_byte then reads the same comma as the separator.
    switch (n->reader.step(b)) {
      case NumberReader::Step::Continue:
        return true;
      case NumberReader::Step::End:
        value_complete();
        return step_byte(b, ws);
      case NumberReader::Step::Reject:
        return false;
    }
    return false;
  }
  auto& any_of = std::get<AnyOfLeaf>(leaf_);
  auto& alternatives = any_of.alternatives;
  // Asked before the alternatives step, because the step changes them and drops those that refuse
  // b. If all are dropped but one was whole, the union's value is over and b belongs to the
  // container: after 12 in an array, a comma empties the list and is then read as the separator.
  const bool could_end = std::any_of(alternatives.begin(), alternatives.end(), [](const auto& g) { return g.can_end(); });
  // Earlier alternatives first: a later one keeps what room they leave.
  uint32_t live = 0;
  std::erase_if(alternatives, [&](SchemaGrammar& g) {
    // Each survivor costs one plus what it holds itself. With room_ 4 the first may hold 3 more;
    // if it holds none, the second may hold 2. Testing live against room_ first keeps the unsigned
    // subtraction from wrapping.
    if (live >= room_ || !g.step_within(b, room_ - live - 1)) return true;
    live += 1 + g.live();
    return false;
  });
  any_of.live = live;
  if (!alternatives.empty()) return true;
  if (!could_end) return false;
  value_complete();
  return step_byte(b, ws);
}

// Starts a value with its first byte: the waiting leaf gives way to a container frame or to a
// reader that has taken b. False means that this node cannot begin with b.
bool SchemaGrammar::enter_value(const SchemaNode& node, uint8_t b) {
  if (node.literal_only()) {
    // A node whose values are all fixed texts is matched as text whatever its kind, so a string
    // with an enum or a union of constants needs no reader and no nested grammars.
    LiteralTrie trie(&node.literals());
    if (!trie.step(b)) return false;
    return finish_or_keep(std::move(trie));
  }
  return std::visit(
      Overloaded{
          [&](const SchemaNode::Object&) {
            if (b != '{') return false;
            // The leaf must be empty while the container is open, since step_byte prefers a leaf
            // to the frames.
            leaf_ = std::monostate{};
            ObjectFrame frame;
            frame.node = &node;
            frame.seen.assign(node.as<SchemaNode::Object>()->properties.size(), 0);
            frames_.emplace_back(std::in_place_type<ObjectFrame>, std::move(frame));
            return true;
          },
          [&](const SchemaNode::Array& a) {
            if (b != '[') return false;
            leaf_ = std::monostate{};
            frames_.emplace_back(std::in_place_type<ArrayFrame>, &a);
            return true;
          },
          [&](const SchemaNode::String& s) {
            if (b != '"') return false;
            // The shared any_string node is told by its address: free strings take their bound
            // from free_, declared ones from their own schema.
            leaf_ = StringLeaf{StringReader(&node == &SchemaNode::any_string() ? free_.value : s.length)};
            return true;
          },
          [&](const SchemaNode::Number& n) {
            NumberReader reader(n.integer);
            if (reader.step(b) != NumberReader::Step::Continue) return false;
            leaf_ = NumberLeaf{reader};
            return true;
          },
          [&](const SchemaNode::AnyOf&) {
            // The first byte filters the alternatives, so a union of an object and a number never
            // needs nested grammars. When room_ is 0, only the first candidate is followed, and a
            // text that just a later one would accept is refused.
            const auto& alternatives = node.alternatives();
            const auto starts = [&](const SchemaNode* m) { return m->starters().test(b); };
            const auto first = std::find_if(alternatives.begin(), alternatives.end(), starts);
            if (first == alternatives.end()) return false;
            // One candidate, or no room to hold grammars for more: read the first in place.
            if (room_ == 0 || std::find_if(first + 1, alternatives.end(), starts) == alternatives.end())
              return enter_value(**first, b);
            AnyOfLeaf any_of;
            for (auto it = first; it != alternatives.end() && any_of.live < room_; ++it) {
              if (!starts(*it)) continue;
              SchemaGrammar g(**it, free_);
              // A candidate can still refuse its first byte here, and then takes up no room.
              if (!g.step_within(b, room_ - any_of.live - 1)) continue;
              any_of.live += 1 + g.live();
              any_of.alternatives.push_back(std::move(g));
            }
            if (any_of.alternatives.empty()) return false;
            leaf_ = std::move(any_of);
            return true;
          },
          [&](const SchemaNode::Any&) {
            // The first byte picks the shared node. Bytes without a case of their own go to the
            // number reader, which decides whether a number can begin with them.
            switch (b) {
              case '"':
                return enter_value(SchemaNode::any_string(), b);
              case '[':
                return enter_value(SchemaNode::any_array(), b);
              case '{':
                return enter_value(SchemaNode::any_object(), b);
              case 't':
              case 'f':
                return enter_value(SchemaNode::any_boolean(), b);
              case 'n':
                return enter_value(SchemaNode::any_null(), b);
              default:
                return enter_value(SchemaNode::any_number(), b);
            }
          },
          // Literal kinds are handled above.
          [&](const SchemaNode::Boolean&) { return false; },
          [&](const SchemaNode::Null&) { return false; },
          [&](const SchemaNode::Const&) { return false; },
      },
      node.kind());
}

// The trie has read its first byte already. The constant 7 is whole at this point and ends the
// value at once; with 7 and 70 the leaf stays to see what follows.
bool SchemaGrammar::finish_or_keep(LiteralTrie trie) {
  if (trie.complete() && !trie.open()) {
    value_complete();
  } else {
    leaf_ = LiteralLeaf{std::move(trie)};
  }
  return true;
}

// The top frame must be the one that holds the finished value, so a container that closes has to
// be popped before this is called.
void SchemaGrammar::value_complete() {
  leaf_ = std::monostate{};
  if (frames_.empty()) {
    done_ = true;
    return;
  }
  std::visit(Overloaded{
                 [](ArrayFrame& f) {
                   ++f.count;
                   f.phase = 2;
                 },
                 [](ObjectFrame& f) { f.phase = ObjPhase::AfterValue; },
             },
             frames_.back());
}

// Pops first, so that value_complete moves the parent on and not the container that just closed. A
// caller's frame reference is dead afterwards, which is why this call stands last in each
// condition that uses it.
bool SchemaGrammar::close_container() {
  frames_.pop_back();
  if (frames_.empty()) {
    done_ = true;
  } else {
    value_complete();
  }
  return true;
}

// Phase 0 is just after the opening bracket, 1 after a comma and 2 from the start of an item until
// the next comma. A closing bracket is taken in 0 and 2 but not in 1, which refuses [1,]. With
// max_items 2, the comma after the second item is refused because count is already 2.
bool SchemaGrammar::step_array(ArrayFrame& f, uint8_t b) {
  const bool below_min = f.node->min_items && f.count < *f.node->min_items;
  const bool at_max = f.node->max_items && f.count >= *f.node->max_items;
  if (f.phase == 2) {
    if (b == ',' && !at_max) {
      f.phase = 1;
      return true;
    }
    return b == ']' && !below_min && close_container();
  }
  if (b == ']') return f.phase == 0 && !below_min && close_container();
  // Matters for max_items 0, where the first item is refused; later items are stopped at the
  // comma.
  if (at_max) return false;
  // The phase is set before step_leaf, because a nested container adds to frames_ and may leave f
  // dangling.
  f.phase = 2;
  leaf_ = Pending{f.node->items};
  return step_leaf(b, false);
}

bool SchemaGrammar::missing_required(const ObjectFrame& f) {
  for (uint32_t i : f.node->required_indices())
    if (!f.seen[i]) return true;
  return false;
}

// Without this test a comma could be accepted that no key can follow. With a and b declared, both
// seen and no additional keys allowed, only the closing brace remains.
bool SchemaGrammar::more_keys(const ObjectFrame& f) {
  return f.node->as<SchemaNode::Object>()->additional || std::find(f.seen.begin(), f.seen.end(), 0) != f.seen.end();
}

bool SchemaGrammar::step_object(ObjectFrame& f, uint8_t b, bool ws) {
  if (f.phase == ObjPhase::Key) return step_key(f, b);
  if (ws) return true;
  switch (f.phase) {
    case ObjPhase::ExpectKey: {
      if (b == '}') return !f.after_comma && !missing_required(f) && close_container();
      if (b != '"') return false;
      // Only unseen properties compete as declared keys. If additional keys are allowed, a free
      // reader runs beside them from the same quote.
      std::vector<uint32_t> unseen;
      for (uint32_t i = 0; i < f.seen.size(); ++i)
        if (!f.seen[i]) unseen.push_back(i);
      f.free_key = f.node->as<SchemaNode::Object>()->additional;
      if (unseen.empty() && !f.free_key) return false;
      f.key = LiteralTrie(&f.node->key_literals(), std::move(unseen), 1);  // past the opening quote
      f.free_reader = StringReader(free_.key);
      f.free_text.clear();
      f.phase = ObjPhase::Key;
      return true;
    }
    case ObjPhase::Colon:
      if (b != ':') return false;
      // Set ahead of the value: until the value is complete its bytes go to the leaf or to a
      // nested frame, and this phase is not looked at.
      f.phase = ObjPhase::AfterValue;
      leaf_ = Pending{f.value_node};
      return true;
    case ObjPhase::AfterValue:
      if (b == ',' && more_keys(f)) {
        f.phase = ObjPhase::ExpectKey;
        f.after_comma = true;
        return true;
      }
      return b == '}' && !missing_required(f) && close_container();
    case ObjPhase::Key:
      break;
  }
  return false;
}

// Reads a key on two tracks at once, the trie of declared names and the free string, and goes on
// while either accepts. With name declared and additional keys allowed, the key nam leaves the
// trie at its closing quote, and the free track closes it as an undeclared key.
bool SchemaGrammar::step_key(ObjectFrame& f, uint8_t b) {
  const auto& props = f.node->as<SchemaNode::Object>()->properties;
  const bool declared = !f.key.empty() && f.key.step(b);
  if (!declared) f.key.clear();
  StringReader::Step free_step = StringReader::Step::Reject;
  if (f.free_key) {
    free_step = f.free_reader.step(b);
    if (free_step == StringReader::Step::Reject) f.free_key = false;
    if (free_step == StringReader::Step::Stay && !props.empty()) f.free_text.push_back(static_cast<char>(b));
  }
  // Refuses a property that was given before. The trie holds only unseen names, but a free key can
  // still spell a seen one.
  const auto take_property = [&](uint32_t i) {
    if (f.seen[i]) return false;
    f.seen[i] = 1;
    f.value_node = props[i].second;
    f.phase = ObjPhase::Colon;
    return true;
  };
  // The key literals include their closing quote, so complete means that the whole key was read:
  // id cannot match while idx is being written.
  if (declared && f.key.complete()) return take_property(f.key.completed_index());
  if (free_step == StringReader::Step::Close) {
    // An undeclared-looking key that spells a declared name (through escapes) is that property.
    if (!props.empty())
      if (auto i = f.node->property_index(decode_string_contents(f.free_text))) return take_property(*i);
    f.value_node = &SchemaNode::any();
    f.phase = ObjPhase::Colon;
    return true;
  }
  return declared || free_step == StringReader::Step::Stay;
}

// Ends the value wherever it stands; from then on step accepts nothing but white space.
void SchemaGrammar::force_done() {
  done_ = true;
  leaf_ = std::monostate{};
  frames_.clear();
}

// A root union keeps its leaf after its alternatives finish, because value_complete waits for a
// byte that none of them takes. It counts as done only when no alternative could go on.
bool SchemaGrammar::is_done() const {
  if (done_) return true;
  const auto* any_of = std::get_if<AnyOfLeaf>(&leaf_);
  return any_of && frames_.empty() &&
         std::all_of(any_of->alternatives.begin(), any_of->alternatives.end(), [](const auto& g) { return g.is_done(); });
}

// Weaker than is_done: the root number 12 may end here, yet another digit may follow. Strings and
// containers end with their closing byte and are covered by done_.
bool SchemaGrammar::can_end() const {
  if (done_) return true;
  if (!frames_.empty()) return false;
  if (const auto* n = std::get_if<NumberLeaf>(&leaf_)) return n->reader.complete();
  if (const auto* l = std::get_if<LiteralLeaf>(&leaf_)) return l->trie.complete();
  if (const auto* a = std::get_if<AnyOfLeaf>(&leaf_))
    return std::any_of(a->alternatives.begin(), a->alternatives.end(), [](const auto& g) { return g.can_end(); });
  return false;
}

std::array<bool, 256> SchemaGrammar::allowed_bytes() const {
  std::array<bool, 256> allowed{};
  for (int b = 0; b < 256; ++b) {
    // Each byte is tried on a fresh copy, since step changes the state even when it refuses.
    SchemaGrammar probe = *this;
    allowed[b] = probe.step(static_cast<uint8_t>(b));
  }
  return allowed;
}

uint32_t SchemaGrammar::live() const {
  const auto* any_of = std::get_if<AnyOfLeaf>(&leaf_);
  return any_of ? any_of->live : 0;
}

// The largest uint32_t stands for no bound and is returned outside strings and free keys. A union
// gives the smallest room among its alternatives.
uint32_t SchemaGrammar::string_room() const {
  if (const auto* s = std::get_if<StringLeaf>(&leaf_)) return s->reader.room();
  if (const auto* a = std::get_if<AnyOfLeaf>(&leaf_)) {
    uint32_t room = std::numeric_limits<uint32_t>::max();
    for (const auto& g : a->alternatives) room = std::min(room, g.string_room());
    return room;
  }
  if (!std::holds_alternative<std::monostate>(leaf_) || frames_.empty()) return std::numeric_limits<uint32_t>::max();
  const auto* f = std::get_if<ObjectFrame>(&frames_.back());
  if (!f || f->phase != ObjPhase::Key || !f->free_key) return std::numeric_limits<uint32_t>::max();
  return f->free_reader.room();
}

StringMode SchemaGrammar::string_mode() const {
  if (done_) return StringMode::None;
  if (const auto* s = std::get_if<StringLeaf>(&leaf_))
    return s->reader.plain() ? StringMode::ContentFree : StringMode::None;
  if (const auto* a = std::get_if<AnyOfLeaf>(&leaf_)) {
    // One alternative outside plain string text makes the whole union None; otherwise
    // ContentMatters outranks ContentFree.
    StringMode mode = StringMode::ContentFree;
    for (const auto& g : a->alternatives) {
      const StringMode m = g.string_mode();
      if (m == StringMode::None) return StringMode::None;
      if (m == StringMode::ContentMatters) mode = m;
    }
    return mode;
  }
  if (!std::holds_alternative<std::monostate>(leaf_) || frames_.empty()) return StringMode::None;
  const auto* f = std::get_if<ObjectFrame>(&frames_.back());
  if (!f || f->phase != ObjPhase::Key || !f->free_key || !f->free_reader.plain()) return StringMode::None;
  // With declared names, the key's contents decide which property (and value schema) follows.
  return f->node->as<SchemaNode::Object>()->properties.empty() ? StringMode::ContentFree : StringMode::ContentMatters;
}

}  // namespace tessel::server::constraint_json::schema
