#pragma once
#include <filesystem>
#include <optional>

namespace halyard::file_marks {

// Whether the file's name stands in its folder's .hidden list (false when it cannot be read).
bool isHidden(const std::filesystem::path& file);
// Adds the name to the list once. False when the list could not be read or written.
bool setHidden(const std::filesystem::path& file);
// Takes the name off the list (a removed twin must not hide a later file of that name).
void forgetHidden(const std::filesystem::path& file);

std::optional<std::filesystem::file_time_type> modificationDate(const std::filesystem::path& file);
// Gives `to` the modification time of `from`, to the nanosecond.
bool copyModificationDate(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace halyard::file_marks
