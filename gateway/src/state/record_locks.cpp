/*
 * Hands out asynchronous write locks by name, from two maps guarded by one mutex. Collection locks
 * stay in their map once made, while a record's lock is shared between the map and its RecordHolds
 * and goes with the last of them. The mutex covers just the map work and is released before a lock
 * is awaited.
 */
#include "gateway/src/state/record_locks.hpp"

namespace qv::gateway {

AsyncRwLock& RecordLocks::lock_of(std::string_view collection) {
  std::lock_guard hold(mutex_);
  auto it = locks_.find(collection);
  if (it == locks_.end()) it = locks_.emplace(std::string(collection), std::make_unique<AsyncRwLock>()).first;
  return *it->second;
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> RecordLocks::write(std::string_view collection) {
  AsyncRwLock& lock = lock_of(collection);
  co_return co_await lock.write();
}

RecordLocks::RecordHold::~RecordHold() {
  // Unlocked first, since let_go may drop the last references and destroy the lock.
  guard_.unlock();
  if (owner_) owner_->let_go(key_, lock_);
}

void RecordLocks::let_go(const std::string& key, std::shared_ptr<AsyncRwLock>& lock) {
  std::lock_guard hold(mutex_);
  lock.reset();
  auto it = records_.find(key);
  // Only the map's own reference left: nobody holds or waits for it.
  if (it != records_.end() && it->second.use_count() == 1) records_.erase(it);
}

boost::asio::awaitable<RecordLocks::RecordHold> RecordLocks::hold_record(std::string key) {
  RecordHold out;
  {
    std::lock_guard hold(mutex_);
    auto& slot = records_[key];
    if (!slot) slot = std::make_shared<AsyncRwLock>();
    // The waiter's reference is taken under the mutex: with one holder and one waiter the count is
    // 3, so the holder's release leaves 2 and the entry stays.
    out.lock_ = slot;
  }
  out.owner_ = this;
  out.key_ = std::move(key);
  out.guard_ = co_await out.lock_->write();
  co_return out;
}

}  // namespace qv::gateway

namespace qv::gateway {

boost::asio::awaitable<AsyncRwLock::WriteGuard> lock_collection(const std::shared_ptr<RecordLocks>& locks,
                                                                std::string_view collection) {
  if (!locks) co_return AsyncRwLock::WriteGuard{};
  co_return co_await locks->write(collection);
}

}  // namespace qv::gateway
