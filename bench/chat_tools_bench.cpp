// What a chat turn pays before and after its tool calls: building the turn's tool set, reading a
// spoken reminder time, and turning a tool's output into the line the chat shows.

#include <benchmark/benchmark.h>

#include <memory>

#include "common/time.hpp"
#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/heartbeat/reminder_time.hpp"
#include "gateway/src/state/control_state.hpp"

namespace {

using namespace qv;
using namespace qv::gateway;

void BM_BuildWorkspaceTools(benchmark::State& state) {
  chat::ChatToolScope scope;
  scope.state = ServerState::initial("sqlite").with_control_state(std::make_shared<ControlState>());
  scope.workspace_id = "default";
  scope.actor = "alice";
  scope.entity_id = "acme";
  for (auto _ : state) {
    auto tools = chat::build_workspace_tools(scope);
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_BuildWorkspaceTools);

void BM_ParseReminderTime(benchmark::State& state) {
  const Timestamp now = *parse_rfc3339("2025-06-01T21:30:00Z");
  const char* phrases[] = {"in 2 hours", "tomorrow at 5pm", "tonight", "2025-06-03T08:00:00+02:00",
                           "someday"};
  for (auto _ : state) {
    for (const char* p : phrases) benchmark::DoNotOptimize(reminders::parse_when_in_timezone(p, now, 120));
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_ParseReminderTime);

void BM_ToolEffect(benchmark::State& state) {
  const std::string output =
      R"({"ok":true,"id":"0b6f1d7e-2f5a-4c1e-9d57-3f1c2a9b8e11","kind":"task","title":"Draft copy"})";
  for (auto _ : state) benchmark::DoNotOptimize(chat::tool_effect_from_output("create_task", output));
}
BENCHMARK(BM_ToolEffect);

}  // namespace
