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

}  // namespace qv::gateway

namespace qv::gateway {

boost::asio::awaitable<AsyncRwLock::WriteGuard> lock_collection(const std::shared_ptr<RecordLocks>& locks,
                                                                std::string_view collection) {
  if (!locks) co_return AsyncRwLock::WriteGuard{};
  co_return co_await locks->write(collection);
}

}  // namespace qv::gateway
