/*
 * Builds deterministic vectors from word hashes, with no model, and uses the same function for
 * documents and queries.
 */
#include <cmath>

#include "quarry/core/sha256.h"
#include "quarry/core/text.h"
#include "quarry/embed/embedder.h"

namespace quarry {

Vector debug_hash_vector(std::string_view input) {
  Vector v(64, 0.0f);
  std::string lowered = text::to_lower(input);
  // The first hash byte modulo 64 picks the slot, so different words can share one.
  for (std::string_view word : text::split_whitespace(lowered)) v[sha256(word)[0] % 64] += 1.0f;
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Without words the sum is 0 and dividing would give NaN. "a a" puts 2 in one slot, which scales
  // to 1.
  if (sum > 0.0f) {
    float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

Result<std::vector<Vector>> DebugHashProvider::embed_docs(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(debug_hash_vector(t));
  return out;
}

Result<Vector> DebugHashProvider::embed_query(std::string_view text) { return debug_hash_vector(text); }

}  // namespace quarry
