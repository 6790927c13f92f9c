#pragma once
// How far a recording's decode may stray from the length its container declares. Declared
// lengths are estimates (a variable-rate MP3 without an index is guessed from its first frames),
// so the room is generous; a decode beyond it in either direction is a file whose header lies,
// which costs memory or time it never announced.

namespace common {

// The most audio a decode of a file that declares `declared` seconds may give.
constexpr double longest_decode_seconds(double declared) { return 2 * declared + 60; }

// The least: a decode that ends this far short is a file that is not what it says.
constexpr double shortest_decode_seconds(double declared) { return (declared - 60) / 4; }

}  // namespace common
