#pragma once
// A universally unique identifier: the identity of chat entries, tool calls, attachments and
// conversations. Plain 16 bytes, copied as a value; new ones are random (version 4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halyard {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A fresh random identifier from the system's random source.
  static Uuid random();
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case; nothing for any other text.
  static std::optional<Uuid> parse(std::string_view text);
  // The canonical upper-case form with dashes.
  std::string toString() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace halyard

template <>
struct std::hash<halyard::Uuid> {
  size_t operator()(const halyard::Uuid& id) const noexcept;
};
