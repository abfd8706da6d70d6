#pragma once
// The write locks of the records kept in a store of their own (a canvas, the directors, an account's
// profile, …) rather than in a collection of the world. A change of such a record reads the stored
// record, changes it and writes it back; two of them interleaved would each write back a copy that
// lacks the other's change, and a change interleaved with a deletion would write the record back.
// Holding the lock of the record's collection from the read until the write is committed makes each
// change apply to the record as the one before it left it, and a change after a deletion find nothing.
//
// A lock is kept across the store's awaited work, so these are asynchronous locks (common/async_rwlock).
// Locks are made on first use and kept for the process's life: there is one per collection name, and
// the names are a short fixed set, so what they hold does not grow with the records.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"

namespace qv::gateway {

class RecordLocks {
 public:
  // The write lock of `collection`, for as long as the guard lives.
  boost::asio::awaitable<AsyncRwLock::WriteGuard> write(std::string_view collection);

  // The lock of one record, named by `key`, held while the hold lives. Unlike a collection's lock it
  // is made when first asked for and dropped when its last holder or waiter lets go, so what these
  // hold follows the records being changed at the moment, not every record ever changed.
  class RecordHold {
   public:
    RecordHold() = default;
    RecordHold(RecordHold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          lock_(std::move(other.lock_)),
          guard_(std::move(other.guard_)) {}
    RecordHold& operator=(RecordHold&&) noexcept = delete;
    RecordHold(const RecordHold&) = delete;
    ~RecordHold();

   private:
    friend class RecordLocks;
    RecordLocks* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<AsyncRwLock> lock_;
    AsyncRwLock::WriteGuard guard_;
  };
  boost::asio::awaitable<RecordHold> hold_record(std::string key);

 private:
  AsyncRwLock& lock_of(std::string_view collection);
  void let_go(const std::string& key, std::shared_ptr<AsyncRwLock>& lock);

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<AsyncRwLock>, std::less<>> locks_;
  std::map<std::string, std::shared_ptr<AsyncRwLock>, std::less<>> records_;
};

}  // namespace qv::gateway

namespace qv::gateway {

// The write lock of `collection` in `locks`; holds nothing when `locks` is null (a state a test built
// by hand, with no other writer).
boost::asio::awaitable<AsyncRwLock::WriteGuard> lock_collection(const std::shared_ptr<RecordLocks>& locks,
                                                                std::string_view collection);

}  // namespace qv::gateway
