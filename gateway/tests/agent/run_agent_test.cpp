// The in-process run of a task against a real world: the task, agent and entity lists of a
// ControlState, action events and the task's row written to a SQLite file, scripted model adapters
// chosen through the real adapter choice, and small tools standing in for the host tools.

#include "gateway/tests/agent/run_agent_support.hpp"

#include <fstream>

#include "common/time.hpp"
#include "gateway/src/engine/orchestrator_run.hpp"
#include "llm/openai.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/kept_connection_server.hpp"

namespace qv::gateway {
namespace {

using namespace run_agent_test;

TEST_F(RunAgentTest, OrdinaryTaskWithAToolCallCompletesAndIsRecorded) {
  primary_->push(ScriptedProvider::calls({call("c1", "noop", {{"x", 1}})}));
  primary_->push(ScriptedProvider::text("Here is the finished market summary with three findings."));

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::nullopt, TaskOutcome::Completed}));

  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, "Here is the finished market summary with three findings.");
  EXPECT_EQ(t.outcome, TaskOutcome::Completed);
  ASSERT_TRUE(t.metadata && t.metadata->is_object());
  EXPECT_EQ((*t.metadata)["verification"]["status"], "pass");
  const auto stored = stored_task();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, TaskStatus::Completed);
  EXPECT_EQ(stored->result, t.result);

  // The second request carries the assistant's call and the tool's answer, after the base conversation.
  const auto reqs = primary_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, "p-model");
  const auto& tools = reqs[0].tools;
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 2u);
  ASSERT_EQ(reqs[1].messages.size(), 4u);
  EXPECT_EQ(reqs[1].messages[2].role, llm::ChatRole::Assistant);
  EXPECT_EQ(reqs[1].messages[3].role, llm::ChatRole::Tool);
  EXPECT_EQ(reqs[1].messages[3].content, "done");
  EXPECT_EQ(reqs[1].messages[3].tool_call_id, "c1");
  EXPECT_EQ(noop_calls_->size(), 1u);

  // Context, two model calls and the tool call, in that order; every event also has its row.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].target, std::nullopt);  // a principal context has no workspace
  EXPECT_EQ(ev[0].executionLevel, ExecutionLevel::Coordinate);
  EXPECT_EQ(ev[0].reason, "task-principal-fallback");
  EXPECT_EQ(ev[0].scopeId, "task:t1");
  EXPECT_EQ(ev[1].target, "llm.complete");
  EXPECT_EQ(ev[1].reason, "llm completion succeeded");
  EXPECT_EQ(ev[2].target, "noop");
  EXPECT_EQ(ev[2].capability, CapabilityId::MessageInternal);
  EXPECT_EQ(ev[2].reason, "tool execution succeeded (noop)");
  EXPECT_EQ(ev[2].taskId, "t1");
  EXPECT_EQ(ev[2].agentId, "a1");
  EXPECT_EQ(ev[3].target, "llm.complete");
  EXPECT_EQ(event_rows().size(), 4u);
  EXPECT_EQ(world_->current_model_display.copy(), "balance · operator · p-model");

  // The actions API lists what the run recorded.
  ServerState state;
  state.control_state = world_;
  Router router;
  api::ApiRouter api(router);
  api::register_actions_routes(api, state);
  auto page = test::body_json(test::call(router, test::operator_caller(), "GET", "/api/actions?task_id=t1"));
  EXPECT_EQ(page["total"], 4);
}

TEST_F(RunAgentTest, PrimaryTimeOutFallsBackToTheNextRoute) {
  set_task([](Task& t) { t.task_kind = "research"; });
  adapters_->by_url[kPrimaryUrl] = std::make_shared<SlowProvider>(std::chrono::milliseconds(400));
  backup_->push(ScriptedProvider::text("The backup model wrote this complete and useful answer."));
  env_.model_call_timeout = std::chrono::milliseconds(30);

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::Completed);
  EXPECT_EQ(world_task().result, "The backup model wrote this complete and useful answer.");
  EXPECT_EQ(world_->current_model_display.copy(), "balance · reserve · b-model");

  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].outcome, ActionOutcome::Failed);
  const auto& reason = ev[1].reason;
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("timeout"), std::string::npos) << *reason;
  EXPECT_EQ(ev[2].outcome, ActionOutcome::Allowed);
  // The fallback starts from the base conversation.
  ASSERT_EQ(backup_->requests().size(), 1u);
  EXPECT_EQ(backup_->requests()[0].messages.size(), 2u);
}

