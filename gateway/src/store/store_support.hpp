#pragma once
// What the record stores share: the database handle type, the logger, and the whole-list sync that
// makes a table equal to the world's collection without ever losing a row it should keep.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// What each row of a table holds, as far as this process knows: a digest of the record the row was
// last written from (or read back as), by id. A pass compares the world's records with it and writes
// only those that differ. Writes are noted in the order the database ran them, so a note that arrives
// late never replaces a newer one; the generation moves with every note, so a pass that found the
// table equal to the world can tell whether anything was written since.
class RowLedger {
 public:
  // The key the ledger files an id under.
  static uint64_t key_of(std::string_view id);

  // A number for a write, taken inside its database job: jobs run one at a time, so the numbers
  // follow the order the rows were written in.
  uint64_t next_sequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // True when the row of `id` is known to hold the record whose digest is `digest`.
  bool holds(std::string_view id, uint64_t digest) const;
  // The row of `id` holds `digest` since the write numbered `sequence` (0: read back at start-up,
  // older than any write).
  void note(std::string_view id, uint64_t digest, uint64_t sequence);
  // `note(ids[i], digests[i], 0)` for each row in turn, as a start reads a table back: the slots
  // are looked for a few rows ahead, so that a large table's misses in memory overlap.
  void note_read_back(std::span<const std::string> ids, std::span<const uint64_t> digests);
  // The row of `id` was deleted by the write numbered `sequence`.
  void note_removed(std::string_view id, uint64_t sequence);
  // True when some row the ledger knows of has an id whose key is not in `keys`.
  bool knows_beyond(const std::unordered_set<uint64_t>& keys) const;
  uint64_t generation() const;
  // The ids of the rows this process wrote or deleted after `generation`, so that a pass can look at
  // their records alone; none when a note since then was a row read back (a start-up's) or is too
  // old to be kept.
  std::optional<std::vector<std::string>> noted_since(uint64_t generation) const;
  // Room for `rows` rows in all, taken before a table's rows are noted one by one.
  void reserve(size_t rows);

 private:
  // One row, in an open-addressed table by its id's key: a start notes a million rows here, and a
  // node of their own for each cost a tenth of the start. Key 0 marks a free slot (an id whose key
  // is 0 is filed under 1); nothing is ever taken out, a deleted row keeps its slot.
  struct Slot {
    uint64_t key = 0;
    uint64_t digest = 0;  // 0 with `present` false: deleted
    uint64_t sequence = 0;
    bool present = false;
  };
  // The slot of `key`, made when absent (`added`).
  Slot& slot_of(uint64_t key, bool& added);
  // Files `digest` in `slot` since the write numbered `sequence`, unless the slot already holds a
  // newer note or this is a read back over a known row; whether it was taken.
  bool take(Slot& slot, bool added, uint64_t digest, uint64_t sequence);
  const Slot* find(uint64_t key) const;
  void grow_to(size_t rows);
  void log(std::string_view id, bool written);
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;  // empty, or a power of two of slots, at most three quarters used
  size_t used_ = 0;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> sequence_{0};
  // The ids of the newest notes, the last at generation_; the notes up to `unlogged_at_` are not.
  // Enough for a minute of a team's writes; past it a pass looks at the whole list.
  static constexpr size_t kLogged = 16384;
  std::deque<std::string> logged_;
  uint64_t unlogged_at_ = 0;
};

// Where a record sat in the world's list when a pass saw it, so the write can find it again at once.
struct RowRef {
  std::string id;
  size_t position = 0;
};

// A pass's finding that the table held everything the world's list held: the list's version and the
// ledger's generation when it looked. While both are unchanged there is nothing to write.
struct CleanMark {
  unsigned long long version = 0;
  uint64_t generation = 0;
  bool operator==(const CleanMark&) const = default;
};

// The state a store keeps for its whole-list passes.
//  - `lock`: write-throughs take it shared, a pass takes it exclusive and copies the world's list only
//    once it holds it, so a write-through that raced the copy is never pruned.
//  - `hydrated`: set by the first successful read of the whole table; until then a pass only upserts,
//    so an empty or partial world at start-up cannot wipe the table.
//  - quarantined ids: rows that could not be read; a pass never deletes them.
//  - `ledger`: what each row holds; `clean`: the last pass that found nothing to write.
class ListSync {
 public:
  AsyncRwLock lock;
  std::atomic<bool> hydrated{false};
  RowLedger ledger;
  Guarded<std::optional<CleanMark>> clean;

  // Remembers an unreadable row; true only the first time, so the caller logs it once.
  bool quarantine(const std::string& id);
  bool is_quarantined(const std::string& id) const;
  // Forgets a quarantined id once its row is readable again or written anew.
  void release(const std::string& id);

