/*
 * Copies a template in one pass from tag to tag, replacing only the generation markers.
 */
#include "tessel/server/chat_template/chat_template.h"

namespace tessel::server {

std::string rewrite_generation_markers(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  size_t pos = 0;
  while (true) {
    size_t open = source.find("{%", pos);
    size_t close = open == std::string_view::npos ? open : source.find("%}", open + 2);
    // Without a further complete tag the rest is copied as it stands, so an unclosed "{%" is left
    // for the compiler to judge.
    if (close == std::string_view::npos) {
      out.append(source.substr(pos));
      return out;
    }
    std::string_view inner = source.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == '-') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '-') inner.remove_suffix(1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!inner.empty() && is_space(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && is_space(inner.back())) inner.remove_suffix(1);
    out.append(source.substr(pos, open - pos));
    // The whole trimmed text must match: "{%- generation -%}" is replaced, while "{% set
    // generation = 1 %}" is copied unchanged.
    if (inner == "generation" || inner == "endgeneration") out += "{##}";
    else out.append(source.substr(open, close + 2 - open));
    pos = close + 2;
  }
}

}  // namespace tessel::server
