#pragma once
// Shared by the orchestrator tests: a world under a temporary HOME with a manual clock, feed events
// kept in memory, and a stand-in for the in-process agent run that answers from a script.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "gateway/src/engine/orchestrator_run.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/mirror_test_support.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::orch_test {

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}
inline void run(boost::asio::awaitable<void> work) { qv::test::run_coro(finished(std::move(work))); }

inline Timestamp at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

inline Task make_task(std::string id, TaskStatus status = TaskStatus::Queued) {
  Task t;
  t.id = id;
  t.title = "task " + id;
  t.status = status;
  t.created_at = "2026-03-01T08:00:00+00:00";
  return t;
}

inline Agent make_agent(std::string id, std::string director) {
  Agent a;
  a.id = std::move(id);
  a.groupId = std::move(director);
  return a;
}

// Answers each run from the script in order; `during` runs before each answer, as if the world changed
// while the model worked (the runtime completing the task, a user cancelling it). Past the script it
// answers completed without touching the task, so a picked task stays as the pick left it.
class ScriptedRunner {
 public:
  struct Step {
    orchestrator::AgentRunAnswer answer;
    std::function<void()> during;
  };
  void push(orchestrator::AgentRunAnswer answer, std::function<void()> during = {}) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(answer), std::move(during)});
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  orchestrator::AgentRunner runner() {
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
      if (step.during) step.during();
      co_return step.answer;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::string> calls_;
};

class OrchestratorWorldTest : public mirror_test::TempHome {
 protected:
  void add_task(Task t) {
    world_->tasks.write([&](std::vector<Task>& tasks) { tasks.push_back(std::move(t)); });
  }
  std::optional<Task> task(const std::string& id) const {
    return world_->tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
      for (const auto& t : tasks)
        if (t.id == id) return t;
      return std::nullopt;
    });
  }
  std::vector<Task> tasks() const { return world_->tasks.copy(); }
  void edit_task(const std::string& id, const std::function<void(Task&)>& edit) {
    world_->tasks.write([&](std::vector<Task>& tasks) {
      for (auto& t : tasks)
        if (t.id == id) edit(t);
    });
  }
  std::vector<OperatorFeedEvent> feed() const { return world_->operator_feed.unlocked(); }
  std::vector<OperatorFeedEvent> feed_of(OperatorFeedKind kind) const {
    std::vector<OperatorFeedEvent> out;
    for (const auto& e : feed())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::string meta(const std::string& id, const std::string& key) const {
    auto t = task(id);
    if (!t || !t->metadata || !t->metadata->contains(key)) return "<absent>";
    return (*t->metadata)[key].get<std::string>();
  }

  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  std::shared_ptr<WorldServices> services_ = std::make_shared<WorldServices>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2026-03-01T12:00:00Z"));
  ScriptedRunner script_;
};

}  // namespace qv::gateway::orch_test
