/*
 * Builds the tasks, agents, scripted agent runs and world access that the orchestrator tests
 * share. A test pushes answers, hands runner() to the code under test and afterwards reads calls()
 * for the task ids in the order they were run. The fixture's readers return copies, so a result
 * stays as it was when the world later changes.
 */
#include "gateway/tests/engine/orchestrator_test_support.hpp"

#include <stdexcept>

namespace qv::gateway::orch_test {

void run(boost::asio::awaitable<void> work) {
  qv::test::run_coro(std::move(work));
}

// A mistyped time fails the test that wrote it instead of reading an empty optional.
Timestamp at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument(std::string("not an RFC 3339 time: ") + rfc3339);
  return *t;
}

Task make_task(std::string id, TaskStatus status) {
  Task t;
  // Copied, not moved, because the title is built from id just after: "t1" gives "task t1".
  t.id = id;
  t.title = "task " + id;
  t.status = status;
  t.created_at = "2026-03-01T08:00:00+00:00";
  return t;
}

Agent make_agent(std::string id, std::string director) {
  Agent a;
  a.id = std::move(id);
  a.groupId = std::move(director);
  return a;
}

void ScriptedRunner::push(orchestrator::AgentRunAnswer answer, std::function<void()> during) {
  std::lock_guard lock(mutex_);
  steps_.push_back({std::move(answer), std::move(during)});
}

std::vector<std::string> ScriptedRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

orchestrator::AgentRunner ScriptedRunner::runner() {
  // The coroutine reaches the script through the captured pointer, so the ScriptedRunner and the
  // returned function must both outlive the runs started from them.
  return [this](std::string task_id) -> boost::asio::awaitable<orchestrator::AgentRunAnswer> {
    Step step{AgentRunResult{std::nullopt, TaskOutcome::Completed}, {}};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(task_id);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    // Called after the lock is released, so `during` may itself call push or calls() without
    // deadlocking on the mutex.
    if (step.during) step.during();
    co_return step.answer;
  };
}

OrchestratorWorldTest::OrchestratorWorldTest() = default;
OrchestratorWorldTest::~OrchestratorWorldTest() = default;

void OrchestratorWorldTest::add_task(Task t) {
  world_->tasks.write([&](std::vector<Task>& tasks) { tasks.push_back(std::move(t)); });
}

std::optional<Task> OrchestratorWorldTest::find_task(const std::string& id) const {
  return world_->tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
    for (const auto& t : tasks)
      if (t.id == id) return t;
    return std::nullopt;
  });
}

Task OrchestratorWorldTest::task(const std::string& id) const {
  auto found = find_task(id);
  if (!found) throw std::runtime_error("no task " + id);
  return std::move(*found);
}

std::vector<Task> OrchestratorWorldTest::tasks() const {
  return world_->tasks.copy();
}

void OrchestratorWorldTest::edit_task(const std::string& id, const std::function<void(Task&)>& edit) {
  world_->tasks.write([&](std::vector<Task>& tasks) {
    // Edits every task with that id; an unknown id changes nothing and reports nothing.
    for (auto& t : tasks)
      if (t.id == id) edit(t);
  });
}

std::vector<OperatorFeedEvent> OrchestratorWorldTest::feed() const {
  return world_->operator_feed.unlocked();
}

std::vector<OperatorFeedEvent> OrchestratorWorldTest::feed_of(OperatorFeedKind kind) const {
  std::vector<OperatorFeedEvent> out;
  for (const auto& e : feed())
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::string OrchestratorWorldTest::meta(const std::string& id, const std::string& key) const {
  auto t = find_task(id);
  // A missing task, missing metadata and a missing key all read the same; a key that holds an
  // empty string does not.
  if (!t || !t->metadata || !t->metadata->contains(key)) return "<absent>";
  return (*t->metadata)[key].get<std::string>();
}

}  // namespace qv::gateway::orch_test
