#pragma once
// Byte counts as the tour shows them: decimal units (1 kB = 1000 bytes) in the style of file
// sizes, whole kilobytes, megabytes with one decimal, gigabytes and above with two, trailing
// zeros dropped: "Zero KB", "512 bytes", "562.5 MB", "22.13 GB".
//
// A slot for the chat window's shared formatter: once that lands, this forwards to it.

#include <cstdint>
#include <string>

namespace halyard {

std::string fileByteCount(int64_t bytes);

}  // namespace halyard
