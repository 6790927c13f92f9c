#include "halyard/library/views/thumbnail_store.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

namespace halyard {

ThumbnailStore::ThumbnailStore(Loader loader, QObject* parent)
    : QObject(parent), loader_(std::move(loader)) {}

ThumbnailStore::~ThumbnailStore() = default;

std::optional<QImage> ThumbnailStore::cached(const std::filesystem::path& file) const {
  const auto found = done_.find(file.string());
  return found == done_.end() ? std::nullopt : found->second;
}

std::optional<QImage> ThumbnailStore::request(const std::filesystem::path& file) {
  const std::string key = file.string();
  if (const auto found = done_.find(key); found != done_.end()) return found->second;
  if (pending_.count(key)) return std::nullopt;
  pending_[key] = true;
  // The answer goes through the application object, which outlives the store: the store itself
  // may be going away on the main thread while the loader runs.
  QThreadPool::globalInstance()->start([store = QPointer<ThumbnailStore>(this), loader = loader_, file, key] {
    auto image = loader(file);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [store, key, image = std::move(image)] {
          if (!store) return;
          store->pending_.erase(key);
          store->done_[key] = image;
          Q_EMIT store->ready(QString::fromStdString(key));
        },
        Qt::QueuedConnection);
  });
  return std::nullopt;
}

}  // namespace halyard
