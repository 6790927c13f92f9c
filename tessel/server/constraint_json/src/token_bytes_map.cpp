/*
 * Keeps the bytes of all tokens of a vocabulary in one string, with offsets to find each, and
 * builds an index over them. Both builders fill the bytes and offsets first and then call finish,
 * which reads them back. shared_for keeps one map for each living tokenizer.
 */
#include "tessel/server/constraint_json/token_bytes_map.h"

#include <mutex>
#include <utility>

namespace tessel::server::constraint_json {

std::shared_ptr<const TokenBytesMap> TokenBytesMap::build(const tokenizer::Tokenizer& tokenizer) {
  std::shared_ptr<TokenBytesMap> map(new TokenBytesMap());
  map->vocab_size_ = tokenizer.vocab_size(/*with_added_tokens=*/true);
  map->bytes_.reserve(4 * map->vocab_size_);
  map->offsets_.reserve(map->vocab_size_ + 1);
  // One more offset than there are tokens, so that each has a start and an end: the pieces ab and
  // c give 0, 2, 3.
  map->offsets_.push_back(0);
  for (size_t i = 0; i < map->vocab_size_; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    auto text = tokenizer.decode(std::span<const uint32_t>(&id, 1), /*skip_special_tokens=*/false);
    // An id that does not decode still gets an offset and so becomes an empty token; the ids after
    // it stay aligned.
    if (text.ok()) map->bytes_ += *text;
    map->offsets_.push_back(static_cast<uint32_t>(map->bytes_.size()));
  }
  map->finish();
  return map;
}

std::shared_ptr<const TokenBytesMap> TokenBytesMap::from_pieces(const std::vector<std::string>& pieces) {
  std::shared_ptr<TokenBytesMap> map(new TokenBytesMap());
  map->vocab_size_ = pieces.size();
  map->offsets_.push_back(0);
  for (const auto& p : pieces) {
    map->bytes_ += p;
    map->offsets_.push_back(static_cast<uint32_t>(map->bytes_.size()));
  }
  map->finish();
  return map;
}

void TokenBytesMap::finish() {
  index_ = TokenIndex::build(vocab_size_, [this](uint32_t id) { return bytes(id); });
}

std::shared_ptr<const TokenBytesMap> TokenBytesMap::shared_for(
    const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer) {
  static std::mutex mutex;
  // The weak pointer keeps the cache from holding a tokenizer alive.
  static std::vector<std::pair<std::weak_ptr<const tokenizer::Tokenizer>, std::shared_ptr<const TokenBytesMap>>> maps;
  // Compares owners, not addresses, so a new tokenizer at a dead one's address is not taken for
  // it.
  const auto same = [&](const std::weak_ptr<const tokenizer::Tokenizer>& w) {
    return !w.owner_before(tokenizer) && !tokenizer.owner_before(w);
  };
  {
    std::lock_guard lock(mutex);
    std::erase_if(maps, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [owner, map] : maps)
      if (same(owner)) return map;
  }
  // Built outside the lock: decoding a vocabulary takes a while and other tokenizers need not wait.
  auto map = build(*tokenizer);
  // Another thread may have added a map meanwhile; its map is returned and this one dropped, so
  // callers share one.
  std::lock_guard lock(mutex);
  for (const auto& [owner, existing] : maps)
    if (same(owner)) return existing;
  maps.emplace_back(tokenizer, map);
  return map;
}

}  // namespace tessel::server::constraint_json
