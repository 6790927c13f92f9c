#pragma once
// Which cached slot shares the longest leading run of block hashes with a prompt. Two
// implementations: a flat list scanned in full and a tree keyed by block hash; the kind is
// chosen once per process. Entries are scoped by a key (the prompt cache passes the model's
// identity) and identified by the prompt cache's slot id.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessel::models {

enum class PrefixIndexKind : uint8_t { Linear, Radix };

std::string_view prefix_index_kind_debug(PrefixIndexKind kind);

struct PrefixMatch {
  uint64_t slot_id = 0;
  uint64_t matched_blocks = 0;
  bool operator==(const PrefixMatch&) const = default;
};

class PrefixIndex {
 public:
  virtual ~PrefixIndex() = default;
  virtual std::string debug() const = 0;
  // Registers slot_id for the chain; an empty chain is ignored. Re-registering a chain under a
  // new id replaces the old id.
  virtual void insert(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) = 0;
  // Unregisters slot_id for exactly this chain. Another slot registered for the same chain is
  // left alone; unknown chains and ids are ignored.
  virtual void remove(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) = 0;
  // The slot sharing the longest leading run with the chain (at least one block).
  virtual std::optional<PrefixMatch> match_best(std::span<const uint64_t> chain, uint64_t layout_key) const = 0;
  virtual void clear() = 0;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

struct LinearEntry {
  std::vector<uint64_t> chained;
  uint64_t layout_key = 0;
  uint64_t slot_id = 0;
};

class LinearScan final : public PrefixIndex {
 public:
  std::string debug() const override;
  void insert(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) override;
  void remove(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) override;
  std::optional<PrefixMatch> match_best(std::span<const uint64_t> chain, uint64_t layout_key) const override;
  void clear() override { entries_.clear(); }
  size_t len() const override { return entries_.size(); }

 private:
  std::vector<LinearEntry> entries_;  // insertion order; a removal moves the last entry in
};

struct RadixNode {
  std::vector<uint32_t> children;                       // node positions, in the order added
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // (slot_id, full chain depth)
  uint64_t block_hash = 0;
  uint64_t layout_key = 0;
};

class RadixTree final : public PrefixIndex {
 public:
  RadixTree() { clear(); }
  std::string debug() const override;
  void insert(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) override;
  void remove(std::span<const uint64_t> chain, uint64_t layout_key, uint64_t slot_id) override;
  std::optional<PrefixMatch> match_best(std::span<const uint64_t> chain, uint64_t layout_key) const override;
  void clear() override;
  size_t len() const override { return n_entries_; }

 private:
  std::optional<uint32_t> child(uint32_t node, uint64_t hash, uint64_t layout_key) const;
  // Root-excluded path of node positions for the whole chain, or none when a step fails.
  std::optional<std::vector<uint32_t>> walk(std::span<const uint64_t> chain, uint64_t layout_key) const;
  void take_out(const std::vector<uint32_t>& path, uint64_t slot_id, uint32_t depth);

  std::vector<RadixNode> nodes_;  // node 0 is the root; unlinked nodes stay until clear()
  uint64_t n_entries_ = 0;
};

// Stores the process-wide kind once; later calls with another kind keep the first (WARN).
void install_prefix_index_kind(PrefixIndexKind kind);
std::optional<PrefixIndexKind> installed_prefix_index_kind();
// A new empty index of the installed kind (Linear when none was installed).
std::unique_ptr<PrefixIndex> build_active_index();

}  // namespace tessel::models
