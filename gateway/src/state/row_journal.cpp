#include "gateway/src/state/row_journal.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "common/work_scope.hpp"

namespace qv::gateway {
namespace {

// Enough refused stretches to answer every request in flight across a long outage.
constexpr size_t kRefusedKept = 1024;
// Rows of one table kept for reading back after a commit whose outcome was not known.
constexpr size_t kUnknownRowsKept = 10'000;
// Refused tickets of changes made in no request's scope (loops, callbacks) kept for the same purpose.
constexpr size_t kUnscopedRefusedKept = 1 << 16;

std::string row_key(std::string_view table, std::string_view id) {
  std::string key;
  key.reserve(table.size() + 1 + id.size());
  key.append(table);
  key.push_back('\0');
  key.append(id);
  return key;
}

// The journal whose Together this thread holds, and how deep, so that an inner one takes no lock;
// and whether a background commit was asked for meanwhile: it is asked for once the Together ends,
// since the commit it starts may run on this thread at once and wait for the Together to end.
thread_local const RowJournal* t_together_journal = nullptr;
thread_local int t_together_depth = 0;
thread_local bool t_together_wake = false;
// The group of the changes queued in this thread's Together (0 until its first queue).
thread_local uint64_t t_together_group = 0;

// The root of group `g` among joined groups (`parent` maps a group to one it was joined with).
uint64_t root_of(std::unordered_map<uint64_t, uint64_t>& parent, uint64_t g) {
  for (auto it = parent.find(g); it != parent.end(); it = parent.find(g)) {
    if (auto up = parent.find(it->second); up != parent.end()) it->second = up->second;
    g = it->second;
  }
  return g;
}

void join(std::unordered_map<uint64_t, uint64_t>& parent, uint64_t a, uint64_t b) {
  a = root_of(parent, a);
  b = root_of(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

}  // namespace

RowJournal::Together::Together(RowJournal& journal) : journal_(&journal) {
  if (t_together_journal == journal_) {
    ++t_together_depth;
    return;
  }
  journal_->together_.lock_shared();
  outermost_ = true;
  t_together_journal = journal_;
  t_together_depth = 1;
  t_together_group = 0;
}

RowJournal::Together::~Together() {
  if (!outermost_) {
    --t_together_depth;
    return;
  }
  t_together_journal = nullptr;
  t_together_depth = 0;
  t_together_group = 0;
  journal_->together_.unlock_shared();
  if (std::exchange(t_together_wake, false)) {
    std::function<void()> wake;
    {
      std::lock_guard lock(journal_->mutex_);
      wake = journal_->wake_;
    }
    if (wake) wake();
  }
}

void RowJournal::attach(std::shared_ptr<RowSink> sink, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  wake_ = std::move(wake);
  woken_ = false;
}

void RowJournal::enroll(const char* table, RowOwner* owner) {
  std::lock_guard lock(mutex_);
  owners_[table] = owner;
  auto& rows = pending_rows_[table];
  if (!rows) rows = std::make_unique<PendingRows>();
}

const PendingRows& RowJournal::pending_rows(const char* table) {
  std::lock_guard lock(mutex_);
  auto& rows = pending_rows_[table];
  if (!rows) rows = std::make_unique<PendingRows>();
  return *rows;
}

PendingRows* RowJournal::index_of_locked(std::string_view table) {
  auto found = pending_rows_.find(table);
  return found == pending_rows_.end() ? nullptr : found->second.get();
}

void RowJournal::index_queued_locked(const RowChange& change) {
  if (PendingRows* rows = index_of_locked(change.table))
    rows->note(change.id, change.before, change.before_seq);
}

void RowJournal::index_decided_locked(const std::vector<RowChange>& decided) {
  for (const RowChange& change : decided) {
    PendingRows* rows = index_of_locked(change.table);
    if (!rows) continue;
    if (auto queued = where_.find(row_key(change.table, change.id)); queued != where_.end()) {
      const RowChange& next = queued_[queued->second];
      rows->replace(change.id, next.before, next.before_seq);
    } else {
      rows->drop(change.id);
    }
  }
}

void RowJournal::push_locked(RowChange change, uint64_t group) {
  std::string key = row_key(change.table, change.id);
  if (group != 0) {
    auto [known, fresh] = row_group_.try_emplace(key, group);
    if (!fresh) join(group_parent_, known->second, group);
  }
  auto [it, added] = where_.try_emplace(std::move(key), queued_.size());
  if (added) {
    index_queued_locked(change);
    queued_.push_back(std::move(change));
    return;
  }
  // The row as it must now be, and as it was before its first change still waiting.
  RowChange& merged = queued_[it->second];
  merged.seq = change.seq;
  merged.data = std::move(change.data);
}

void RowJournal::reindex_locked() {
  where_.clear();
  where_.reserve(queued_.size());
  for (size_t i = 0; i < queued_.size(); ++i) where_.emplace(row_key(queued_[i].table, queued_[i].id), i);
}

uint64_t RowJournal::queue(std::vector<RowChange> changes) {
  std::function<void()> wake;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (changes.empty()) return last_ticket_;
    ticket = ++last_ticket_;
    if (!sink_) {
      durable_ = ticket;
      return ticket;
    }
    uint64_t group = ticket;
    if (t_together_journal == this) {
      if (t_together_group == 0) t_together_group = ticket;
      group = t_together_group;
    }
    ticket_group_.emplace_back(ticket, group);
    for (auto& change : changes) push_locked(std::move(change), group);
    if (WorkScope* scope = current_work_scope()) {
      scope->note(ticket);
    } else {
      unscoped_pending_.push_back(ticket);
    }
    if (!woken_ && wake_) {
      woken_ = true;
      wake = wake_;
    }
  }
  if (wake) {
    if (t_together_journal == this) {
      t_together_wake = true;
    } else {
      wake();
    }
  }
  return ticket;
}

struct RowJournal::Taken {
  std::vector<RowChange> batch;
  uint64_t upto = 0;
  std::unordered_map<std::string, uint64_t> row_group;
  std::vector<std::pair<uint64_t, uint64_t>> ticket_group;
  std::unordered_map<uint64_t, uint64_t> parent;
  std::set<std::string, std::less<>> locked;
};

boost::asio::awaitable<Status> RowJournal::commit(uint64_t ticket) {
  // What a ticket already decided answers; a refusal not yet settled answers for everything after it.
  auto decided = [&]() -> std::optional<Status> {
    if (durable_ >= ticket) {
      if (ticket > 0 && refused_locked(ticket - 1, ticket)) return last_refusal_;
      return Status{};
    }
    if (failure_) return *failure_;
    return std::nullopt;
  };
  {
    std::lock_guard lock(mutex_);
    if (auto known = decided()) co_return *known;
  }
  auto guard = co_await committer_.write();
  Taken taken;
  std::vector<RowChange>& batch = taken.batch;
  uint64_t& upto = taken.upto;
  std::shared_ptr<RowSink> sink;
  {
    // No change of several collections is half queued when the batch is taken.
    std::unique_lock together(together_);
    std::lock_guard lock(mutex_);
    if (auto known = decided()) co_return *known;
    batch.swap(queued_);
    where_.clear();
    taken.row_group.swap(row_group_);
    taken.ticket_group.swap(ticket_group_);
    taken.parent.swap(group_parent_);
    taken.locked = locked_tables_;
    upto = last_ticket_;
    sink = sink_;
    // What is queued from now on needs a commit of its own.
    woken_ = false;
    if (!sink || batch.empty()) {
      index_decided_locked(batch);
      durable_ = upto;
      drop_unscoped_upto_locked(upto);
      co_return Status{};
    }
  }
  std::optional<Status> apart_failed;
  if (!taken.locked.empty()) {
    if (auto apart = co_await write_apart(taken, *sink, ticket, apart_failed)) co_return *apart;
  }
  Status written;
  if (apart_failed) {
    written = std::move(*apart_failed);
  } else {
    written = co_await sink->write(batch);
  }
  std::function<void()> wake;
  std::vector<std::string> locked;
  bool apart = true;
  {
    std::lock_guard lock(mutex_);
    if (written) {
      index_decided_locked(batch);
      durable_ = upto;
      drop_unscoped_upto_locked(upto);
      if (!taken.locked.empty()) {
        for (const auto& change : batch) unlock_table_locked(change.table);
      }
      co_return written;
    }
    locked = sink->locked_tables(batch, written.error());
    if (locked.empty()) apart = false;
  }
  if (apart) {
    // Refused by another session's lock: what was queued while it was waited for is not refused
    // with it, and the table's later changes go apart from the others.
    std::set<uint64_t> all;
    for (const auto& [t, group] : taken.ticket_group) all.insert(t);
    co_return settle_apart(std::move(batch), all, upto, written, locked, ticket);
  }
  {
    std::lock_guard lock(mutex_);
    if (written.error().kind() == ErrorKind::NoAnswerAfterSend) {
      // The server may have kept them: read again once it tells (`reread_unknown`).
      for (const auto& change : batch) {
        auto& ids = unknown_rows_[change.table];
        if (ids.size() < kUnknownRowsKept) ids.insert(change.id);
      }
    }
    // Back in front, in their order, merged with what was queued on top of them meanwhile: `settle`
    // takes all of it back.
    std::vector<RowChange> later = std::move(queued_);
    queued_ = std::move(batch);
    reindex_locked();
    for (auto& change : later) push_locked(std::move(change));
    failure_ = written;
    // The background commit settles the refusal when no caller does (one that holds no lock).
    if (wake_) {
      woken_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
  co_return written;
}

boost::asio::awaitable<Status> RowJournal::commit_all() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = last_ticket_;
  }
  co_return co_await commit(ticket);
}

boost::asio::awaitable<Status> RowJournal::commit_own() {
  // Taken before the first wait: the scope is the caller's, wherever the commit resumes it.
  const WorkScope* scope = current_work_scope();
  const uint64_t upto = last_ticket();
  Status committed = co_await commit(upto);
  if (!committed) co_await settle();
  if (!scope || scope->overflowed || scope->tickets.empty()) co_return committed;
  if (!refused_for(scope->tickets, scope->tickets.front() - 1, upto)) co_return Status{};
  if (!committed) co_return committed;
  const std::string why = last_refusal();
  co_return fail(why.empty() ? std::string("an earlier commit of this change was refused") : why);
}

boost::asio::awaitable<void> RowJournal::settle() {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) co_return;
  }
  // One settle at a time, and no commit while it runs.
  auto guard = co_await committer_.write();
  // Writers may go on queueing on top while this runs; past this many rounds the next settle goes on
  // (commits keep failing until one finishes).
  for (int round = 0; round < 1000; ++round) {
    // Nothing is taken back from under a change of several collections still queueing its rows.
    std::unique_lock together(together_);
    std::vector<RowOwner*> owners;
    {
      std::lock_guard lock(mutex_);
      if (!failure_) co_return;
      if (queued_.empty()) {
        refused_.emplace_back(durable_, last_ticket_);
        if (refused_.size() > kRefusedKept) {
          forgotten_upto_ = refused_.front().second;
          refused_.pop_front();
        }
        durable_ = last_ticket_;
        for (uint64_t t : unscoped_pending_) unscoped_refused_.push_back(t);
        unscoped_pending_.clear();
        while (unscoped_refused_.size() > kUnscopedRefusedKept) {
          unscoped_forgotten_ = unscoped_refused_.front();
          unscoped_refused_.pop_front();
        }
        last_refusal_ = std::move(*failure_);
        failure_.reset();
        woken_ = false;
        // Every ticket is decided and nothing is queued: no group is needed any more.
        row_group_.clear();
        ticket_group_.clear();
        group_parent_.clear();
        co_return;
      }
      std::unordered_set<std::string_view> tables;
      for (const auto& change : queued_) {
        if (!tables.insert(change.table).second) continue;
        auto owner = owners_.find(std::string_view(change.table));
        if (owner != owners_.end()) {
          owners.push_back(owner->second);
        } else {
          qv::logger("quorvessan_world::state")
              ->error("a refused change of table {} has no collection to take it back; it is dropped",
                      change.table);
        }
      }
      // Rows of a table nobody answers for are dropped here, or the loop would never end.
      std::erase_if(queued_,
                    [&](const RowChange& c) { return !owners_.contains(std::string_view(c.table)); });
      reindex_locked();
    }
    // Outside the journal's lock: each collection takes its own lock first, as writers do.
    for (RowOwner* owner : owners) owner->undo_refused();
  }
}

