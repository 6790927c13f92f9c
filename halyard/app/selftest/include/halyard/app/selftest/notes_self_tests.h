#pragma once
// The diagnostics of the assistant's notes and standing instructions. The notes test plays a
// note's whole life (save, refused duplicate, lookup, update, an edit made in the rich text, its
// deletion, a note left by an older version) in a throwaway document root; the memory test
// saves a note and remembers a fact in the user's real document root, reports, and puts the
// files back as they were. Both log under "selftest" and do their file work synchronously.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/tools/notes/agent_files.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/settings/helper_control.h"

namespace halyard {

struct NotesSelfTest {
  // Where the temporary root "bramble-notes-selftest-<pid>" goes, and the pid in its name.
  std::filesystem::path temporaryFolder;
  long pid = 0;
  // The note sync; the app passes AgentFiles::syncNotes.
  std::function<std::vector<std::string>(const AgentFiles&)> sync = [](const AgentFiles& files) {
    return files.syncNotes();
  };

  // Logs 18 check lines and the done line (or the threw line and the done line). The root is
  // made exclusively, owner-only; when that name exists already nothing is written into it.
  void run() const;
};

struct MemorySelfTest {
  const AppPaths& paths;
  HelperControl& helpers;
  Clock& clock;
  AppConfig config;  // as loaded, used unchanged: the user's real document root

  static constexpr std::string_view kTitle = "Selftest: Note/With:Bad Chars";
  static constexpr std::string_view kNote = "# Heading\n\nWritten by **--selftest-memory**.\n\n- one\n- two\n";
  static constexpr std::string_view kFact = "Selftest fact \u2014 remove me";

  void run() const;
};

}  // namespace halyard
