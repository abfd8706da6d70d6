#include "gateway/src/store/store_support.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/digest.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"

namespace qv::gateway {

uint64_t RowLedger::key_of(std::string_view id) {
  const uint64_t key = digest_text(id);
  return key == 0 ? 1 : key;
}

const RowLedger::Slot* RowLedger::find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t at = key & mask;; at = (at + 1) & mask) {
    if (slots_[at].key == key) return &slots_[at];
    if (slots_[at].key == 0) return nullptr;
  }
}

void RowLedger::grow_to(size_t rows) {
  size_t size = 16;
  while (size / 4 * 3 < rows) size *= 2;
  if (size <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  const size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.key == 0) continue;
    size_t at = slot.key & mask;
    while (slots_[at].key != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

RowLedger::Slot& RowLedger::slot_of(uint64_t key, bool& added) {
  if (used_ + 1 > slots_.size() / 4 * 3) grow_to(std::max<size_t>(used_ + 1, used_ * 2));
  const size_t mask = slots_.size() - 1;
  size_t at = key & mask;
  while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask;
  added = slots_[at].key == 0;
  if (added) {
    slots_[at].key = key;
    ++used_;
  }
  return slots_[at];
}

bool RowLedger::holds(std::string_view id, uint64_t digest) const {
  const uint64_t key = key_of(id);
  std::lock_guard lock(mutex_);
  const Slot* slot = find(key);
  return slot != nullptr && slot->present && slot->digest == digest;
}

bool RowLedger::take(Slot& slot, bool added, uint64_t digest, uint64_t sequence) {
  if (!added && slot.sequence > sequence) return false;
  // A row read back at start-up never replaces what this process has written.
  if (!added && sequence == 0) return false;
  slot.digest = digest;
  slot.sequence = sequence;
  slot.present = true;
  ++generation_;
  return true;
}

void RowLedger::note(std::string_view id, uint64_t digest, uint64_t sequence) {
  const uint64_t key = key_of(id);
  std::lock_guard lock(mutex_);
  bool added = false;
  Slot& slot = slot_of(key, added);
  if (take(slot, added, digest, sequence)) log(id, sequence != 0);
}

void RowLedger::note_read_back(std::span<const std::string> ids, std::span<const uint64_t> digests) {
  const size_t n = std::min(ids.size(), digests.size());
  if (n == 0) return;
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = key_of(ids[i]);
  std::lock_guard lock(mutex_);
  // Room for every row first, so that no slot moves while the ones ahead are fetched.
  if (used_ + n > slots_.size() / 4 * 3) grow_to(std::max(used_ + n, used_ * 2));
  const size_t mask = slots_.size() - 1;
  constexpr size_t kAhead = 8;
  bool taken = false;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots_[keys[i + kAhead] & mask]);
    bool added = false;
    Slot& slot = slot_of(keys[i], added);
    if (take(slot, added, digests[i], 0)) taken = true;
  }
  if (taken) log({}, false);
}

void RowLedger::note_removed(std::string_view id, uint64_t sequence) {
  const uint64_t key = key_of(id);
  std::lock_guard lock(mutex_);
  bool added = false;
  Slot& slot = slot_of(key, added);
  if (!added && slot.sequence > sequence) return;
  slot.digest = 0;
  slot.sequence = sequence;
  slot.present = false;
  ++generation_;
  log(id, true);
}

void RowLedger::log(std::string_view id, bool written) {
  // A row read back is one the world read it into, not a change to look for; a start reads a
  // million, so none is kept.
  if (!written) {
    logged_.clear();
    unlogged_at_ = generation_;
    return;
  }
  if (logged_.size() == kLogged) {
    logged_.pop_front();
    ++unlogged_at_;
  }
  logged_.emplace_back(id);
}

std::optional<std::vector<std::string>> RowLedger::noted_since(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation < unlogged_at_ || generation > generation_) return std::nullopt;
  // The entries are the notes unlogged_at_ + 1 ... generation_, one each.
  const size_t skipped = static_cast<size_t>(generation - unlogged_at_);
  return std::vector<std::string>(logged_.begin() + static_cast<std::ptrdiff_t>(skipped), logged_.end());
}

bool RowLedger::knows_beyond(const std::unordered_set<uint64_t>& keys) const {
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.key != 0 && slot.present && !keys.contains(slot.key)) return true;
  }
  return false;
}

