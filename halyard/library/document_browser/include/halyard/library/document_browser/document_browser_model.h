#pragma once
// The state behind the library's document browser: one folder of the document root at a time,
// its visible items with size and date, which files quarry has indexed, and the path from the
// root to the folder shown.
//
// Lives on the main thread. Listing a folder runs on a worker and the indexed marks come from
// quarry's list_documents on a worker; every open() starts a new generation and a result of an
// older one is dropped when it lands, so a slow folder never overwrites a newer one. changed()
// fires after every change of current(), entries(), error() or isLoading().
//
// Opening and revealing go through `openable`: an item is opened only when it resolves to a
// file inside the document root, whatever path an indexer row or a listing named.

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/library/document_browser/desktop.h"
#include "halyard/library/index_status/index_status.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

class DocumentBrowserModel final : public QObject {
  Q_OBJECT

 public:
  struct Entry {
    std::filesystem::path url;  // the item's absolute path
    std::string name;           // its last component
    bool isFolder = false;
    std::optional<int64_t> size;  // bytes; absent for folders and unreadable items
    std::optional<Clock::WallTime> modified;
    std::string relPath;                       // relative to the root
    std::optional<IndexStatus::Item> indexed;  // quarry's row for this file

    std::string id() const { return url.string(); }
    // -1 for a folder, 0 for a file of unknown size, else the size.
    int64_t sizeSortKey() const;
    // The date, or the distant past.
    Clock::WallTime modifiedSortKey() const;
    // "" when not indexed; the item's kind with "_" as spaces; "indexed" when it has no kind.
    std::string libraryLabel() const;

    bool operator==(const Entry&) const = default;
  };

  // The sorted entries, or the message shown in their place.
  using Listing = common::Result<std::vector<Entry>, std::string>;
  using Lister =
      std::function<Listing(const std::filesystem::path& folder, const std::filesystem::path& root)>;

  struct Services {
    const AppPaths& paths;
    SecretStore& secrets;  // quarry's bearer token
    const HardwareProbe& hardware;
    Workers& workers;
    MainExecutor& main;
    EventBus& bus;  // where askAbout posts
    Desktop& desktop;
    Lister lister = listFolder;  // tests slow it down
  };

  static constexpr std::string_view kNoRoot = "The document index hasn't reported its root folder yet.";
  static constexpr int kIndexedRowsAskedFor = 200;

  explicit DocumentBrowserModel(Services services);
  ~DocumentBrowserModel() override;

  const std::optional<std::filesystem::path>& current() const { return current_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const std::optional<std::string>& error() const { return error_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  int64_t generation() const { return generation_; }

  // Resolves the root from config.json and opens it; nothing while a folder is shown, the
  // no-root message while config.json names none.
  void openRoot();
  // Shows `folder`: the listing runs on a worker; the previous entries stay until it lands.
  void open(const std::filesystem::path& folder);
  void refresh();
  // (label, folder) from the root, labelled with the root folder's own name, to current().
  std::vector<std::pair<std::string, std::filesystem::path>> breadcrumbs() const;

  // The entries with `indexed` taken from `byName` (absent where it has none).
  std::vector<Entry> applyIndexed(const std::map<std::string, IndexStatus::Item>& byName) const;

  // A folder opens here; a file opens in its application when it is inside the root.
  void openEntry(const Entry& entry);
  // Shows the entry in the file manager when it is inside the root.
  void revealEntry(const Entry& entry);
  // The entry's plain path on the clipboard.
  void copyPath(const Entry& entry);
  // Posts the chat request for the entry.
  void askAbout(const Entry& entry);
  // The root as config.json names it (tilde expanded), whether or not a folder is shown.
  std::optional<std::filesystem::path> documentRoot() const;
  // The desktop as the library's views use it: a file the desktop cannot open leaves its reason
  // in openProblem().
  Desktop& desktop() { return reporting_; }
  // "Couldn't open <name>: <reason>" for the last file the desktop could not open; empty once
  // another file is opened.
  const std::string& openProblem() const { return openProblem_; }
  EventBus& bus() const { return services_.bus; }

  // Any thread. The visible items of `folder` sorted, or "Can't read <name> — is it
  // downloaded?".
  static Listing listFolder(const std::filesystem::path& folder, const std::filesystem::path& root);
  // `url` relative to `root` without surrounding "/" ("" for the root), or its last component
  // when it is not under the root.
  static std::string relativePath(const std::filesystem::path& url, const std::filesystem::path& root);
  // Folders first, then names in the file manager's order (case-insensitive, digit runs by
  // value); a stable sort.
  static void sortEntries(std::vector<Entry>& entries);
  // quarry's rows that name a file directly inside the folder at `relativeFolder`, by name; a
  // later row wins.
  static std::map<std::string, IndexStatus::Item> indexedByName(const std::vector<IndexStatus::Item>& rows,
                                                                const std::string& relativeFolder);

 Q_SIGNALS:
  void changed();

 private:
  void fetchIndexed(const std::string& relativeFolder, int64_t generation);
  void setOpenProblem(std::string problem);

  // Forwards to the services' desktop and keeps the reason of a file that did not open.
  class ReportingDesktop final : public Desktop {
   public:
    explicit ReportingDesktop(DocumentBrowserModel& model) : model_(model) {}
    void openFile(const std::filesystem::path& file, OpenFailed failed) override;
    void reveal(const std::filesystem::path& item) override { model_.services_.desktop.reveal(item); }
    void copyText(const std::string& text) override { model_.services_.desktop.copyText(text); }

   private:
    DocumentBrowserModel& model_;
  };

  Services services_;
  ReportingDesktop reporting_{*this};
  std::string openProblem_;
  std::optional<std::filesystem::path> current_;
  std::vector<Entry> entries_;
  std::optional<std::string> error_;
  bool isLoading_ = false;
  std::optional<std::filesystem::path> root_;
  int64_t generation_ = 0;
};

// "Tell me about "<path>" — summarize what it is and the key details."
std::string askAboutPrompt(const std::string& path);
// Posts "ChatView.startConversation" with that prompt under "prompt".
void postAskAbout(EventBus& bus, const std::string& path);

}  // namespace halyard
