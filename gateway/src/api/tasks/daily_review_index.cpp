/*
 * Keeps tasks sorted by due instant and counted by completion day within one group per entity, so
 * that a review reads only the groups its caller may see. The cache picks the index for the
 * current zone and has it built or followed; both paths turn a task into an entry and file that
 * entry in its group. The stored entry is the record of what was filed, so it must stay unchanged
 * until its removal. Queries take a scope first and merge the groups in it.
 */
#include "gateway/src/api/tasks/daily_review_index.hpp"

#include <time.h>

#include <algorithm>

#include "gateway/src/state/statuses.hpp"

namespace qv::gateway::api {
namespace {

constexpr int32_t kMonth = 30;  // the widest streak figure counts today and the 29 days before

// The same day local_day gives, in the width the index keeps (a Timestamp spans under 110,000 days).
int32_t day_of(Timestamp t) {
  return static_cast<int32_t>(accountability::local_day(t));
}

}  // namespace

LocalZoneProbe probe_local_zone() {
  // 2001-01-15 and 2001-07-15, 12:00 UTC.
  auto read = [](time_t at, long& offset, std::string& name) {
    struct tm local {};
    // When the conversion fails the fields keep their defaults, offset 0 and an empty name, so
    // repeated failures compare equal.
    if (!::localtime_r(&at, &local)) return;
    offset = local.tm_gmtoff;
    // Copied into a string because the pointer belongs to the C library's zone data, which may
    // change later.
    if (local.tm_zone) name = local.tm_zone;
  };
  LocalZoneProbe probe;
  read(979560000, probe.january_offset, probe.january_name);
  read(995198400, probe.july_offset, probe.july_name);
  return probe;
}

// Numbers start at 1, because both vectors begin with the slot for tasks without an entity: the
// first entity seen gets 1, the next 2. The vectors grow together so a number indexes either.
// Growth can move the groups, so no reference to one may be held across this call.
uint32_t DailyReviewIndex::group_of(const std::optional<std::string>& entity_id) {
  if (!entity_id) return 0;
  const auto [it, added] = groups_by_entity_.try_emplace(*entity_id, static_cast<uint32_t>(groups_.size()));
  if (added) {
    groups_.emplace_back();
    entity_of_group_.push_back(*entity_id);
  }
  return it->second;
}

// `before` may describe another task, as when a deletion shifts positions; its values are compared
// before reuse, so that costs a look-up but gives no wrong day. Its group number must come from
// this index or from one whose numbers were copied in.
DailyReviewIndex::Entry DailyReviewIndex::entry_of(const Task& task, const Entry* before) {
  Entry e;
  // Most tasks keep their entity from one state to the next: a comparison instead of a look-up.
  e.group =
      before && before->group != 0 && task.entity_id && entity_of_group_[before->group] == *task.entity_id
          ? before->group
          : group_of(task.entity_id);
  // Such a task keeps its group but no flags, so add and remove pass over it while positions still
  // match the list.
  if (!accountability::is_commitment(task)) return e;
  // Only an open task is ever due: a finished one's due text is not read at all.
  if (is_open(task.status)) {
    if (const auto due = task_due_at(task)) {
      e.flags |= kDue;
      e.due = *due;
      e.due_day = before && (before->flags & kDue) && before->due == *due ? before->due_day : day_of(*due);
    }
  }
  if (task.completed_at) {
    if (const auto done = parse_rfc3339(*task.completed_at)) {
      e.flags |= kDone;
      e.done = *done;
      e.done_day =
          before && (before->flags & kDone) && before->done == *done ? before->done_day : day_of(*done);
    }
  }
  return e;
}

// Stored counts are at least 1, so (day, 0) sorts before the stored pair of that day and the
// search lands on it. From (10, 2), (12, 1), counting day 12 gives (12, 2), and counting day 11
// inserts (11, 1) between them.
void DailyReviewIndex::count_day(DayCounts& days, int32_t day) {
  auto it = std::lower_bound(days.begin(), days.end(), std::pair(day, uint32_t{0}));
  if (it == days.end() || it->first != day) it = days.insert(it, {day, 0});
  ++it->second;
}

// The day must have been counted before, as the pair found is not checked. Dropping a day at zero
// is what lets streak take a day's presence as a completion.
void DailyReviewIndex::uncount_day(DayCounts& days, int32_t day) {
  auto it = std::lower_bound(days.begin(), days.end(), std::pair(day, uint32_t{0}));
  if (--it->second == 0) days.erase(it);
}

void DailyReviewIndex::add(uint32_t position) {
  const Entry& e = entries_[position];
  Group& g = groups_[e.group];
  if (e.flags & kDue) {
    g.by_due.emplace(e.due, position);
    g.by_day.emplace(e.due_day, e.due, position);
  }
  if (e.flags & kDone) {
    // Tested before counting, while an empty list still tells that this is the group's first
    // completion; remove mirrors it by testing after uncounting.
    if (g.done_per_day.empty()) ++groups_with_done_;
    count_day(g.done_per_day, e.done_day);
    count_day(done_per_day_all_, e.done_day);
  }
}

// Finds what to erase from the stored entry, so it has to run before that entry is overwritten.
void DailyReviewIndex::remove(uint32_t position) {
  const Entry& e = entries_[position];
  Group& g = groups_[e.group];
  if (e.flags & kDue) {
    g.by_due.erase({e.due, position});
    g.by_day.erase({e.due_day, e.due, position});
  }
  if (e.flags & kDone) {
    uncount_day(g.done_per_day, e.done_day);
    if (g.done_per_day.empty()) --groups_with_done_;
    uncount_day(done_per_day_all_, e.done_day);
  }
}

DailyReviewIndex::DailyReviewIndex(const std::vector<Task>& tasks, const DailyReviewIndex* previous) {
  // Entities keep their numbers (and, with no task left, an empty group): ids are few next to tasks.
  if (previous) {
    groups_by_entity_ = previous->groups_by_entity_;
    entity_of_group_ = previous->entity_of_group_;
    // Only the number of groups is taken over; their contents start empty and are filled by the
    // loop below.
    groups_.resize(previous->groups_.size());
  }
  entries_.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Entry* before = previous && i < previous->entries_.size() ? &previous->entries_[i] : nullptr;
    entries_.push_back(entry_of(tasks[i], before));
    add(static_cast<uint32_t>(i));
  }
}

