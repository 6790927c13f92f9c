#include <array>
#include <unordered_map>
#include <unordered_set>

#include "tessel/server/constraint_json/schema/types.h"

namespace tessel::server::constraint_json::schema {
namespace {

// A union the grammar reads by trying, for each value, every alternative its first byte allows:
// the count of those is what one token costs.
common::Result<void, SchemaError> check_alternatives(const SchemaNode& node, const SchemaLimits& limits) {
  if (node.literal_only()) return {};  // one literal trie, however many texts
  std::array<uint32_t, 256> per_byte{};
  for (const SchemaNode* a : node.alternatives()) {
    const auto& starters = a->starters();
    for (size_t b = starters._Find_first(); b < starters.size(); b = starters._Find_next(b)) {
      if (++per_byte[b] <= limits.alternatives_per_byte) continue;
      return common::fail(too_many_alternatives(limits));
    }
  }
  return {};
}

}  // namespace

common::Result<void, SchemaError> SchemaGraph::finish(const SchemaNode* root, const Forward& forward,
                                                      const SchemaLimits& limits, uint64_t text_bytes) {
  // A stand-in points on to what its definition became, which may be another stand-in; the
  // compiler refuses a definition that is only a reference to itself, so every chain ends.
  const std::unordered_map<const SchemaNode*, const SchemaNode*> to(forward.begin(), forward.end());
  const auto resolve = [&](const SchemaNode* p) {
    for (auto it = to.find(p); it != to.end(); it = to.find(p)) p = it->second;
    return p;
  };
  root_ = resolve(root);
  if (!to.empty()) {
    for (SchemaNode& node : nodes_) {
      if (auto* o = std::get_if<SchemaNode::Object>(&node.kind_)) {
        for (auto& [name, child] : o->properties) child = resolve(child);
      } else if (auto* a = std::get_if<SchemaNode::Array>(&node.kind_)) {
        a->items = resolve(a->items);
      } else if (auto* u = std::get_if<SchemaNode::AnyOf>(&node.kind_)) {
        for (auto& member : u->members) member = resolve(member);
      }
    }
  }

  for (SchemaNode& node : nodes_)
    if (!node.as<SchemaNode::AnyOf>()) node.derive_local();

  // Unions last, members first. Nested unions are spliced into the ones that hold them, so the
  // grammar never nests one union's reading inside another's at the same byte; a chain of
  // unions holding unions is walked with a stack of its own (it can be as long as the graph).
  std::unordered_set<const SchemaNode*> done;
  std::unordered_set<const SchemaNode*> open;
  uint64_t total = 0;
  for (SchemaNode& start : nodes_) {
    if (!start.as<SchemaNode::AnyOf>() || done.contains(&start)) continue;
    std::vector<std::pair<SchemaNode*, size_t>> stack{{&start, 0}};
    open.insert(&start);
    while (!stack.empty()) {
      SchemaNode* node = stack.back().first;
      const auto& members = node->as<SchemaNode::AnyOf>()->members;
      if (size_t& next = stack.back().second; next < members.size()) {
        const SchemaNode* member = members[next++];
        // Every union is a node of this graph (the shared nodes are none), so it may be finished here.
        if (member->as<SchemaNode::AnyOf>() && !done.contains(member) && open.insert(member).second)
          stack.emplace_back(const_cast<SchemaNode*>(member), 0);
        continue;
      }
      std::vector<const SchemaNode*> alternatives;
      std::unordered_set<const SchemaNode*> taken;
      const auto take = [&](const SchemaNode* a) {
        if (taken.insert(a).second) alternatives.push_back(a);
      };
      for (const SchemaNode* member : members) {
        if (!member->as<SchemaNode::AnyOf>()) {
          take(member);
          continue;
        }
        for (const SchemaNode* a : member->alternatives()) take(a);
      }
      total += alternatives.size();
      if (total > limits.alternatives_total) {
        return common::fail(too_many_union_members(limits));
      }
      node->derive_union(std::move(alternatives));
      // A union of constants holds a copy of its members' texts.
      if (node->literal_only()) {
        if (node->literals().size() > limits.literals_per_choice) return common::fail(too_many_texts(limits));
        for (const auto& l : node->literals()) text_bytes += l.size();
        if (text_bytes > limits.literal_bytes) return common::fail(too_much_text(limits));
      }
      TRY_VOID(check_alternatives(*node, limits));
      done.insert(node);
      open.erase(node);
      stack.pop_back();
    }
  }
  return {};
}

}  // namespace tessel::server::constraint_json::schema
