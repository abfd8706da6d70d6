// The task listing's index against the plain reading of the same rules: walk every task, keep the
// visible ones that pass the filters, then cut the page. Every count and page must agree, for every
// filter, offset and limit, including offsets past the end and the limits 0 and over the maximum.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guarded.hpp"
#include "common/page_index.hpp"
#include "gateway/src/api/tasks/task_index.hpp"
#include "gateway/src/state/entity_visibility.hpp"

namespace qv::gateway::api {
namespace {

struct Filters {
  std::string workspace = "default";
  std::optional<TaskStatus> status;
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> task_kind;
};

// The positions of the tasks the listing must count, by walking the list.
std::vector<uint32_t> reference(const std::vector<Task>& tasks, const VisibleIds& visible, const Filters& f) {
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    if (!task_visible_in_workspace(t, visible, f.workspace)) continue;
    if (f.status && t.status != *f.status) continue;
    if (f.entity_id && t.entity_id != f.entity_id) continue;
    if (f.mission_id && t.mission_id != f.mission_id) continue;
    if (f.task_kind && t.task_kind != f.task_kind) continue;
    kept.push_back(i);
  }
  return kept;
}

// Entities e0..e3 (e3 never visible), some tasks without an entity, six statuses, missions m0..m4
// and none, kinds k0..k2 and none; clustered so that some keys are rare and sit at one end of the list.
std::vector<Task> make_tasks(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Task> tasks(n);
  for (size_t i = 0; i < n; ++i) {
    Task& t = tasks[i];
    t.id = "t" + std::to_string(i);
    if (rng() % 5) t.entity_id = "e" + std::to_string(rng() % 4);
    t.status = i > n * 9 / 10 && rng() % 2 ? TaskStatus::Backlog : static_cast<TaskStatus>(2 + rng() % 4);
    if (rng() % 3 == 0) t.mission_id = "m" + std::to_string(rng() % 5);
    if (rng() % 2 == 0) t.task_kind = "k" + std::to_string(rng() % 3);
  }
  return tasks;
}

Task task(std::string id, std::optional<std::string> entity, std::optional<std::string> mission,
          TaskStatus status = TaskStatus::Backlog) {
  Task t;
  t.id = std::move(id);
  t.entity_id = std::move(entity);
  t.mission_id = std::move(mission);
  t.status = status;
  return t;
}

void expect_same(const TaskIndex& index, const std::vector<Task>& tasks, const std::string& label) {
  const VisibleIds visible{"e0", "e1", "e2"};
  std::vector<Filters> filters;
  for (std::string ws : {"default", "other"}) {
    for (std::optional<TaskStatus> st :
         {std::optional<TaskStatus>(), std::optional(TaskStatus::Backlog), std::optional(TaskStatus::Failed),
          std::optional(TaskStatus::InProgress)}) {
      for (std::optional<std::string> e :
           {std::optional<std::string>(), std::optional<std::string>("e1"), std::optional<std::string>("e3"),
            std::optional<std::string>("e-none")}) {
        for (std::optional<std::string> m : {std::optional<std::string>(), std::optional<std::string>("m2"),
                                             std::optional<std::string>("m-none")}) {
          for (std::optional<std::string> k : {std::optional<std::string>(), std::optional<std::string>("k1"),
                                               std::optional<std::string>("k-none")}) {
            filters.push_back(Filters{ws, st, e, m, k});
          }
        }
      }
    }
  }
  const uint64_t n = tasks.size();
  const std::vector<std::optional<uint64_t>> offsets = {std::nullopt, 0,     1, 7,     n / 3,
                                                        n / 2,        n - 1, n, n + 5, UINT64_MAX};
  const std::vector<std::optional<uint64_t>> limits = {std::nullopt, 0, 1, 3, 200, 201, UINT64_MAX};
  for (const Filters& f : filters) {
    const std::vector<uint32_t> kept = reference(tasks, visible, f);
    for (const auto& offset : offsets) {
      for (const auto& limit : limits) {
        const PageQuery q{limit, offset};
        const PageWindow w = page_window(kept.size(), q);
        const std::vector<uint32_t> positions(kept.begin() + static_cast<std::ptrdiff_t>(w.begin),
                                              kept.begin() + static_cast<std::ptrdiff_t>(w.end));
        const TaskIndex::Page page = index.select(
            visible, f.workspace, TaskIndex::Filter{f.status, f.entity_id, f.mission_id, f.task_kind}, q);
        // Spelled out only for a failure: a run makes hundreds of thousands of these comparisons.
        const auto where = [&] {
          return label + " ws=" + f.workspace +
                 " status=" + (f.status ? std::to_string(static_cast<int>(*f.status)) : "-") +
                 " entity=" + f.entity_id.value_or("-") + " mission=" + f.mission_id.value_or("-") +
                 " kind=" + f.task_kind.value_or("-") +
                 " offset=" + (offset ? std::to_string(*offset) : "-") +
                 " limit=" + (limit ? std::to_string(*limit) : "-");
        };
        ASSERT_EQ(page.total, kept.size()) << where();
        ASSERT_EQ(page.positions, positions) << where();
        ASSERT_EQ(page.window.limit, w.limit) << where();
        ASSERT_EQ(page.window.offset, w.offset) << where();
        ASSERT_EQ(page.window.has_more, w.has_more) << where();
      }
    }
  }
}

TEST(TaskIndex, CountsAndPagesAsTheWalkDoes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{9}, size_t{600}}) {
    const std::vector<Task> tasks = make_tasks(n, static_cast<uint32_t>(n) + 1);
    expect_same(TaskIndex(tasks), tasks, "n=" + std::to_string(n));
  }
}