boost::asio::awaitable<Result<std::vector<StoredRow>>> RowSink::read(std::string table,
                                                                     std::vector<std::string>) {
  co_return fail("read {}: rows cannot be read back here", table);
}

std::vector<std::string> RowSink::locked_tables(const std::vector<RowChange>&, const Error&) const {
  return {};
}

boost::asio::awaitable<std::optional<Status>> RowJournal::write_apart(Taken& taken, RowSink& sink,
                                                                      uint64_t ticket,
                                                                      std::optional<Status>& failed) {
  // The groups that touch a locked table; a change of no known group (put back after a refusal) goes
  // with them.
  std::set<uint64_t> held_roots;
  for (const RowChange& change : taken.batch) {
    if (!taken.locked.contains(std::string_view(change.table))) continue;
    auto group = taken.row_group.find(row_key(change.table, change.id));
    if (group != taken.row_group.end()) held_roots.insert(root_of(taken.parent, group->second));
  }
  if (held_roots.empty()) co_return std::nullopt;
  std::vector<RowChange> held;
  std::vector<RowChange> others;
  for (const RowChange& change : taken.batch) {
    auto group = taken.row_group.find(row_key(change.table, change.id));
    const bool with_lock =
        group == taken.row_group.end() || held_roots.contains(root_of(taken.parent, group->second));
    (with_lock ? held : others).push_back(change);
  }
  std::set<uint64_t> held_tickets;
  for (const auto& [t, group] : taken.ticket_group) {
    if (held_roots.contains(root_of(taken.parent, group))) held_tickets.insert(t);
  }
  if (!others.empty()) {
    Status written = co_await sink.write(others);
    if (!written) {
      // Nothing was kept: the whole batch is refused as usual.
      failed = std::move(written);
      co_return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    index_decided_locked(others);
  }
  Status held_written = co_await sink.write(held);
  std::vector<std::string> still_locked =
      held_written ? std::vector<std::string>{} : sink.locked_tables(held, held_written.error());
  co_return settle_apart(std::move(held), held_tickets, taken.upto, held_written, still_locked, ticket);
}

Status RowJournal::settle_apart(std::vector<RowChange> held, const std::set<uint64_t>& held_tickets,
                                uint64_t upto, const Status& held_written,
                                const std::vector<std::string>& still_locked, uint64_t ticket) {
  std::function<void()> wake;
  bool to_settle = false;
  std::vector<RowChange> put;  // the refused changes this call takes back itself
  {
    std::lock_guard lock(mutex_);
    for (const auto& change : held) {
      if (held_written) {
        unlock_table_locked(change.table);
      } else if (held_written.error().kind() == ErrorKind::NoAnswerAfterSend) {
        auto& ids = unknown_rows_[change.table];
        if (ids.size() < kUnknownRowsKept) ids.insert(change.id);
      }
    }
    for (auto& table : still_locked) locked_tables_.insert(std::move(table));
    if (held_written) {
      index_decided_locked(held);
      durable_ = upto;
      drop_unscoped_upto_locked(upto);
      return Status{};
    }
    decide_apart_locked(held_tickets, upto, held_written);
    // A change queued since on one of the refused rows went on top of what they did: the refused
    // ones go back in front of what was queued since, and `settle` takes all of it back as usual.
    for (const auto& change : held)
      to_settle = to_settle || where_.contains(row_key(change.table, change.id));
    if (to_settle) {
      std::vector<RowChange> later = std::move(queued_);
      queued_ = std::move(held);
      reindex_locked();
      for (auto& change : later) push_locked(std::move(change));
      failure_ = held_written;
      if (wake_) {
        woken_ = true;
        wake = wake_;
      }
    } else {
      put = std::move(held);
    }
  }
  if (wake) wake();
  if (!put.empty()) put_back(put);
  std::lock_guard lock(mutex_);
  // Only once the rows are back: until then their readers are shown the images they go back to.
  index_decided_locked(put);
  return ticket > 0 && refused_locked(ticket - 1, ticket) ? held_written : Status{};
}

void RowJournal::unlock_table_locked(std::string_view table) {
  if (auto found = locked_tables_.find(table); found != locked_tables_.end()) locked_tables_.erase(found);
}

void RowJournal::decide_apart_locked(const std::set<uint64_t>& held_tickets, uint64_t upto,
                                     const Status& refusal) {
  if (held_tickets.empty() && durable_ < upto) {
    // Which tickets the changes came with is not known: all of them are refused.
    refused_.emplace_back(durable_, upto);
  }
  for (uint64_t t : held_tickets) {
    if (!refused_.empty() && refused_.back().second == t - 1) {
      refused_.back().second = t;
    } else {
      refused_.emplace_back(t - 1, t);
    }
  }
  while (refused_.size() > kRefusedKept) {
    forgotten_upto_ = refused_.front().second;
    refused_.pop_front();
  }
  for (uint64_t t : unscoped_pending_) {
    if (t > upto) break;
    if (held_tickets.empty() || held_tickets.contains(t)) unscoped_refused_.push_back(t);
  }
  while (unscoped_refused_.size() > kUnscopedRefusedKept) {
    unscoped_forgotten_ = unscoped_refused_.front();
    unscoped_refused_.pop_front();
  }
  drop_unscoped_upto_locked(upto);
  durable_ = upto;
  last_refusal_ = refusal;
}

void RowJournal::put_back(const std::vector<RowChange>& refused) {
  // As `settle` takes changes back: each collection under its own lock, after the journal's.
  std::unique_lock together(together_);
  std::map<std::string_view, std::vector<RowChange>> by_table;
  for (const auto& change : refused) by_table[change.table].push_back(change);
  for (auto& [table, rows] : by_table) {
    RowOwner* owner = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (auto found = owners_.find(table); found != owners_.end()) owner = found->second;
    }
    if (owner) {
      owner->put_stored(rows);
    } else {
      qv::logger("quorvessan_world::state")
          ->error("a refused change of table {} has no collection to take it back; it is dropped", table);
    }
  }
}

