/*
 * Holds the shown folder and fills it in two worker steps: open() lists the folder, and once that
 * listing is applied on the main thread, fetchIndexed asks the document service for its rows and
 * merges them in as marks. Both results carry the generation they were started with and are
 * applied only while it is still the current one. Opening and revealing an entry first resolve its
 * path against the root, and opening then goes through the reporting desktop, so a failure reaches
 * the views as openProblem().
 */
#include "halyard/library/document_browser/document_browser_model.h"

#include <QPointer>
#include <QString>
#include <algorithm>
#include <system_error>

#include "common/read_file.h"
#include "halyard/tools/mcp_client/mcp_client.h"
#include "halyard/tools/citations/openable.h"
#include "halyard/library/document_browser/finder_order.h"
#include "halyard/library/index_status/index_parsers.h"
#include "halyard/base/settings/app_files.h"

namespace halyard {

namespace fs = std::filesystem;

namespace {

// "/A/B/" has its first other character at 1 and its last at 3, so three characters from 1 give
// "A/B". Text that is empty or all slashes gives "".
std::string trimmedSlashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

std::string lastComponent(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // Normalizing keeps a trailing slash, and "A/B/" then has an empty filename; stepping to the
  // parent "A/B" yields "B". The filesystem root has no such parent and gives "".
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

std::optional<Clock::WallTime> modificationOf(const fs::directory_entry& item) {
  std::error_code ec;
  const auto written = item.last_write_time(ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is cut to the precision of WallTime.
  return std::chrono::time_point_cast<Clock::WallTime::duration>(std::chrono::file_clock::to_sys(written));
}

// A folder is revealed only when it resolves inside the root; files go through `openable`.
std::optional<fs::path> folderInside(const fs::path& folder, const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  std::error_code ec;
  // canonical() follows links and fails on a missing path, so a link is judged by where it leads,
  // and a root or folder that does not exist gives nothing.
  const fs::path resolvedRoot = fs::canonical(*root, ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  // Compares component by component: with the root /home/u/Documents, the folder
  // /home/u/Documents2 differs at the last component and is refused, though its text begins the
  // same. The root itself passes.
  auto [rootEnd, rest] =
      std::mismatch(resolvedRoot.begin(), resolvedRoot.end(), resolved.begin(), resolved.end());
  if (rootEnd != resolvedRoot.end()) return std::nullopt;
  return resolved;
}

}  // namespace

int64_t DocumentBrowserModel::Entry::sizeSortKey() const {
  if (isFolder) return -1;
  return size.value_or(0);
}

Clock::WallTime DocumentBrowserModel::Entry::modifiedSortKey() const {
  return modified.value_or(Clock::WallTime::min());
}

std::string DocumentBrowserModel::Entry::libraryLabel() const {
  if (!indexed) return {};
  // An absent kind becomes "", so it ends in the same "indexed" label as an empty one.
  std::string kind = indexed->kind.value_or("");
  std::replace(kind.begin(), kind.end(), '_', ' ');
  return kind.empty() ? "indexed" : kind;
}

DocumentBrowserModel::DocumentBrowserModel(Services services)
    : services_(std::move(services)) {
  // Services filled in with an explicitly empty lister lose the default from the struct, and
  // calling an empty std::function throws.
  if (!services_.lister) services_.lister = listFolder;
}

DocumentBrowserModel::~DocumentBrowserModel() = default;

std::optional<fs::path> DocumentBrowserModel::documentRoot() const {
  // Only the root is needed here, so the tokens (and the secret store) stay out of it.
  const auto text = common::read_whole_file(services_.paths.configFile());
  // An unreadable file, text that does not decode and an absent or empty root all give the same
  // nullopt. The file is read again on each call, so an edited config counts from the next call
  // on.
  if (!text) return std::nullopt;
  const auto config = AppConfig::decode(*text);
  if (!config || !config->documentRoot || config->documentRoot->empty()) return std::nullopt;
  return services_.paths.expandTilde(*config->documentRoot);
}

void DocumentBrowserModel::openRoot() {
  if (current_) return;
  if (const auto root = documentRoot()) {
    // root_ has to be set before open(), which returns at once without it.
    root_ = *root;
    open(*root);
    return;
  }
  // current_ stays empty here, so a later openRoot() tries again.
  error_ = std::string(kNoRoot);
  Q_EMIT changed();
}

void DocumentBrowserModel::open(const fs::path& folder) {
  if (!root_) return;
  const int64_t generation = ++generation_;
  current_ = folder;
  error_.reset();
  isLoading_ = true;
  // Views hear about the new folder and the loading state before the worker starts; entries_ still
  // holds the previous folder's items at this point.
  Q_EMIT changed();

  const std::string relative = relativePath(folder, *root_);
  runThen(
      services_.workers, services_.main, this,
      [lister = services_.lister, folder, root = *root_](const common::CancelFlag&) { return lister(folder, root); },
      [this, generation, relative](Listing listing) {
        DocumentBrowserModel& model = *this;
        // If A is opened as generation 1 and B as 2, A's listing arrives with 1 and is dropped.
        // isLoading_ is left alone in that case, as it now speaks for B.
        if (model.generation_ != generation) return;
        model.isLoading_ = false;
        if (listing.ok()) {
          model.entries_ = std::move(listing).value();
          Q_EMIT model.changed();
          // The plain listing is shown first and the marks follow, so a slow service does not hold
          // up the files. The captured generation is passed on rather than generation_, since a
          // listener of changed() may already have opened another folder.
          model.fetchIndexed(relative, generation);
        } else {
          // Old entries would belong to another folder than the error, so they go. current_ stays,
          // which lets refresh() try the same folder again.
          model.entries_.clear();
          model.error_ = listing.error();
          Q_EMIT model.changed();
        }
      });
}

void DocumentBrowserModel::refresh() {
  if (current_) open(*current_);
}

std::vector<std::pair<std::string, fs::path>> DocumentBrowserModel::breadcrumbs() const {
  std::vector<std::pair<std::string, fs::path>> crumbs;
  if (!root_ || !current_) return crumbs;
  const std::string rootLabel = lastComponent(*root_);
  // A root of "/" has no last component, so its full path serves as the label.
  crumbs.emplace_back(rootLabel.empty() ? root_->string() : rootLabel, *root_);
  fs::path so_far = *root_;
  const std::string relative = relativePath(*current_, *root_);
  size_t start = 0;
  // For "A/B" the pieces are 0 to 1 and 2 to 3, then start becomes 4 and the loop ends. For the
  // root itself `relative` is "", and the single pass finds an empty piece and adds nothing.
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string piece = relative.substr(start, end - start);
    if (!piece.empty()) {
      so_far /= piece;
      crumbs.emplace_back(piece, so_far);
    }
    start = end + 1;
  }
  return crumbs;
}

std::vector<DocumentBrowserModel::Entry> DocumentBrowserModel::applyIndexed(
    const std::map<std::string, IndexStatus::Item>& byName) const {
  std::vector<Entry> marked = entries_;
  for (Entry& entry : marked) {
    const auto found = byName.find(entry.name);
    // An entry without a row loses any mark it had, so the result reflects `byName` alone.
    entry.indexed = found == byName.end() ? std::nullopt : std::optional(found->second);
  }
  return marked;
}

std::map<std::string, IndexStatus::Item> DocumentBrowserModel::indexedByName(
    const std::vector<IndexStatus::Item>& rows, const std::string& relativeFolder) {
  // The slash keeps "Taxes" from matching "Taxes2024.pdf". For the root the prefix is empty and
  // matches every row, so the slash test below does the sifting.
  const std::string prefix = relativeFolder.empty() ? std::string() : relativeFolder + "/";
  std::map<std::string, IndexStatus::Item> byName;
  for (const IndexStatus::Item& row : rows) {
    if (!row.path.starts_with(prefix)) continue;
    const std::string rest = row.path.substr(prefix.size());
    // "Taxes/2024.pdf" leaves "2024.pdf" and is kept, "Taxes/Sub/x.pdf" leaves "Sub/x.pdf" and
    // lies deeper, and "Taxes/" leaves nothing.
    if (rest.empty() || rest.find('/') != std::string::npos) continue;
    byName.insert_or_assign(rest, row);
  }
  return byName;
}

void DocumentBrowserModel::fetchIndexed(const std::string& relativeFolder, int64_t generation) {
  runThen(
      services_.workers, services_.main, this,
      [paths = services_.paths, &secrets = services_.secrets, &hardware = services_.hardware,
       relativeFolder](const common::CancelFlag& flag) -> std::map<std::string, IndexStatus::Item> {
        const AppConfig config = AppConfig::load(paths, secrets, hardware);
        // From here on each failure returns an empty map: missing marks are not an error to the
        // user, and the listing stays as it is.
        if (!config.icloud) return {};
        auto client = McpClient::make("icloud", config.icloud->url, config.icloud->token);
        if (!client.ok()) return {};
        nlohmann::json arguments = {{"limit", kIndexedRowsAskedFor}};
        if (!relativeFolder.empty()) arguments["filter"] = relativeFolder + "/";
        const auto text = client.value().callToolText("icloud_list_documents", arguments, &flag);
        if (!text.ok()) return {};
        // The rows are sifted here whatever the filter let through, so a file of the same name in
        // another folder gives no mark.
        return indexedByName(parseDocumentList(text.value()), relativeFolder);
      },
      [this, generation](std::map<std::string, IndexStatus::Item> byName) {
        DocumentBrowserModel& model = *this;
        // With no rows there is nothing to merge, and leaving here spares the views a changed()
        // without a change.
        if (model.generation_ != generation || byName.empty()) return;
        model.entries_ = model.applyIndexed(byName);
        Q_EMIT model.changed();
      });
}

DocumentBrowserModel::Listing DocumentBrowserModel::listFolder(const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator items(folder, ec);
  if (ec) return common::fail(std::string("Can't read ") + lastComponent(folder) + " — is it downloaded?");
  std::vector<Entry> entries;
  for (; items != fs::directory_iterator(); items.increment(ec)) {
    if (ec) return common::fail(std::string("Can't read ") + lastComponent(folder) + " — is it downloaded?");
    const fs::directory_entry& item = *items;
    Entry entry;
    entry.url = item.path();
    entry.name = item.path().filename().string();
    if (entry.name.starts_with(".")) continue;
    // Errors on a single item are kept apart from `ec`, so one unreadable item does not fail the
    // whole listing. If its type cannot be read it is still listed, as a file without size or
    // date.
    std::error_code valueError;
    entry.isFolder = item.is_directory(valueError);
    if (valueError) {
      entry.isFolder = false;
    } else {
      if (!entry.isFolder && item.is_regular_file(valueError)) {
        const auto bytes = item.file_size(valueError);
        if (!valueError) entry.size = static_cast<int64_t>(bytes);
      }
      entry.modified = modificationOf(item);
    }
    entry.relPath = relativePath(entry.url, root);
    entries.push_back(std::move(entry));
  }
  // A directory iterator promises no order.
  sortEntries(entries);
  return entries;
}

std::string DocumentBrowserModel::relativePath(const fs::path& url, const fs::path& root) {
  // Works on the text of the paths and never touches the disk, so it also serves a folder that is
  // gone. With the root "/docs", "/docs/A/B/" leaves "/A/B/", which is trimmed to "A/B".
  const std::string rootPath = root.lexically_normal().string();
  const std::string path = url.lexically_normal().string();
  if (path.starts_with(rootPath)) return trimmedSlashes(path.substr(rootPath.size()));
  return lastComponent(url);
}

void DocumentBrowserModel::sortEntries(std::vector<Entry>& entries) {
  // One order serves the whole sort, so the collator is not built anew for each comparison.
  const FinderOrder order;
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    // When exactly one of the two is a folder, this is true just when it is `a`, which puts
    // folders in front.
    if (a.isFolder != b.isFolder) return a.isFolder;
    return order.less(a.name, b.name);
  });
}

void DocumentBrowserModel::openEntry(const Entry& entry) {
  if (entry.isFolder) {
    // The resolved path is used only for the test. The folder is opened under its listed path,
    // which keeps breadcrumbs in terms of the root as configured.
    if (folderInside(entry.url, root_ ? root_ : documentRoot())) open(entry.url);
    return;
  }
  // No callback is needed here, because reporting_ records the reason by itself.
  if (const auto file = openable(entry.url, root_ ? root_ : documentRoot())) reporting_.openFile(*file, {});
}

void DocumentBrowserModel::ReportingDesktop::openFile(const std::filesystem::path& file, OpenFailed failed) {
  // Clears the last message before the attempt, so it cannot be taken for the outcome of this one.
  model_.setOpenProblem("");
  model_.services_.desktop.openFile(
      file, [model = QPointer<DocumentBrowserModel>(&model_), name = file.filename().string(), failed](const std::string& reason) {
        if (model) model->setOpenProblem("Couldn't open " + name + ": " + reason + ".");
        if (failed) failed(reason);
      });
}

void DocumentBrowserModel::setOpenProblem(std::string problem) {
  // Clearing a message that is already empty happens on each ordinary open and should not redraw
  // the views.
  if (problem == openProblem_) return;
  openProblem_ = std::move(problem);
  Q_EMIT changed();
}

void DocumentBrowserModel::revealEntry(const Entry& entry) {
  // Before any folder has been opened, the root comes from the config.
  const auto root = root_ ? root_ : documentRoot();
  const auto item = entry.isFolder ? folderInside(entry.url, root) : openable(entry.url, root);
  if (item) services_.desktop.reveal(*item);
}

void DocumentBrowserModel::copyPath(const Entry& entry) { services_.desktop.copyText(entry.url.string()); }

// Index rows name files by their path from the root, so the prompt uses the same form.
void DocumentBrowserModel::askAbout(const Entry& entry) { postAskAbout(services_.bus, entry.relPath); }

std::string askAboutPrompt(const std::string& path) {
  return "Tell me about \"" + path + "\" — summarize what it is and the key details.";
}

void postAskAbout(EventBus& bus, const std::string& path) {
  bus.post(notifications::startConversation,
           {{QStringLiteral("prompt"), QString::fromStdString(askAboutPrompt(path))}});
}

}  // namespace halyard
