#pragma once
// An embedder that several request threads may share: calls into the wrapped provider are
// taken one at a time, since providers keep model state and scratch buffers.

#include <memory>
#include <mutex>
#include <string>

#include "quarry/embed/embedder.h"

namespace quarry::mcp {

class SharedEmbedder final : public Embedder {
 public:
  explicit SharedEmbedder(std::unique_ptr<Embedder> inner) : inner_(std::move(inner)), id_(inner_->id()) {}

  std::string id() const override { return id_; }
  Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) override {
    std::lock_guard lock(mutex_);
    return inner_->embed_docs(texts);
  }
  Result<Vector> embed_query(std::string_view text) override {
    std::lock_guard lock(mutex_);
    return inner_->embed_query(text);
  }

 private:
  std::unique_ptr<Embedder> inner_;
  std::string id_;
  std::mutex mutex_;
};

}  // namespace quarry::mcp
