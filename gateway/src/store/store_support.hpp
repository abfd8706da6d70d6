#pragma once
// What the record stores share: the database handle type, the logger, and the whole-list sync that
// makes a table equal to the world's collection without ever losing a row it should keep.

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "memory/database.hpp"

namespace spdlog {
class logger;
}

namespace qv::gateway {

using memory::Database;
using memory::DbParams;
using memory::DbRow;
using memory::DbRows;

// The state a store keeps for its whole-list passes.
//  - `lock`: write-throughs take it shared, a pass takes it exclusive and copies the world's list only
//    once it holds it, so a write-through that raced the copy is never pruned.
//  - `hydrated`: set by the first successful read of the whole table; until then a pass only upserts,
//    so an empty or partial world at start-up cannot wipe the table.
//  - quarantined ids: rows that could not be read; a pass never deletes them.
class ListSync {
 public:
  AsyncRwLock lock;
  std::atomic<bool> hydrated{false};

  // Remembers an unreadable row; true only the first time, so the caller logs it once.
  bool quarantine(const std::string& id);
  bool is_quarantined(const std::string& id) const;
  // Forgets a quarantined id once its row is readable again or written anew.
  void release(const std::string& id);

 private:
  Guarded<std::set<std::string>> quarantined_;
};

// One upsert of a pass.
struct SyncUpsert {
  std::string id;
  std::string sql;
  DbParams params;
};

// What a store hands to `run_sync`; the SQL texts are the store's own constants.
struct SyncPlan {
  std::vector<SyncUpsert> upserts;
  std::string select_sql;  // yields (id, data) of every row
  std::string delete_sql;  // deletes the row whose id is $1
  // Whether a row's stored document still reads as the store's record.
  std::function<bool(const std::string& data)> readable;
  std::string store_name;        // names the store in the quarantine warning
  std::string upsert_error;      // "upsert mission {}: {}"
  std::string select_error;      // "select missions for prune: {}"
  std::string delete_error;      // "delete mission {}: {}"
};

// Runs the pass in one transaction: every upsert, then (only once `sync.hydrated`) the delete of
// every row whose id is not written by the pass, is not quarantined and still reads. Any failure
// rolls the whole pass back and is returned. The caller holds `sync.lock` exclusively.
boost::asio::awaitable<Status> run_sync(Database& db, ListSync& sync, SyncPlan plan);

// The logger of the record stores.
std::shared_ptr<spdlog::logger> store_log();

// The current UTC time as the stores stamp rows.
std::string store_now();

}  // namespace qv::gateway
