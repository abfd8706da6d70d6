#pragma once
// What the daily review reads of the world's task list, kept beside it: per entity, the open
// commitments with a due instant (by due instant, and by the local day and instant they fall on) and
// how many commitments were completed on each local day. A review reads the few tasks overdue or due
// today and a month of day counters of the entities the caller sees, so its cost follows its answer,
// not the number of tasks. After writes that said what they did (appends, changes in place:
// Guarded::write_noted) the index follows those; after any other write it is derived from the whole
// list again, and after a change of the local zone it is derived afresh, since every local day in it
// may have moved.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/page_index.hpp"
#include "common/time.hpp"
#include "gateway/src/heartbeat/accountability.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::api {

// The local zone as the process reads dates in it now, told apart by the UTC offset and the
// abbreviation it gives one instant in January and one in July (in and out of summer time, in either
// hemisphere): two zones that agree on both are taken for one.
struct LocalZoneProbe {
  long january_offset = 0;
  long july_offset = 0;
  std::string january_name;
  std::string july_name;

  bool operator==(const LocalZoneProbe&) const = default;
};
LocalZoneProbe probe_local_zone();

class DailyReviewIndex {
 public:
  // `previous`, when given, is the index of an earlier state of the same list in the same local
  // zone: a task whose due or completion instant reads as it did at the same position there keeps its
  // local day without asking the zone again.
  explicit DailyReviewIndex(const std::vector<Task>& tasks, const DailyReviewIndex* previous = nullptr);

  // Brings this index, made at `version` of the list, up to `tasks` by what the writes since did,
  // when `journal` knows it (true); otherwise changes nothing (false).
  bool follow(const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal);

  // The groups of tasks a caller may see: those of the visible entities, and in workspace "default"
  // those without an entity (the rule of task_visible_in_workspace).
  using Scope = std::vector<uint32_t>;
  Scope scope(const VisibleIds& visible, std::string_view workspace_id) const;

  // List positions of the open commitments of `scope` whose due instant lies before `now` (what
  // task_is_overdue admits), earliest due first, equal instants in list order.
  std::vector<uint32_t> overdue(const Scope& scope, Timestamp now) const;
  // The same for those due from `now` on within the local day `today` (task_due_today).
  std::vector<uint32_t> due_today(const Scope& scope, Timestamp now, int64_t today) const;
  // accountability::compute_streak over the commitments of `scope`, on the local day `today`.
  accountability::StreakSummary streak(const Scope& scope, int64_t today) const;

 private:
  static constexpr uint8_t kDue = 1;   // an open commitment with a due instant
  static constexpr uint8_t kDone = 2;  // a commitment with a completion instant

  // What one list position contributes. Instants are kept with their days so that a rebuild can
  // tell an unchanged one without asking the zone.
  struct Entry {
    Timestamp due{};
    Timestamp done{};
    uint32_t group = 0;  // 0: no entity; else the entity's number + 1
    int32_t due_day = 0;
    int32_t done_day = 0;
    uint8_t flags = 0;
  };
  // (local day, completions on it), by day: a few hundred days, walked in order by every review.
  using DayCounts = std::vector<std::pair<int32_t, uint32_t>>;
  struct Group {
    std::set<std::pair<Timestamp, uint32_t>> by_due;            // (due, position)
    std::set<std::tuple<int32_t, Timestamp, uint32_t>> by_day;  // (local day, due, position)
    DayCounts done_per_day;
  };
  static void count_day(DayCounts& days, int32_t day);
  static void uncount_day(DayCounts& days, int32_t day);

  // `before` is what the same position held in an earlier state, for its entity's number and its
  // days.
  Entry entry_of(const Task& task, const Entry* before);
  uint32_t group_of(const std::optional<std::string>& entity_id);
  void add(uint32_t position);
  void remove(uint32_t position);

  std::unordered_map<std::string, uint32_t> groups_by_entity_;
  std::vector<std::string> entity_of_group_ = std::vector<std::string>(1);  // none for group 0
  std::vector<Group> groups_ = std::vector<Group>(1);
  std::vector<Entry> entries_;  // by list position

  // Every group's completions together, and how many groups have any.
  DayCounts done_per_day_all_;
  uint32_t groups_with_done_ = 0;
};

// The index at the task list's current version and the zone's current rules, shared by concurrent
// reviews; `get` runs under the task list's read lock (VersionedIndex).
class DailyReviewIndexCache {
 public:
  std::shared_ptr<const DailyReviewIndex> get(const std::vector<Task>& tasks, unsigned long long version,
                                              const ListJournal& journal);

 private:
  std::mutex mutex_;
  LocalZoneProbe zone_;
  std::shared_ptr<VersionedIndex<DailyReviewIndex>> versions_;
};

}  // namespace qv::gateway::api
