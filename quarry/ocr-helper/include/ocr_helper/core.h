#pragma once
// The helper program's rules, independent of the system libraries: the command line, checks
// and their messages, page lists, the size rule of downscaling, joining recognised lines, the
// reply records as JSON, and the exit status. One run answers one command.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr_helper/platform.h"

namespace ocr_helper {

inline constexpr int kProbeVersion = 1;
inline constexpr double kPointsPerInch = 72;
inline constexpr int kMaxEdge = 1568;  // longest edge of a picture rendered for a reader
// The most pixels the helper decodes or draws at once. A small file can claim a huge picture
// (a 439 KB PNG of 20000 by 20000 pixels decodes to gigabytes), so pictures above it are
// refused before decoding, and PDF pages are drawn at a resolution that keeps within it. A
// 600 dpi scan of an A4 page is 35 million pixels.
inline constexpr uint64_t kMaxPixels = 50'000'000;
// What the helper's process may map at most, so that a file no check foresaw cannot take the
// machine's memory: several helpers run side by side.
inline constexpr uint64_t kAddressSpaceLimit = uint64_t{3} << 30;

// What the program writes and how it ends: on success the reply line on standard output and
// status 0, otherwise one message line on standard error and status 1.
struct Outcome {
  int status = 0;
  std::string out;  // with the line end
  std::string err;  // with the line end
};

// `args` are the command-line arguments after the program's name.
Outcome run(std::span<const std::string> args, Platform& platform);

// Page numbers from a comma-separated list; empty or unparsable pieces are dropped, order
// and repeats kept ("2,,x,0,2" gives 2, 0, 2).
std::vector<long long> parse_pages(std::string_view csv);

// The whole text as a number within [low, high]; none otherwise (NaN included).
std::optional<double> parse_dpi(std::string_view text, double low, double high);

// The size a bitmap of width by height is drawn at so that its longer edge is at most
// kMaxEdge; the same size when it already fits.
std::pair<int, int> downscaled_size(int width, int height);

}  // namespace ocr_helper