TEST_F(RunAgentTest, EveryAttemptFailingAnswersTheLastAttemptsError) {
  set_task([](Task& t) { t.task_kind = "research"; });
  primary_->push_error("llm http error 500: down");
  backup_->push_error("llm http error 503: busy");
  const auto r = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "reserve [b-model] llm http error 503: busy");
  EXPECT_EQ(world_task().status, TaskStatus::InProgress);
}

// Both routes through the real OpenAI adapter against loopback servers: a model that is down,
// overloaded or out of reach for a while sends the task down the retry path (the last route's error
// as the message); one that refuses the request itself fails it at once.
TEST_F(RunAgentTest, AModelDownForAWhileIsRetriedAndARefusalIsNot) {
  using qv::test::FakeModelServer;
  using qv::test::ModelReply;
  const auto answering = [](int status, std::string body) {
    return std::make_shared<FakeModelServer>(
        [status, body](const qv::test::FakeRequest&) { return ModelReply::json(body, status); });
  };
  const std::string closed = "http://127.0.0.1:1/v1";  // nothing listens there
  struct Case {
    const char* name;
    std::shared_ptr<FakeModelServer> primary, backup;  // none: the closed port
    bool retried;
    const char* says;  // in the message or the error
  };
  const std::vector<Case> cases = {
      {"503 on both", answering(503, R"({"error":"busy"})"), answering(503, R"({"error":"busy"})"), true,
       "reserve [b-model] LLM error 503 Service Unavailable from provider"},
      {"429 then nothing listening", answering(429, R"({"error":"slow down"})"), nullptr, true,
       "reserve [b-model]"},
      {"a refused key, then a 502", answering(401, R"({"error":"bad key"})"), answering(502, "gateway"), true,
       "502 Bad Gateway"},
      {"a bad request on both", answering(400, R"({"error":"no such model"})"),
       answering(404, R"({"error":"no such model"})"), false, "LLM HTTP error 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_task([](Task& t) {
      t.task_kind = "research";
      t.status = TaskStatus::InProgress;
    });
    for (const auto& [url, server] : {std::pair{kPrimaryUrl, c.primary}, std::pair{kBackupUrl, c.backup}}) {
      adapters_->by_url[url] =
          std::make_shared<llm::OpenAiProvider>("sk-test", server ? server->base_url() + "/v1" : closed);
    }
    const RunAnswer r = run();
    if (c.retried) {
      ASSERT_TRUE(std::holds_alternative<AgentRunResult>(r)) << std::get<std::string>(r);
      const AgentRunResult& result = std::get<AgentRunResult>(r);
      EXPECT_EQ(result.outcome, TaskOutcome::RetryableFailure);
      EXPECT_NE(result.message.value_or("").find(c.says), std::string::npos) << result.message.value_or("");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_NE(std::get<std::string>(r).find(c.says), std::string::npos) << std::get<std::string>(r);
    }
  }
}

// The model reads the run's second request, on the connection its first answer left open, and drops
// the connection without answering (a reset, or a close). The client does not send it again, as the
// model may have acted on it, and its words for that name no connection failure; but no answer came
// for a request that went out, as with a hang or an empty reply: the task takes the retry path and
// its next try is set 30 s on. The backup route refuses the request itself, so the retry comes from
// the lost answer alone.
TEST_F(RunAgentTest, AnAnswerLostAfterTheRequestWentOutIsRetriedLater) {
  using qv::test::KeptConnectionServer;
  using qv::test::KeptReply;
  const std::string tool_call = Json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "p-model"},
      {"choices",
       Json::array(
           {{{"index", 0},
             {"message",
              {{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", Json::array({{{"id", "call-1"},
                                            {"type", "function"},
                                            {"function", {{"name", "noop"}, {"arguments", "{}"}}}}})}}},
             {"finish_reason",
              "tool_calls"}}})}}.dump();
  const qv::test::FakeModelServer backup([](const qv::test::FakeRequest&) {
    return qv::test::ModelReply::json(R"({"error":"no such model"})", 404);
  });
  for (const auto lost : {KeptReply::Then::ResetUnanswered, KeptReply::Then::CloseUnanswered}) {
    SCOPED_TRACE(lost == KeptReply::Then::ResetUnanswered ? "reset" : "closed");
    world_->tasks.write([](auto& l) {
      Task t = test_support::task("t1", TaskStatus::InProgress);
      t.assigned_agent_id = "a1";
      t.assigned_director_id = "d1";
      t.task_kind = "research";
      l = {t};
    });
    KeptConnectionServer model([&, n = std::make_shared<int>(0)](const qv::test::FakeRequest&) {
      KeptReply reply;
      if (++*n == 1) {
        reply.body = tool_call;
      } else {
        reply.then = lost;
      }
      return reply;
    });
    adapters_->by_url[kPrimaryUrl] =
        std::make_shared<llm::OpenAiProvider>("sk-test", model.base_url() + "/v1");
    adapters_->by_url[kBackupUrl] =
        std::make_shared<llm::OpenAiProvider>("sk-test", backup.base_url() + "/v1");
    auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2026-03-01T12:00:00+00:00"));
    env_.clock = clock;

    run_coro(orchestrator::run_task_with_agent(world_, env_.services, "t1",
                                               orchestrator::in_process_runner(env_), clock));
    const Task t = world_task();
    EXPECT_EQ(t.status, TaskStatus::Queued) << t.result.value_or("");
    EXPECT_EQ(t.outcome, TaskOutcome::RetryableFailure) << t.result.value_or("");
    ASSERT_TRUE(t.metadata && t.metadata->is_object());
    EXPECT_EQ(t.metadata->value("nextRetryAt", ""), "2026-03-01T12:00:30+00:00") << t.metadata->dump();
    EXPECT_EQ(model.requests().size(), 2u) << "the lost request is not sent again within the run";
  }
}