boost::asio::awaitable<void> RowJournal::reread_unknown(bool none_left) {
  // No commit or settle meanwhile: what is read is what the tables hold.
  auto guard = co_await committer_.write();
  std::map<std::string, std::set<std::string>, std::less<>> rows;
  std::shared_ptr<RowSink> sink;
  {
    std::lock_guard lock(mutex_);
    rows = none_left ? std::exchange(unknown_rows_, {}) : unknown_rows_;
    sink = sink_;
  }
  if (!sink) co_return;
  for (auto& [table, ids] : rows) {
    auto stored = co_await sink->read(table, std::vector<std::string>(ids.begin(), ids.end()));
    if (!stored) {
      qv::logger("quorvessan_world::state")
          ->error("the rows of {} whose commit's outcome was learned late could not be read back: {}", table,
                  stored.error().joined());
      continue;
    }
    std::vector<RowChange> back;
    for (const auto& row : *stored) {
      ids.erase(row.id);
      back.push_back(RowChange{.table = "", .id = row.id, .before = row.data, .before_seq = row.seq});
    }
    for (const auto& gone : ids) back.push_back(RowChange{.table = "", .id = gone});
    std::unique_lock together(together_);
    RowOwner* owner = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(back, [&](const RowChange& c) { return where_.contains(row_key(table, c.id)); });
      if (auto found = owners_.find(std::string_view(table)); found != owners_.end()) owner = found->second;
    }
    if (owner && !back.empty()) owner->put_stored(back);
  }
}