bool DailyReviewIndex::follow(const std::vector<Task>& tasks, unsigned long long version,
                              const ListJournal& journal) {
  const std::optional<ListChanges> changes = journal.since(version, tasks.size());
  // Both checks come before the first change, so a false leaves the index as it was. Appends must
  // begin exactly where the entries end, or positions would stop matching the list.
  if (!changes || changes->appended_from != entries_.size()) return false;
  for (size_t p : changes->changed) {
    const auto position = static_cast<uint32_t>(p);
    // Made while the old entry is still in place, since it supplies the days to reuse and is then
    // needed by remove.
    Entry next = entry_of(tasks[p], &entries_[p]);
    remove(position);
    entries_[p] = next;
    add(position);
  }
  for (size_t p = changes->appended_from; p < tasks.size(); ++p) {
    entries_.push_back(entry_of(tasks[p], nullptr));
    add(static_cast<uint32_t>(p));
  }
  return true;
}

DailyReviewIndex::Scope DailyReviewIndex::scope(const VisibleIds& visible,
                                                std::string_view workspace_id) const {
  Scope out;
  if (workspace_id == "default") out.push_back(0);
  for (const auto& id : visible) {
    // A visible entity that never had a task has no group and is passed over. Each group enters
    // once, which streak relies on when it compares counts.
    if (auto it = groups_by_entity_.find(id); it != groups_by_entity_.end()) out.push_back(it->second);
  }
  return out;
}

namespace {

std::vector<uint32_t> positions_of(std::vector<std::pair<Timestamp, uint32_t>>& found) {
  // Merges the groups' results: pairs sort by instant, then position, so (10:00, 7), (09:00, 4),
  // (10:00, 2) give 4, 2, 7.
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> out;
  out.reserve(found.size());
  for (const auto& [due, position] : found) out.push_back(position);
  return out;
}

}  // namespace

std::vector<uint32_t> DailyReviewIndex::overdue(const Scope& scope, Timestamp now) const {
  std::vector<std::pair<Timestamp, uint32_t>> found;
  for (uint32_t g : scope) {
    for (const auto& key : groups_[g].by_due) {
      // The set is ordered by instant, so the first one not before `now` ends the group. A task
      // due exactly now is left to due_today, whose search starts at that instant.
      if (key.first >= now) break;
      found.push_back(key);
    }
  }
  return positions_of(found);
}

