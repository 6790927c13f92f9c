#pragma once
// A download's lines on the terminal: one line per file, redrawn in place with the bytes
// received so far when the output is a terminal, written once when it is not.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quarry::download {

class Progress {
 public:
  Progress(std::ostream& out, bool redraw) : out_(out), redraw_(redraw) {}

  // A whole line of its own (what is being fetched and why, where it was stored).
  void line(std::string_view text);
  void begin_file(std::string_view file);
  // `total` is 0 while the size is not known.
  void update(uint64_t received, uint64_t total);
  void end_file(uint64_t bytes, bool ok);

 private:
  void draw(uint64_t received, uint64_t total);

  std::ostream& out_;
  bool redraw_;
  std::string file_;
  std::chrono::steady_clock::time_point last_draw_{};
};

// "133.5 MB", "812 KB", "96 bytes".
std::string format_bytes(uint64_t bytes);

}  // namespace quarry::download