  // Remembers a row whose write was answered as not known (its commit's answer lost, what became of
  // it not learned in time), so that it is read back into the world once the database learns it
  // (see `rows_to_read_back`). Noted by the store's writes themselves.
  void note_unknown(const std::string& id);
  // Notes each row of `ids` when `written` is an error saying its outcome is not known.
  void note_if_unknown(const Status& written, const std::vector<std::string>& ids);
  // The rows noted so far; with `forget` (no outcome is unknown any more) they are forgotten.
  std::vector<std::string> rows_to_read_back(bool forget);

 private:
  Guarded<std::set<std::string>> quarantined_;
  Guarded<std::set<std::string>> unknown_;
};

// One upsert of a pass; `digest` is the digest of the record's compact JSON, for the ledger.
struct SyncUpsert {
  std::string id;
  std::string sql;
  DbParams params;
  uint64_t digest = 0;
};

// What a store's pass needs to delete rows of records gone from the world; the SQL texts are the
// store's own constants.
struct PrunePlan {
  std::string select_sql;  // yields (id, data) of every row
  std::string delete_sql;  // deletes the row whose id is $1
  // Whether a row's stored document still reads as the store's record.
  std::function<bool(const std::string& data)> readable;
  std::string store_name;    // names the store in the quarantine warning
  std::string select_error;  // "select missions for prune: {}"
  std::string delete_error;  // "delete mission {}: {}"
};

// What a store hands to `run_sync`.
struct SyncPlan {
  std::vector<SyncUpsert> upserts;
  std::string upsert_error;  // "upsert mission {}: {}"
  PrunePlan prune;
};

// Runs the pass in one transaction: every upsert, then (only once `sync.hydrated`) the delete of
// every row whose id is not written by the pass, is not quarantined and still reads. Any failure
// rolls the whole pass back and is returned. The caller holds `sync.lock` exclusively.
boost::asio::awaitable<Status> run_sync(Database& db, ListSync& sync, SyncPlan plan);

// How many rows one job of `write_rows` writes at most: enough that a pass costs a handful of
// commits, few enough that a write-through queued behind one waits milliseconds, not seconds.
inline constexpr size_t kRowsPerWrite = 500;

// One row to write: the record's id, the digest of its compact JSON and the statement's values.
struct RowWrite {
  std::string id;
  uint64_t digest = 0;
  DbParams params;
};

// Writes rows through `sql`, at most kRowsPerWrite per database job, each job one transaction.
// `row(i)` is asked inside the job, right before row i is written, for what to write (none: row i
// is left alone), so a row always gets the record as it stands at that moment and never goes back to
// an older copy. A statement that fails does not stop the others; the rows written are noted in the
// ledger once durable (and leave quarantine: they read again). A failing row's error is worded by
// `upsert_error` ("upsert task {}: {}"); when more than one row was asked for, the error names how many of
// how many `what` ("task") rows failed ahead of the first failure.
boost::asio::awaitable<Status> write_rows(Database& db, ListSync& sync, std::string sql, size_t count,
                                          std::function<std::optional<RowWrite>(size_t)> row,
                                          std::string upsert_error, std::string what);

// `write_rows` of the records `current` gives for `refs` (none: that row is left alone), each made into
// its row by `row_of`.
template <class T>
boost::asio::awaitable<Status> write_record_rows(Database& db, ListSync& sync, std::string sql,
                                                 std::vector<RowRef> refs,
                                                 std::function<std::optional<T>(const RowRef&)> current,
                                                 RowWrite (*row_of)(const T&), std::string upsert_error,
                                                 std::string what) {
  const size_t count = refs.size();
  std::function<std::optional<RowWrite>(size_t)> row = [refs = std::move(refs), current = std::move(current),
                                                        row_of](size_t i) -> std::optional<RowWrite> {
    std::optional<T> record = current(refs[i]);
    if (!record) return std::nullopt;
    return row_of(*record);
  };
  return write_rows(db, sync, std::move(sql), count, std::move(row), std::move(upsert_error),
                    std::move(what));
}

// Deletes the row of `id` through `delete_sql` (whose one parameter is the id) and notes it in the
// ledger once durable; a missing row is no error. The failure is worded by `delete_error` ("delete
// task {}: {}"). The caller holds `sync.lock` shared.
boost::asio::awaitable<Status> remove_row(Database& db, ListSync& sync, std::string delete_sql,
                                          std::string id, std::string delete_error);

// Deletes, in one job, the rows of records that left the world: a row whose id's key is not in
// `seen` (the keys of the ids a pass saw in the world's list) and that `in_world` then denies (asked
// inside the job, so a record added since the pass looked keeps its row). A row that is quarantined
// or does not read (it is quarantined then) stays. Nothing is deleted before the store has read its
// table (`sync.hydrated`), nor on the word of an empty list beside a table that has rows.
boost::asio::awaitable<Status> prune_rows(Database& db, ListSync& sync, PrunePlan plan,
                                          std::unordered_set<uint64_t> seen,
                                          std::function<bool(const std::string& id)> in_world);

// The logger of the record stores.
std::shared_ptr<spdlog::logger> store_log();

// The current UTC time as the stores stamp rows.
std::string store_now();

}  // namespace qv::gateway
