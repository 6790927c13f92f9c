#include "halyard/library/views/thumbnail_store.h"

#include <QMetaObject>
#include <QThreadPool>

namespace halyard {

ThumbnailStore::ThumbnailStore(Loader loader, QObject* parent)
    : QObject(parent), loader_(std::move(loader)), self_(std::make_shared<ThumbnailStore*>(this)) {}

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
  std::weak_ptr<ThumbnailStore*> weak = self_;
  QThreadPool::globalInstance()->start([weak, loader = loader_, file, key] {
    auto image = loader(file);
    const auto self = weak.lock();
    if (!self) return;
    QMetaObject::invokeMethod(
        *self,
        [weak, key, image = std::move(image)] {
          const auto store = weak.lock();
          if (!store) return;
          (*store)->pending_.erase(key);
          (*store)->done_[key] = image;
          Q_EMIT(*store)->ready(QString::fromStdString(key));
        },
        Qt::QueuedConnection);
  });
  return std::nullopt;
}

}  // namespace halyard