uint64_t RowJournal::last_ticket() const {
  std::lock_guard lock(mutex_);
  return last_ticket_;
}

bool RowJournal::refused_between(uint64_t after, uint64_t upto) const {
  if (upto <= after) return false;
  std::lock_guard lock(mutex_);
  return refused_locked(after, upto);
}

bool RowJournal::refused_locked(uint64_t after, uint64_t upto) const {
  if (after < forgotten_upto_) return true;
  // The stretches are disjoint and in ticket order: the first one that ends after `after` decides.
  auto first =
      std::partition_point(refused_.begin(), refused_.end(),
                           [&](const std::pair<uint64_t, uint64_t>& r) { return r.second <= after; });
  return first != refused_.end() && first->first < upto;
}

bool RowJournal::refused_for(const std::vector<uint64_t>& own, uint64_t after, uint64_t upto) const {
  std::lock_guard lock(mutex_);
  for (uint64_t t : own) {
    // A ticket outside the stretch was handed out before the handler ran or after it answered (by
    // work a request left running in its scope): not this request's, and not committed for it.
    if (t <= after || t > upto) continue;
    if (t > durable_ || refused_locked(t - 1, t)) return true;
  }
  if (upto <= after) return false;
  if (after < unscoped_forgotten_) return true;
  auto first = std::upper_bound(unscoped_refused_.begin(), unscoped_refused_.end(), after);
  return first != unscoped_refused_.end() && *first <= upto;
}

