#pragma once
// The pause file: while the app's language model is busy it keeps the file "pause" in the
// index folder fresh, and quarry's background passes start no new file or document while
// it is. quarry only reads the file's modification time; it never creates or touches it.

#include <chrono>
#include <filesystem>
#include <optional>

#include "quarry/config/config.h"

namespace quarry {

inline constexpr std::chrono::seconds kPauseFreshness{600};

// The index folder joined with "pause"; none when the index folder cannot be determined.
std::optional<std::filesystem::path> pause_path(const Config& config);

// True while the file was modified less than 600 s ago. A modification time in the future
// (a clock set back, a stray touch) counts as the moment it was first seen, so it pauses for
// 600 s like a fresh touch and not until that future time arrives. A missing or unreadable
// file never pauses.
bool paused(const std::filesystem::path& path);

// The same test against a given current time (which must not run backwards between calls).
bool paused_at(const std::filesystem::path& path, std::filesystem::file_time_type now);

// How long the file keeps pausing if nobody touches it again; zero when it does not pause.
std::chrono::milliseconds pause_time_left(const std::filesystem::path& path, std::filesystem::file_time_type now);

}  // namespace quarry
