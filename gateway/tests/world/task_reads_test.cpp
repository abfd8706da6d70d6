// The tasks of each mission, kept between passes and brought up to date from the list's noted
// writes: after any mix of creates, edits that move a task between missions and writes that did not
// say what they did, the answer is the one a walk of the whole list gives.
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/world/task_reads.hpp"

namespace qv::gateway {
namespace {

std::unordered_map<std::string, std::vector<std::string>> walked(const ControlState& world,
                                                                 const std::unordered_set<std::string>& ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const Task& t : world.tasks.copy()) {
    if (t.mission_id && ids.contains(*t.mission_id)) out[*t.mission_id].push_back(t.id);
  }
  return out;
}

std::unordered_map<std::string, std::vector<std::string>> answered(
    const ControlState& world, const std::unordered_set<std::string>& ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const auto& [mission, tasks] : tasks_of_missions(world, ids)) {
    for (const Task& t : tasks) out[mission].push_back(t.id);
  }
  return out;
}

Task task_of(size_t n, std::optional<std::string> mission) {
  Task t;
  t.id = "t" + std::to_string(n);
  t.title = t.id;
  t.mission_id = std::move(mission);
  return t;
}

TEST(TasksOfMissions, FollowsCreatesMovesAndUnsaidWrites) {
  const std::vector<std::optional<std::string>> missions = {std::nullopt, "m1", "m2", "m3", "m4"};
  const std::unordered_set<std::string> asked = {"m1", "m2", "m3", "m9"};
  ControlState world;
  std::mt19937 rng(7);
  size_t made = 0;
  for (; made < 50; ++made) {
    world.tasks.write([&](std::vector<Task>& tasks) { tasks.push_back(task_of(made, missions[rng() % 5])); });
  }
  for (int step = 0; step < 3000; ++step) {
    const unsigned what = rng() % 10;
    if (what < 4) {
      world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits&) {
        tasks.push_back(task_of(made++, missions[rng() % 5]));
      });
    } else if (what < 9) {
      // An edit that moves one task to another mission, or out of any.
      world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
        const size_t at = rng() % tasks.size();
        tasks[at].mission_id = missions[rng() % 5];
        edits.changed(at);
      });
    } else {
      // A write that says nothing of what it did: two tasks change places.
      world.tasks.write([&](std::vector<Task>& tasks) {
        std::swap(tasks[rng() % tasks.size()], tasks[rng() % tasks.size()]);
      });
    }
    if (step % 7 == 0) {
      ASSERT_EQ(answered(world, asked), walked(world, asked)) << "after step " << step;
    }
  }
  EXPECT_EQ(answered(world, asked), walked(world, asked));
  EXPECT_FALSE(answered(world, asked).contains("m9"));
  // One mission asked alone reads the same kept positions.
  for (const std::string mission : {"m1", "m4", "m9"}) {
    std::vector<std::string> alone;
    for (const Task& t : tasks_of_mission(world, mission)) alone.push_back(t.id);
    EXPECT_EQ(alone, walked(world, {mission})[mission]) << mission;
  }
}

// Two worlds asked in turn (as tests and tools that hold several do) each get their own tasks.
TEST(TasksOfMissions, TwoListsAskedInTurnKeepTheirOwnTasks) {
  ControlState first, second;
  first.tasks.write([](std::vector<Task>& tasks) { tasks.push_back(task_of(1, "m1")); });
  second.tasks.write([](std::vector<Task>& tasks) {
    tasks.push_back(task_of(2, "m1"));
    tasks.push_back(task_of(3, "m1"));
  });
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(answered(first, {"m1"}), walked(first, {"m1"}));
    EXPECT_EQ(answered(second, {"m1"}), walked(second, {"m1"}));
    second.tasks.write_noted(
        [&](std::vector<Task>& tasks, ListEdits&) { tasks.push_back(task_of(10 + round, "m1")); });
  }
}

}  // namespace
}  // namespace qv::gateway
