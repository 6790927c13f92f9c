#pragma once
// Thumbnails for the library's views: asked for when a tile, a row or a card first shows a
// file, made on a worker thread, handed back on the main thread through ready(). What was made,
// or found impossible, is remembered, so painting never asks twice. Folders get none.

#include <QImage>
#include <QObject>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halyard {

class ThumbnailStore final : public QObject {
  Q_OBJECT

 public:
  // `loader` makes one picture (loadThumbnail at side 256 in the app); tests pass their own.
  using Loader = std::function<std::optional<QImage>(const std::filesystem::path&)>;
  explicit ThumbnailStore(Loader loader, QObject* parent = nullptr);
  ~ThumbnailStore() override;

  // The picture when it is ready; otherwise starts making it (once) and gives nothing.
  std::optional<QImage> request(const std::filesystem::path& file);
  // The picture when ready, without starting anything.
  std::optional<QImage> cached(const std::filesystem::path& file) const;

 Q_SIGNALS:
  void ready(const QString& path);

 private:
  Loader loader_;
  std::map<std::string, std::optional<QImage>> done_;
  std::map<std::string, bool> pending_;
};

}  // namespace halyard
