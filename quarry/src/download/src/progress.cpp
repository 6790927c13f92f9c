/*
 * Writes download progress to a stream, as a terminal line redrawn in place or, without redraw_,
 * as one line per successful file. begin_file sets the name and resets the timer that update uses
 * to limit drawing.
 */
#include "quarry/download/progress.h"

#include <cstdio>

namespace quarry::download {

std::string format_bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000)
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

void Progress::line(std::string_view text) { out_ << text << "\n" << std::flush; }

void Progress::begin_file(std::string_view file) {
  file_ = file;
  // Clears the previous file's draw time, so its 200 ms wait does not hold back this file.
  last_draw_ = {};
  if (redraw_) draw(0, 0);
}

void Progress::draw(uint64_t received, uint64_t total) {
  out_ << "\r  " << file_ << "  " << format_bytes(received);
  // A total of 0 means unknown and must not be divided by. 35000 of 70000 gives 50%.
  if (total > 0) out_ << " of " << format_bytes(total) << "  " << (received * 100 / total) << "%";
  out_ << "\x1b[K" << std::flush;  // clear what a longer earlier line left
}

void Progress::update(uint64_t received, uint64_t total) {
  if (!redraw_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  draw(received, total);
}

void Progress::end_file(uint64_t bytes, bool ok) {
  if (redraw_) {
    // update may have skipped the last pieces, so the final state is drawn here.
    if (ok) draw(bytes, bytes);
    out_ << "\n";
  } else if (ok) {
    out_ << "  " << file_ << "  " << format_bytes(bytes) << "\n";
  }
  out_ << std::flush;
}

}  // namespace quarry::download