// An index built from the previous one reuses what still holds at each position; inserts, removals
// and changed ids in the middle must not leak an old answer into the new one.
TEST(TaskIndex, RebuiltFromThePreviousIndexAnswersAsAFreshOne) {
  std::vector<Task> tasks = make_tasks(400, 7);
  auto index = std::make_unique<TaskIndex>(tasks);
  const std::vector<std::function<void(std::vector<Task>&)>> changes = {
      [](auto& v) { v.push_back(task("new", "e2", "m9")); },
      [](auto& v) { v.erase(v.begin() + 10); },
      [](auto& v) { v.insert(v.begin() + 3, task("ins", "e1", std::nullopt, TaskStatus::Failed)); },
      [](auto& v) {
        v[50].entity_id = "e9";
        v[51].entity_id.reset();
        v[52].mission_id = "m2";
        v[53].mission_id.reset();
        v[54].status = TaskStatus::InProgress;
        v[55].task_kind = "k9";
        v[56].task_kind.reset();
      },
      [](auto& v) { v.erase(v.begin() + 100, v.end()); },
      [](auto& v) { v.clear(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i](tasks);
    index = std::make_unique<TaskIndex>(tasks, index.get());
    expect_same(*index, tasks, "change " + std::to_string(i));
  }
}

// Listings between writes, as the endpoint makes them: the index follows the writes that said what
// they did (appends, changes of status, entity, mission and kind in place, new entities, missions and
// kinds, nothing at all) and is derived afresh after the others, and every listing answers as the
// walk does.
TEST(TaskIndex, FollowsInterleavedWritesAsTheWalkDoes) {
  std::mt19937 rng(3);
  Guarded<std::vector<Task>> list(make_tasks(150, 9));
  VersionedIndex<TaskIndex> cache;
  auto some_id = [&](const char* prefix, uint32_t n) -> std::optional<std::string> {
    if (rng() % 4 == 0) return std::nullopt;
    return prefix + std::to_string(rng() % n);
  };
  size_t followed = 0;
  // Now and then a listing still holds the index of the list before the writes: it must go on
  // answering for that list while the next listing follows the writes.
  std::shared_ptr<const TaskIndex> held;
  std::vector<Task> held_tasks;
  for (int round = 0; round < 30; ++round) {
    const bool plain = round % 9 == 8;
    for (int w = 0, writes = 1 + static_cast<int>(rng() % 4); w < writes; ++w) {
      if (plain) {
        list.write(
            [&](std::vector<Task>& tasks) { tasks.erase(tasks.begin() + static_cast<long>(rng() % 20)); });
        continue;
      }
      list.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
        switch (rng() % 5) {
          case 0: {
            // Entities e5.., missions m5.. and kind k3 are new to the index.
            Task added = task("a" + std::to_string(round) + "-" + std::to_string(w), some_id("e", 7),
                              some_id("m", 8), static_cast<TaskStatus>(rng() % 6));
            added.task_kind = some_id("k", 4);
            tasks.push_back(std::move(added));
            break;
          }
          case 1: {
            const size_t i = rng() % tasks.size();
            tasks[i].status = static_cast<TaskStatus>(rng() % 6);
            edits.changed(i);
            break;
          }
          case 2: {
            const size_t i = rng() % tasks.size();
            tasks[i].entity_id = some_id("e", 7);
            tasks[i].mission_id = some_id("m", 8);
            tasks[i].task_kind = some_id("k", 4);
            edits.changed(i);
            break;
          }
          case 3: {
            // Named twice, and changed back: still the same answers.
            const size_t i = rng() % tasks.size();
            const TaskStatus was = tasks[i].status;
            tasks[i].status = TaskStatus::Failed;
            edits.changed(i);
            tasks[i].status = was;
            edits.changed(i);
            break;
          }
          default:
            break;  // looked, changed nothing
        }
      });
    }
    list.read_journaled(
        [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
          const auto index = cache.get(
              version, [&](const TaskIndex* previous) { return TaskIndex(tasks, previous); },
              [&](TaskIndex& index, unsigned long long at) {
                const bool done = index.follow(tasks, at, journal);
                followed += done ? 1 : 0;
                return done;
              });
          expect_same(*index, tasks, "round " + std::to_string(round));
          if (held) {
            expect_same(*held, held_tasks, "held from before round " + std::to_string(round));
            held.reset();
          }
          if (round % 4 == 1) {
            held = index;
            held_tasks = tasks;
          }
        });
  }
  // Most rounds were followed, not derived afresh.
  EXPECT_GE(followed, 20u);
}

}  // namespace
}  // namespace qv::gateway::api
