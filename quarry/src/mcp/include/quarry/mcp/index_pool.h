#pragma once
// Index connections for concurrent requests. One IndexDb serves one thread at a time, and
// the index runs in WAL mode, so concurrent readers each take a connection of their own:
// a long tool call on one connection does not hold up a status poll on another.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "quarry/index/index_db.h"

namespace quarry::mcp {

class IndexPool {
 public:
  // Starts with the already-open index; more connections to the same file open on demand.
  explicit IndexPool(IndexDb first);

  // A connection held for the life of the lease, then handed back for reuse.
  class Lease {
   public:
    Lease(IndexPool* pool, std::unique_ptr<IndexDb> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    IndexDb& operator*() const { return *db_; }
    IndexDb* operator->() const { return db_.get(); }

   private:
    IndexPool* pool_ = nullptr;
    std::unique_ptr<IndexDb> db_;
  };

  IndexResult<Lease> acquire();

  const std::filesystem::path& path() const { return path_; }

 private:
  void give_back(std::unique_ptr<IndexDb> db);

  std::filesystem::path path_;
  bool read_only_ = false;  // more connections open the way the first one was
  std::mutex mutex_;
  std::vector<std::unique_ptr<IndexDb>> idle_;
};

}  // namespace quarry::mcp