TEST_F(RunAgentTest, ApprovalRefusalStopsTheRunBeforeTheRemainingCalls) {
  primary_->push(ScriptedProvider::calls(
      {call("c1", "noop"), call("c2", "shell", {{"command", "sudo reboot"}}), call("c3", "noop")}));

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::NeedsHumanApproval);
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.message->starts_with("Tool call 'shell' requires human approval before task can continue. "))
      << *r.message;
  EXPECT_EQ(noop_calls_->size(), 1u);
  EXPECT_EQ(shell_calls_->size(), 1u);
  EXPECT_EQ(primary_->requests().size(), 1u);

  const Task t = world_task();
  EXPECT_TRUE(t.requires_human_approval);
  EXPECT_EQ(t.result, r.message);
  EXPECT_EQ(t.status, TaskStatus::InProgress);
  const auto stored = stored_task();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->requires_human_approval);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(ev[3].capability, CapabilityId::ShellExecSafe);
  EXPECT_EQ(ev[3].reason, "command matches approval-required shell risk pattern");
  EXPECT_EQ(ev[3].target, "shell:sudo reboot");
}

// The real scoped shell of an entity's run (shell.exec.safe only): a `sudo` call stops the run for a
// person; the call before it ran in the workspace and the one after it never runs.
TEST_F(RunAgentTest, TheScopedShellStopsTheRunForApprovalOfAPrivilegedCommand) {
  qv::test::TempDir workspace;
  Entity e = test_support::entity("e1");
  e.default_workspace_root = workspace.path().string();
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  env_.tool_registry = nullptr;
  primary_->push(ScriptedProvider::calls({call("c1", "shell", {{"command", "echo before > before.txt"}}),
                                          call("c2", "shell", {{"command", "sudo true"}}),
                                          call("c3", "shell", {{"command", "echo after > after.txt"}})}));

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::NeedsHumanApproval);
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("SHELL_NEEDS_HUMAN_APPROVAL"), std::string::npos) << *r.message;
  EXPECT_TRUE(std::filesystem::exists(workspace / "before.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace / "after.txt"));
  EXPECT_EQ(primary_->requests().size(), 1u);
  EXPECT_TRUE(world_task().requires_human_approval);
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().outcome, ActionOutcome::ApprovalRequired);
  EXPECT_EQ(ev.back().target, "shell:sudo true");
}

// The person chose the entity's own folder (its workspace decision): a director's run of its task
// lists and edits the files there, as a coding agent's run would, though the entity's mirror folder
// was never made.
TEST_F(RunAgentTest, ADirectorsRunWorksInTheFolderTheWorkspaceDecisionChose) {
  qv::test::TempDir chosen;
  qv::test::TempDir data;
  std::ofstream(chosen / "readme.md") << "the project\n";
  Entity e = test_support::entity("e1");
  e.local_path = chosen.path().string();
  e.setup.workspace_choice = "local_folder";
  e.path = (data.path() / "projects" / "default" / "e1").string();  // what nothing makes
  world_->entities.write([&](auto& l) { l = {e}; });
  set_task([](Task& t) { t.entity_id = "e1"; });
  env_.tool_registry = nullptr;
  primary_->push(ScriptedProvider::calls({call("c1", "shell", {{"command", "ls"}})}));
  primary_->push(ScriptedProvider::calls({call("c2", "shell", {{"command", "echo edited > notes.md"}})}));
  primary_->push(ScriptedProvider::text("Listed the project and wrote the notes file for it."));

  const auto r = result_of(run());
  EXPECT_EQ(r.outcome, TaskOutcome::Completed) << r.message.value_or("");
  const auto reqs = primary_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_GE(reqs[1].messages.size(), 4u);
  EXPECT_NE(reqs[1].messages.back().content.find("readme.md"), std::string::npos)
      << reqs[1].messages.back().content;
  EXPECT_EQ(qv::test::read_text_file(chosen / "notes.md"), "edited\n");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "projects"));
}

