/*
 * Keeps two process-wide tables, each behind its own mutex: the held changes that row writes have
 * picked up, and the rows to be made again after a refusal. A write registers with `taking` while
 * it composes a row and reports through `taken`, directly or by way of `RowTakings::settle`;
 * `reached` answers from those two. Rows asked for gather per work scope until
 * `restore_refused_rows` drains the running scope's list and writes each from live memory, or
 * deletes it.
 */
#include "gateway/src/world/held_in_rows.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <spdlog/logger.h>

#include "common/work_scope.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace held_rows {
namespace {

struct Reach {
  std::vector<uint64_t> under_way;  // the `upto` of each write still waiting for its outcome
  uint64_t committed_upto = 0;      // the newest change a committed write took
};

struct Registry {
  std::mutex mutex;
  std::map<std::pair<const void*, std::string>, Reach, std::less<>> reach;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

RowTaking taking(const void* list, std::string id, uint64_t upto,
                 const std::function<bool(const std::string&)>& held) {
  Registry& r = registry();
  // `held` runs with this non-recursive mutex locked, so it must not call back into `held_rows`.
  std::lock_guard lock(r.mutex);
  // Keys sort by list pointer and then id, so starting at the empty id visits this list's entries
  // and no other's.
  for (auto it = r.reach.lower_bound({list, std::string()});
       it != r.reach.end() && it->first.first == list;) {
    // An entry with a write under way must stay, or `reached` would miss that write while its
    // outcome is open.
    if (it->second.under_way.empty() && it->first.second != id && !held(it->first.second))
      it = r.reach.erase(it);
    else
      ++it;
  }
  // Two writes may take the same number, so duplicates are kept: with {7, 7}, the first outcome
  // removes one 7 and the other write still counts.
  r.reach[{list, id}].under_way.push_back(upto);
  return RowTaking{list, std::move(id), upto};
}

void taken(const RowTaking& taking, bool committed) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.reach.find(std::pair<const void*, std::string>{taking.list, taking.id});
  if (it == r.reach.end()) return;
  auto& under_way = it->second.under_way;
  if (auto one = std::find(under_way.begin(), under_way.end(), taking.upto); one != under_way.end())
    under_way.erase(one);
  // Writes can finish out of order: a commit of 9 followed by one of 7 leaves 9. A failed write
  // leaves the mark alone.
  if (committed) it->second.committed_upto = std::max(it->second.committed_upto, taking.upto);
}

bool reached(const void* list, const std::string& id, uint64_t number) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.reach.find(std::pair<const void*, std::string>{list, id});
  if (it == r.reach.end()) return false;
  // A row carries every change held up to its `upto`, so a larger number covers a smaller one:
  // change 5 is reached by a write under way with 6, even if the committed mark is 3.
  if (it->second.committed_upto >= number) return true;
  return std::any_of(it->second.under_way.begin(), it->second.under_way.end(),
                     [number](uint64_t upto) { return upto >= number; });
}

}  // namespace held_rows

void RowTakings::settle(bool committed, const std::function<bool(const std::string&, uint64_t)>& kept) {
  std::lock_guard lock(mutex_);
  for (const auto& [taking, digest] : taken_) {
    // Digest 0 means the row was given no name for the ledger, so without a full commit it counts
    // as not kept.
    held_rows::taken(taking, committed || (kept && digest != 0 && kept(taking.id, digest)));
  }
  // Emptied so that the destructor's `settle(true)` finds nothing to report again as committed.
  taken_.clear();
}

namespace {

struct Restore {
  RowKind kind;
  std::string id;
};

// The rows asked for, by the scope that asked (null: code that runs in none).
struct Asked {
  std::mutex mutex;
  std::unordered_map<const WorkScope*, std::vector<Restore>> by_scope;
};

Asked& asked() {
  static Asked a;
  return a;
}

// Moves the scope's list out and drops its entry, so the mutex is not held across the database
// writes and rows asked for meanwhile start a new list.
std::vector<Restore> take_asked() {
  Asked& a = asked();
  std::lock_guard lock(a.mutex);
  auto it = a.by_scope.find(current_work_scope());
  if (it == a.by_scope.end()) return {};
  std::vector<Restore> rows = std::move(it->second);
  a.by_scope.erase(it);
  return rows;
}

// Returns a copy, so the caller can suspend on a write without keeping a reference into the list.
template <class T>
std::optional<T> live_record(const Guarded<std::vector<T>>& list, const std::string& id) {
  return list.read_at(id, [](const std::vector<T>& records, size_t at) {
    return at == Guarded<std::vector<T>>::npos ? std::optional<T>() : std::optional<T>(records[at]);
  });
}

}  // namespace

void ask_row_restore(RowKind kind, std::string id) {
  Asked& a = asked();
  std::lock_guard lock(a.mutex);
  auto& rows = a.by_scope[current_work_scope()];
  for (const auto& r : rows) {
    if (r.kind == kind && r.id == id) return;
  }
  rows.push_back(Restore{kind, std::move(id)});
}

boost::asio::awaitable<Status> restore_refused_rows(const ControlState& world,
                                                    const WorldServices& services) {
  Status first;
  // A row that fails is asked for again in a new list, not this one, so each call tries a row once
  // and the loop ends.
  for (auto& row : take_asked()) {
    Status s;
    switch (row.kind) {
      case RowKind::Task:
        if (auto live = live_record(world.tasks, row.id))
          s = co_await persist_current_task_row(world, services, *live);
        else if (services.tasks)
          s = co_await services.tasks->remove(row.id);
        break;
      case RowKind::Entity:
        if (auto live = live_record(world.entities, row.id))
          s = co_await persist_current_entity_row(world, services, *live);
        else
          s = co_await remove_entity_row(services, row.id);
        break;
      case RowKind::Mission:
        if (auto live = live_record(world.missions, row.id))
          s = co_await persist_mission_with_tasks(world, services, *live, {});
        else if (services.missions)
          s = co_await services.missions->remove(row.id);
        break;
    }
    if (!s) {
      state_log()->error(
          "a refused change may stay on disk: the row another change wrote with it could not be written "
          "again id={} error={}",
          row.id, s.error().joined());
      // Asked again: whoever answers next in this scope tries once more, and a pass writes it too.
      ask_row_restore(row.kind, row.id);
      // Only the first failure is returned; later ones are just logged, and the remaining rows are
      // still tried.
      if (first) first = std::move(s);
    }
  }
  co_return first;
}

}  // namespace qv::gateway