bool RowJournal::kept_for(const std::vector<uint64_t>& own, uint64_t after, uint64_t upto) const {
  std::lock_guard lock(mutex_);
  for (uint64_t t : own) {
    if (t <= after || t > upto) continue;
    if (t <= durable_ && !refused_locked(t - 1, t)) return true;
  }
  return false;
}

void RowJournal::drop_unscoped_upto_locked(uint64_t upto) {
  while (!unscoped_pending_.empty() && unscoped_pending_.front() <= upto) unscoped_pending_.pop_front();
}

std::string RowJournal::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_ ? std::string() : last_refusal_.error().joined();
}

std::vector<RowChange> RowJournal::take_queued(std::string_view table) {
  std::lock_guard lock(mutex_);
  std::vector<RowChange> taken;
  std::vector<RowChange> kept;
  kept.reserve(queued_.size());
  for (auto& change : queued_) {
    if (std::string_view(change.table) == table) {
      taken.push_back(std::move(change));
    } else {
      kept.push_back(std::move(change));
    }
  }
  queued_ = std::move(kept);
  reindex_locked();
  // Called under the collection's write lock by the owner that puts these rows back before it
  // lets go: no reader sees the row between.
  index_decided_locked(taken);
  return taken;
}

size_t RowJournal::pending() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

}  // namespace qv::gateway
