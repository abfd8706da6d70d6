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
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::orch_test {

// The helpers and members here are compiled once, in orchestrator_test_support.cpp, not in every test
// file.

void run(boost::asio::awaitable<void> work);

Timestamp at(const char* rfc3339);

Task make_task(std::string id, TaskStatus status = TaskStatus::Queued);

Agent make_agent(std::string id, std::string director);

// Answers each run from the script in order; `during` runs before each answer, as if the world changed
// while the model worked (the runtime completing the task, a user cancelling it). Past the script it
// answers completed without touching the task, so a picked task stays as the pick left it.
class ScriptedRunner {
 public:
  struct Step {
    orchestrator::AgentRunAnswer answer;
    std::function<void()> during;
  };
  void push(orchestrator::AgentRunAnswer answer, std::function<void()> during = {});
  std::vector<std::string> calls() const;
  orchestrator::AgentRunner runner();

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::string> calls_;
};

class OrchestratorWorldTest : public mirror_test::TempHome {
 protected:
  OrchestratorWorldTest();
  ~OrchestratorWorldTest() override;
  void add_task(Task t);
  // The task of that id, if the world has it.
  std::optional<Task> find_task(const std::string& id) const;
  // The task of that id; throws (failing the test with the id) when the world has none.
  Task task(const std::string& id) const;
  std::vector<Task> tasks() const;
  void edit_task(const std::string& id, const std::function<void(Task&)>& edit);
  std::vector<OperatorFeedEvent> feed() const;
  std::vector<OperatorFeedEvent> feed_of(OperatorFeedKind kind) const;
  std::string meta(const std::string& id, const std::string& key) const;

  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  std::shared_ptr<WorldServices> services_ = std::make_shared<WorldServices>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2026-03-01T12:00:00Z"));
  ScriptedRunner script_;
};

}  // namespace qv::gateway::orch_test
