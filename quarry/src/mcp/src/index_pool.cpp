/*
 * Lends out index connections: acquire reuses an idle one or opens another on the same path, and a
 * lease's destructor hands it back, so the pool grows with the number of leases held at once.
 */
#include "quarry/mcp/index_pool.h"

namespace quarry::mcp {

IndexPool::IndexPool(IndexDb first) : path_(first.path()), read_only_(first.read_only()) {
  idle_.push_back(std::make_unique<IndexDb>(std::move(first)));
}

IndexPool::Lease::~Lease() {
  if (pool_ != nullptr && db_ != nullptr) pool_->give_back(std::move(db_));
}

IndexResult<IndexPool::Lease> IndexPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  // Opened after the lock is released, so a slow open holds up no other caller.
  auto opened = TRY(read_only_ ? IndexDb::open_read_only(path_) : IndexDb::open(path_));
  return Lease(this, std::make_unique<IndexDb>(std::move(opened)));
}

void IndexPool::give_back(std::unique_ptr<IndexDb> db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
}

}  // namespace quarry::mcp