TEST_F(RunAgentTest, EnrichmentRejectedOutrightEndsProviderInvalidWithoutFallback) {
  Entity e = test_support::entity("e1");
  e.enrichment.emplace();
  e.enrichment->status = "pending";
  world_->entities.write([&](auto& l) { l = {e}; });
  world_->routing_task_kind_overrides.rewrite_all([](auto& m) {
    m["entity-enrichment"] =
        config::TaskKindRoutingEntry{.fallback_tiers = std::vector<std::string>{"reserve"}};
  });
  set_task([](Task& t) {
    t.task_kind = "entity-enrichment";
    t.entity_id = "e1";
  });
  primary_->push_error("llm http error 403: Forbidden");
  backup_->push(ScriptedProvider::text("{}"));

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::string("Enrichment failed: llm http error 403: Forbidden"),
                               TaskOutcome::Failed}));
  EXPECT_TRUE(backup_->requests().empty());
  const auto en = world_->entities.copy().front().enrichment;
  ASSERT_TRUE(en);
  EXPECT_EQ(en->status, "provider_invalid");
  EXPECT_EQ(en->error,
            "The LLM provider rejected this request (check API key, base URL, and model in Settings). "
            "llm http error 403: Forbidden");
}

TEST_F(RunAgentTest, EnrichmentDraftReadyAndOrdinaryTaskGoesOnAfterA403) {
  {
    Entity e = test_support::entity("e1");
    e.enrichment.emplace();
    e.enrichment->status = "pending";
    world_->entities.write([&](auto& l) { l = {e}; });
    set_task([](Task& t) {
      t.task_kind = "entity-enrichment";
      t.entity_id = "e1";
    });
    primary_->push(ScriptedProvider::text("```json\n{\"profile\":\"p\",\"goals\":\"g\"}\n```"));
    EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
    const auto en = world_->entities.copy().front().enrichment;
    ASSERT_TRUE(en);
    EXPECT_EQ(en->status, "ready");
    ASSERT_TRUE(en->draft);
    EXPECT_EQ(en->draft->goals, "g");
    EXPECT_EQ(en->model, "p-model");
    EXPECT_EQ(en->generated_by, "a1");
  }
  set_task([](Task& t) {
    t.task_kind = "research";
    t.entity_id.reset();
    t.status = TaskStatus::InProgress;
  });
  primary_->push_error("llm http error 403: Forbidden");
  backup_->push(ScriptedProvider::text("An ordinary task still reaches its answer on the fallback."));
  EXPECT_EQ(result_of(run()).outcome, TaskOutcome::Completed);
  EXPECT_EQ(backup_->requests().size(), 1u);
}

TEST_F(RunAgentTest, CancelDuringTheModelCallLeavesTheTaskCancelled) {
  auto script = std::make_shared<ScriptedProvider>();
  script->push(ScriptedProvider::text("A long answer the user no longer wants to see written."));
  adapters_->by_url[kPrimaryUrl] = std::make_shared<HookedProvider>(script, [this] {
    set_task([](Task& t) {
      t.status = TaskStatus::Cancelled;
      t.result = "cancelled by user";
    });
  });

  const auto r = result_of(run());
  EXPECT_EQ(r, (AgentRunResult{std::string("Task was cancelled during the run."), TaskOutcome::Completed}));
  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  EXPECT_EQ(t.result, "cancelled by user");
  EXPECT_FALSE(t.outcome);
}

TEST_F(RunAgentTest, CancelBeforeAnApprovalStopIsNotOverwritten) {
  auto script = std::make_shared<ScriptedProvider>();
  script->push(ScriptedProvider::calls({call("c1", "shell", {{"command", "sudo ls"}})}));
  adapters_->by_url[kPrimaryUrl] = std::make_shared<HookedProvider>(
      script, [this] { set_task([](Task& t) { t.status = TaskStatus::Cancelled; }); });
  const auto r = result_of(run());
  EXPECT_EQ(r.message, "Task was cancelled during the run.");
  const Task t = world_task();
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  EXPECT_FALSE(t.requires_human_approval);
  EXPECT_FALSE(t.result);
}

}  // namespace
}  // namespace qv::gateway