void RowLedger::reserve(size_t rows) {
  std::lock_guard lock(mutex_);
  grow_to(rows);
}

uint64_t RowLedger::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool ListSync::quarantine(const std::string& id) {
  return quarantined_.write([&](auto& s) { return s.insert(id).second; });
}

bool ListSync::is_quarantined(const std::string& id) const {
  return quarantined_.read([&](const auto& s) { return s.contains(id); });
}

void ListSync::note_unknown(const std::string& id) {
  // Enough for every write cut off during a long outage; past it the rows show at the next start.
  constexpr size_t kUnknownKept = 10'000;
  unknown_.write([&](std::set<std::string>& ids) {
    if (ids.size() < kUnknownKept) ids.insert(id);
  });
}

void ListSync::note_if_unknown(const Status& written, const std::vector<std::string>& ids) {
  if (written || written.error().kind() != ErrorKind::NoAnswerAfterSend) return;
  for (const auto& id : ids) note_unknown(id);
}

std::vector<std::string> ListSync::rows_to_read_back(bool forget) {
  return unknown_.write([&](std::set<std::string>& ids) {
    std::vector<std::string> out(ids.begin(), ids.end());
    if (forget) ids.clear();
    return out;
  });
}

void ListSync::release(const std::string& id) {
  quarantined_.write([&](auto& s) { s.erase(id); });
}

std::shared_ptr<spdlog::logger> store_log() {
  static const auto log = qv::logger("quorvessan_world::store");
  return log;
}

std::string store_now() {
  return now_rfc3339(*system_clock());
}

namespace {

// What a prune found, to be acted on once its transaction has ended.
struct PruneFindings {
  std::vector<std::string> newly_quarantined;
  std::vector<std::string> deleted;
  bool emptied_world_refused = false;
};

// The prune step both passes share, inside their job: deletes each row that `keep` does not claim,
// that is not quarantined and that still reads. `world_empty`: the world's list had no record.
Status delete_unclaimed_rows(memory::DbConnection& c, const ListSync& sync, const PrunePlan& plan,
                             bool world_empty, const std::function<bool(const std::string& id)>& keep,
                             PruneFindings& found) {
  auto rows = c.query(plan.select_sql);
  if (!rows) return fail(fmt::format(fmt::runtime(plan.select_error), rows.error().joined()));
  // An empty world beside a table that has rows is far likelier a world that lost its list than a
  // user who removed every record at once: nothing is deleted on its word.
  if (world_empty && !rows->empty()) {
    found.emptied_world_refused = true;
    return {};
  }
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    if (!id || sync.is_quarantined(*id)) continue;
    if (keep(*id)) continue;
    const std::string* data = row.text(1);
    if (!data || !plan.readable(*data)) {
      found.newly_quarantined.push_back(*id);
      continue;
    }
    if (auto r = c.execute(plan.delete_sql, {*id}); !r) {
      return fail(fmt::format(fmt::runtime(plan.delete_error), *id, r.error().joined()));
    }
    found.deleted.push_back(*id);
  }
  return {};
}

// Logs what a prune found and, when its transaction held, notes the deletions.
void settle_prune(ListSync& sync, const PrunePlan& plan, const PruneFindings& found, bool held,
                  uint64_t sequence) {
  if (found.emptied_world_refused) {
    store_log()->warn("{}: the in-memory list is empty but the table is not; its rows are kept",
                      plan.store_name);
  }
  for (const auto& id : found.newly_quarantined) {
    if (sync.quarantine(id))
      store_log()->warn("{}: quarantined unreadable row; it is kept id={}", plan.store_name, id);
  }
  if (!held) return;
  for (const auto& id : found.deleted) sync.ledger.note_removed(id, sequence);
}

}  // namespace

boost::asio::awaitable<Status> run_sync(Database& db, ListSync& sync, SyncPlan plan) {
  const bool prune = sync.hydrated.load();
  PruneFindings found;
  uint64_t sequence = 0;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    sequence = sync.ledger.next_sequence();
    std::unordered_set<std::string> keep;
    for (auto& u : plan.upserts) {
      if (auto r = c.execute(u.sql, u.params); !r) {
        return fail(fmt::format(fmt::runtime(plan.upsert_error), u.id, r.error().joined()));
      }
      keep.insert(u.id);
    }
    if (!prune) return {};
    const std::function<bool(const std::string&)> kept = [&keep](const std::string& id) {
      return keep.contains(id);
    };
    return delete_unclaimed_rows(c, sync, plan.prune, plan.upserts.empty(), kept, found);
  };
  auto status = co_await db.transaction(std::move(work));
  settle_prune(sync, plan.prune, found, static_cast<bool>(status), sequence);
  if (status) {
    for (const auto& u : plan.upserts) {
      sync.release(u.id);
      sync.ledger.note(u.id, u.digest, sequence);
    }
  }
  co_return status;
}