std::vector<uint32_t> DailyReviewIndex::due_today(const Scope& scope, Timestamp now, int64_t today) const {
  std::vector<std::pair<Timestamp, uint32_t>> found;
  const auto day = static_cast<int32_t>(today);
  for (uint32_t g : scope) {
    const auto& by_day = groups_[g].by_day;
    // Keyed by the day first: a zone whose dates ever run backwards cannot split today in two.
    for (auto it = by_day.lower_bound({day, now, 0}); it != by_day.end() && std::get<0>(*it) == day; ++it) {
      found.emplace_back(std::get<1>(*it), std::get<2>(*it));
    }
  }
  return positions_of(found);
}

accountability::StreakSummary DailyReviewIndex::streak(const Scope& scope, int64_t today) const {
  accountability::StreakSummary s;
  const auto day = static_cast<int32_t>(today);
  // Per group, where the days not after the one being looked at end.
  struct Cursor {
    const std::vector<std::pair<int32_t, uint32_t>>* days;
    size_t end;
  };
  // A scope holding every group that has a completion (the usual review: the whole workspace) reads
  // the counts of all groups at once, so a long streak costs its days, not its days times the
  // entities.
  std::vector<const DayCounts*> lists;
  for (uint32_t g : scope) {
    if (!groups_[g].done_per_day.empty()) lists.push_back(&groups_[g].done_per_day);
  }
  // As many non-empty lists as there are groups with completions means the scope has them all. A
  // single list gains nothing from the swap.
  if (lists.size() == groups_with_done_ && lists.size() > 1) lists.assign(1, &done_per_day_all_);
  std::vector<Cursor> cursors;
  for (const DayCounts* list : lists) {
    const auto& days = *list;
    // Ends after today's entry, so completions dated on a later day are not counted.
    const size_t end =
        static_cast<size_t>(std::upper_bound(days.begin(), days.end(), day,
                                             [](int32_t d, const auto& entry) { return d < entry.first; }) -
                            days.begin());
    // With today as day 100, days 71 to 100 count for the month, 94 to 100 for the week and 100
    // for today.
    for (size_t i = end; i > 0 && days[i - 1].first > day - kMonth; --i) {
      const int32_t ago = day - days[i - 1].first;
      if (ago == 0) s.completed_today += days[i - 1].second;
      if (ago <= 6) s.completed_last7 += days[i - 1].second;
      s.completed_last30 += days[i - 1].second;
    }
    if (end > 0) cursors.push_back({&days, end});
  }
  // Days are asked in falling order only, so each cursor only ever moves back.
  auto active = [&](int32_t d) {
    bool any = false;
    for (auto& c : cursors) {
      while (c.end > 0 && (*c.days)[c.end - 1].first > d) --c.end;
      if (c.end > 0 && (*c.days)[c.end - 1].first == d) any = true;
    }
    return any;
  };
  // A day without a completion yet does not break the streak, as counting then starts from
  // yesterday: with completions on days 97, 98 and 99, day 100 shows 3, and 4 once something is
  // completed on it.
  for (int32_t d = active(day) ? day : day - 1; active(d); --d) ++s.current_streak_days;
  return s;
}

std::shared_ptr<const DailyReviewIndex> DailyReviewIndexCache::get(const std::vector<Task>& tasks,
                                                                   unsigned long long version,
                                                                   const ListJournal& journal) {
  std::shared_ptr<VersionedIndex<DailyReviewIndex>> versions;
  {
    const LocalZoneProbe zone = probe_local_zone();
    std::lock_guard lock(mutex_);
    // A fresh holder has no previous index, so no local day worked out under the old zone is
    // reused.
    if (!versions_ || zone != zone_) {
      versions_ = std::make_shared<VersionedIndex<DailyReviewIndex>>();
      zone_ = zone;
    }
    // Taken as a share under the lock and used after it, so building an index does not hold this
    // mutex, and a zone change meanwhile cannot destroy the holder in use.
    versions = versions_;
  }
  return versions->get(
      version, [&](const DailyReviewIndex* previous) { return DailyReviewIndex(tasks, previous); },
      [&](DailyReviewIndex& index, unsigned long long at) { return index.follow(tasks, at, journal); });
}

}  // namespace qv::gateway::api