namespace {

// What one job of `write_rows` did.
struct JobReport {
  size_t asked = 0;
  size_t failed = 0;
  std::optional<Error> first;
  std::vector<std::pair<std::string, uint64_t>> written;  // id, digest
  uint64_t sequence = 0;
};

}  // namespace

boost::asio::awaitable<Status> write_rows(Database& db, ListSync& sync, std::string sql, size_t count,
                                          std::function<std::optional<RowWrite>(size_t)> row,
                                          std::string upsert_error, std::string what) {
  size_t asked = 0;
  size_t failed = 0;
  std::optional<Error> first;
  for (size_t begin = 0; begin < count; begin += kRowsPerWrite) {
    const size_t end = std::min(count, begin + kRowsPerWrite);
    JobReport report;
    std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
      report.sequence = sync.ledger.next_sequence();
      for (size_t i = begin; i < end; ++i) {
        std::optional<RowWrite> w = row(i);
        if (!w) continue;
        ++report.asked;
        if (auto r = c.execute(sql, w->params); !r) {
          ++report.failed;
          if (!report.first)
            report.first = Error(fmt::format(fmt::runtime(upsert_error), w->id, r.error().joined()));
          continue;
        }
        report.written.emplace_back(std::move(w->id), w->digest);
      }
      return {};
    };
    auto committed = co_await db.transaction(std::move(work));
    // A job refused before its work ran (no connection to be had) asked for none of its rows: they
    // count as asked and failed all the same, or the refusal would read as nothing to write.
    const size_t job_rows = committed || report.asked > 0 ? report.asked : end - begin;
    asked += job_rows;
    if (!committed) {
      // Nothing of the job stayed: every row it wrote is unwritten again, or may have stayed after
      // all when the commit's outcome is not known.
      std::vector<std::string> sent;
      for (const auto& written : report.written) sent.push_back(written.first);
      sync.note_if_unknown(committed, sent);
      failed += job_rows;
      if (!first) {
        first = report.written.empty()
                    ? Error(committed.error())
                    : Error(fmt::format(fmt::runtime(upsert_error), report.written.front().first,
                                        committed.error().joined()));
      }
      continue;
    }
    for (const auto& [id, digest] : report.written) {
      sync.ledger.note(id, digest, report.sequence);
      sync.release(id);
    }
    failed += report.failed;
    if (!first && report.first) first = std::move(report.first);
  }
  if (failed == 0) co_return Status{};
  if (asked <= 1) co_return fail(std::move(*first));
  co_return fail(
      std::move(*first).context(fmt::format("{} of {} {} rows failed to write", failed, asked, what)));
}

boost::asio::awaitable<Status> remove_row(Database& db, ListSync& sync, std::string delete_sql,
                                          std::string id, std::string delete_error) {
  uint64_t sequence = 0;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    sequence = sync.ledger.next_sequence();
    auto r = c.execute(delete_sql, {id});
    if (!r) return fail(fmt::format(fmt::runtime(delete_error), id, r.error().joined()));
    return {};
  };
  auto s = co_await db.transaction(std::move(work));
  if (s) sync.ledger.note_removed(id, sequence);
  co_return s;
}

boost::asio::awaitable<Status> prune_rows(Database& db, ListSync& sync, PrunePlan plan,
                                          std::unordered_set<uint64_t> seen,
                                          std::function<bool(const std::string& id)> in_world) {
  if (!sync.hydrated.load()) co_return Status{};
  PruneFindings found;
  uint64_t sequence = 0;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    sequence = sync.ledger.next_sequence();
    const std::function<bool(const std::string&)> kept = [&](const std::string& id) {
      return seen.contains(RowLedger::key_of(id)) || in_world(id);
    };
    return delete_unclaimed_rows(c, sync, plan, seen.empty(), kept, found);
  };
  auto status = co_await db.transaction(std::move(work));
  settle_prune(sync, plan, found, static_cast<bool>(status), sequence);
  co_return status;
}

}  // namespace qv::gateway
