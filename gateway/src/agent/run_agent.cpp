#include "gateway/src/agent/run_agent.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/agent/execution_scope.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/agent/model_route.hpp"
#include "gateway/src/agent/output_verification.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/agent/run_prompts.hpp"
#include "gateway/src/agent/tool_call.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/enrichment.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/action_appender.hpp"
#include "gateway/src/world/entity_workspace_status.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& run_log() {
  static const auto l = qv::logger("quorvessan_world::run_agent");
  return l;
}

// Why the local tools of `scope` get no folder to work in, or none when they keep it: its workspace
// and resource roots must all be folders the host gate admits for `workspace` (each is replaced by the
// folder the gate resolved), and the workspace must be there (an entity's own project folder is named
// before anything makes it; tools in it would fail at every call). A blank, relative or missing
// workspace gets no local tools anyway (plan_scoped_tools), and then neither do its roots.
std::optional<std::string_view> local_tools_refusal(const policy::HostGate& gate,
                                                    const std::string& workspace, ExecutionContext& scope) {
  if (!scope.effective_workspace) return std::nullopt;
  const std::string text(trim_ascii(*scope.effective_workspace));
  if (text.empty() || !fs::path(text).is_absolute()) return std::nullopt;
  constexpr std::string_view kRefused = "a folder of the entity is one its runs may not use";
  auto admitted = gate.run_folder(workspace, text);
  if (!admitted) return kRefused;
  for (std::string& root : scope.allowed_resource_roots) {
    auto folder = gate.run_folder(workspace, root);
    if (!folder) return kRefused;
    root = folder->string();
  }
  std::error_code ec;
  if (!fs::is_directory(*admitted, ec)) return "the entity's folder is not there";
  scope.effective_workspace = admitted->string();
  return std::nullopt;
}

constexpr std::string_view kInterpretationKind = "prompt-interpretation";
constexpr std::string_view kCancelledDuringRun = "Task was cancelled during the run.";

template <class List, class F>
auto find_copy(const List& list, F&& match) {
  using T = typename decltype(list.copy())::value_type;
  return list.read([&](const std::vector<T>& items) -> std::optional<T> {
    for (const auto& item : items)
      if (match(item)) return item;
    return std::nullopt;
  });
}

// The shape every action event of the run shares.
ActionEvent run_event(const Clock& clock, const ExecutionContext& ctx, const Task& task, const Agent& agent) {
  ActionEvent e;
  e.id = new_uuid();
  e.timestamp = format_rfc3339(clock.now());
  e.scopeType = ctx.scope.scope_type;
  e.scopeId = ctx.scope.scope_id;
  e.entityId = ctx.entity_id;
  e.taskId = task.id;
  e.agentId = agent.id;
  e.capability = CapabilityId::MessageInternal;
  return e;
}

// The memories under `key`, newest first, joined; none when there are none or the store fails.
asio::awaitable<std::optional<std::string>> recall(memory::MemoryStore& store, std::string key) {
  auto got = co_await store.list_recent_memories(std::move(key), 4);
  if (!got || got->empty()) co_return std::nullopt;
  std::string out;
  for (size_t i = 0; i < got->size(); ++i) out += (i ? " · " : "") + (*got)[i];
  co_return out;
}

// Changes the enrichment record of entity `id` when the entity has one, held from other readers
// until the caller has written its row (keep_held_entity: what the run found stands).
template <class F>
std::optional<HeldChange<Entity>> edit_enrichment(ControlState& world, const std::string& id, F&& edit) {
  return change_held_entity(world, id, [&](Entity& e) {
    if (!e.enrichment) return false;
    edit(*e.enrichment);
    return true;
  });
}

}  // namespace

asio::awaitable<std::variant<AgentRunResult, std::string>> run_agent(const AgentRunEnvironment& env,
                                                                     std::string task_id) {
  ControlState& world = *env.world;
  const config::AppConfig& config = *env.config;
  const WorldServices& services = services_or_none(env.services);
  const Clock& clock = env.clock ? *env.clock : *system_clock();

  // 1-4: copies of what the run works on, each list read under its own lock.
  auto task = find_copy(world.tasks, [&](const Task& t) { return t.id == task_id; });
  if (!task) co_return fmt::format("task not found: {}", task_id);
  if (!task->assigned_agent_id) co_return fmt::format("task {} has no assigned agent", task_id);
  const std::string agent_id = *task->assigned_agent_id;
  auto agent = find_copy(world.agents, [&](const Agent& a) { return a.id == agent_id; });
  if (!agent) co_return fmt::format("agent not found: {}", agent_id);
  auto group = find_copy(world.agent_groups, [&](const AgentGroup& g) { return g.id == agent->groupId; });
  std::optional<Entity> entity;
  if (task->entity_id)
    entity = find_copy(world.entities, [&](const Entity& e) { return e.id == *task->entity_id; });

  // 5: the execution context.
  auto resolved = build_execution_context(*task, *agent, entity);
  if (auto* refusal = std::get_if<std::string>(&resolved)) {
    ActionEvent e;
    e.id = new_uuid();
    e.timestamp = format_rfc3339(clock.now());
    e.scopeType = task->entity_id ? ScopeType::Entity : ScopeType::Principal;
    e.scopeId = task->entity_id ? *task->entity_id : "task:" + task->id;
    e.entityId = task->entity_id;
    e.taskId = task->id;
    e.agentId = agent->id;
    e.capability = CapabilityId::MessageInternal;
    e.executionLevel = ExecutionLevel::Coordinate;
    e.target = "run_agent.execution_context";
    e.outcome = ActionOutcome::Denied;
    e.reason = *refusal;
    co_await append_action_event(world, services, std::move(e), clock);
    co_return AgentRunResult{*refusal, TaskOutcome::BlockedByPolicy};
  }
  const ExecutionContext ctx = std::get<ExecutionContext>(std::move(resolved));
  run_log()->info(
      "run_agent: execution context resolved task_id={} scope_type={} scope_id={} effective_workspace={}",
      task->id, json::to_wire(ctx.scope.scope_type), ctx.scope.scope_id,
      ctx.effective_workspace.value_or(""));
  {
    ActionEvent e = run_event(clock, ctx, *task, *agent);
    e.executionLevel = ExecutionLevel::Coordinate;
    e.target = ctx.effective_workspace;
    e.outcome = ActionOutcome::Allowed;
    e.reason = ctx.scope.resolution_reason;
    co_await append_action_event(world, services, std::move(e), clock);
  }

  // 6-7: the kind of run and whether it may use tools.
  const bool interpretation = task->task_kind == kInterpretationKind;
  const bool enrichment = task->task_kind == kEnrichmentTaskKind;
  AutomationMode automation = AutomationMode::AutoRun;
  if (entity && entity->entity_runtime) automation = entity->entity_runtime->automation_mode;
  const bool tools_allowed = !interpretation && automation != AutomationMode::Manual;
  run_log()->debug("run_agent: planner decision task_id={} planner=automation {} tools {}", task->id,
                   json::to_wire(automation), tools_allowed ? "allowed" : "not allowed");

  // 8: what the entity's memory holds.
  std::optional<std::string> short_memory, long_memory;
  if (task->entity_id && env.memory) {
    short_memory = co_await recall(*env.memory, fmt::format("entity_mem:{}:short", *task->entity_id));
    long_memory = co_await recall(*env.memory, fmt::format("entity_mem:{}:long", *task->entity_id));
  }

  // 9: an enrichment shows it is under way.
  if (enrichment && task->entity_id) {
    if (auto held = edit_enrichment(world, *task->entity_id,
                                    [](EntityEnrichment& en) { en.status = enrichment_status::kRunning; }))
      co_await keep_held_entity(world, services, *held);
  }

  // 10: the model routes.
  auto planned = build_llm_attempts(config, task->task_kind, ctx, read_route_inputs(world, task->task_kind));
  if (auto* error = std::get_if<std::string>(&planned)) co_return *error;
  const LlmAttemptPlan plan = std::get<LlmAttemptPlan>(std::move(planned));

  // 11: the base conversation.
  std::string system, user;
  if (enrichment) {
    system = build_enrichment_system_prompt();
    user = build_enrichment_user_prompt(entity);
  } else if (interpretation) {
    system = interpreter::build_interpretation_system_prompt();
    user = interpreter::build_interpretation_user_prompt(*task, entity);
  } else {
    system = build_system_prompt(*agent, group);
    user = build_user_prompt(*task, group, entity);
  }
  system = augment_system_with_entity_memory(std::move(system), task->entity_id.has_value(), short_memory,
                                             long_memory);
  system = augment_system_with_entity_narrative(std::move(system), entity);
  const std::vector<llm::ChatMessage> base = {
      {llm::ChatRole::System, std::move(system), std::nullopt, std::nullopt},
      {llm::ChatRole::User, std::move(user), std::nullopt, std::nullopt}};

  // 12: the tools of the scope, offered to every request of every attempt. The local ones (files,
  // shell, http) act from this machine as the gateway's user: a task of a workspace the host rule
  // does not admit gets a scope without a workspace folder, and so none of them.
  ExecutionContext tool_scope = ctx;
  // The folder the person chose for the entity is where its work happens, for a director's run as
  // for a coding agent's: not a folder named from the entity's other settings that nothing made.
  if (entity) {
    const WorkspaceStatus decided = workspace_status(*entity);
    if (!decided.needs_decision && decided.exists && decided.path)
      tool_scope.effective_workspace = *decided.path;
  }
  const std::string workspace = entity ? entity_workspace(*entity) : std::string(config::kOperatorWorkspace);
  if (!config::may_use_host(config.host, workspace)) {
    run_log()->info(
        "run_agent: no local tools: the task's workspace may not run programs on this machine task_id={} "
        "workspace={}",
        task->id, workspace);
    tool_scope.effective_workspace.reset();
  } else if (auto refused = local_tools_refusal(policy::HostGate(config.host), workspace, tool_scope)) {
    run_log()->info("run_agent: no local tools: {} task_id={} workspace={}", *refused, task->id, workspace);
    tool_scope.effective_workspace.reset();
  }
  std::unique_ptr<tools::ToolRegistry> registry =
      env.tool_registry ? env.tool_registry(tool_scope)
                        : build_scoped_tool_registry(tool_scope, env.tool_services);
  if (!registry) registry = std::make_unique<tools::ToolRegistry>();
  const auto definitions = tool_definitions(*registry);

  const std::string director = task->assigned_director_id.value_or("—");
  const size_t turn_cap = std::max<size_t>(1, config.agent_max_tool_turns);
  std::optional<std::string> final_text;
  std::optional<std::string> last_error;
  // Some lane failed only for a while (down, overloaded, out of reach): the task is worth another try.
  bool transient_failure = false;

  // 13: the attempts, in order, until one answers.
  for (const LlmAttempt& attempt : plan.attempts) {
    std::optional<std::string_view> entity_view;
    if (task->entity_id) entity_view = *task->entity_id;
    const std::string key =
        env.resolve_key ? env.resolve_key(attempt.api_key_env, entity_view) : std::string();
    std::shared_ptr<llm::LlmProvider> provider =
        build_llm_client(config, attempt.base_url, key, attempt.api_key_env, *env.adapters);
    const std::string display = attempt.tier
                                    ? fmt::format("{} · {} · {}", plan.llm_mode, *attempt.tier, attempt.model)
                                    : fmt::format("{} · {}", plan.llm_mode, attempt.model);
    world.current_model_display.write([&](std::string& d) { d = display; });
    if (!provider) {
      // A factory that cannot make the chosen adapter fails this attempt, not the process.
      last_error = fmt::format("{} [{}] no model client for {}", attempt.tier.value_or("default"),
                               attempt.model, attempt.base_url);
      continue;
    }

    std::vector<llm::ChatMessage> conversation = base;
    llm::CompletionRequest request;
    request.model = attempt.model;
    request.temperature = attempt_temperature(attempt);
    request.max_tokens = attempt_max_tokens(attempt);
    request.stream = false;
    if (tools_allowed && definitions && attempt.api_key_env != "DASHSCOPE_API_KEY")
      request.tools = definitions;

    std::optional<std::string> attempt_error;
    // Judged on the error as the call gave it, whose kind the text alone does not carry.
    bool attempt_transient = false;
    for (size_t turn = 0;; ++turn) {
      if (turn == turn_cap) {
        attempt_error = fmt::format("{} ({} model calls)", kToolLoopCapReached, turn_cap);
        run_log()->warn("run_agent: {} task_id={}", *attempt_error, task->id);
        break;
      }
      run_log()->info(
          "run_agent: calling LLM task_id={} task_kind={} director_id={} agent={} model={} tier={}", task->id,
          task->task_kind.value_or(""), director, agent->name, attempt.model, attempt.tier.value_or(""));
      // The call owns its request (it may outlive a time-out), so the conversation is copied once.
      llm::CompletionRequest turn_request{request.model,      conversation,        request.tools,
                                          request.max_tokens, request.temperature, false};
      auto answer = co_await complete_within(provider, std::move(turn_request), env.model_call_timeout);
      ActionEvent e = run_event(clock, ctx, *task, *agent);
      e.executionLevel = ExecutionLevel::Draft;
      e.target = "llm.complete";
      if (!answer) {
        std::string t =
            fmt::format("LLM call exceeded {}s timeout — provider may be down or model overloaded.",
                        std::chrono::duration_cast<std::chrono::seconds>(env.model_call_timeout).count());
        e.outcome = ActionOutcome::Failed;
        e.reason = t;
        co_await append_action_event(world, services, std::move(e), clock);
        run_log()->error("run_agent: {} task_id={}", t, task->id);
        attempt_transient = true;
        attempt_error = std::move(t);
        break;
      }
      if (!*answer) {
        std::string t = answer->error().joined();
        e.outcome = ActionOutcome::Failed;
        e.reason = t;
        co_await append_action_event(world, services, std::move(e), clock);
        run_log()->error("run_agent: LLM call failed task_id={} error={}", task->id, t);
        if (enrichment && is_enrichment_immediate_terminal_llm_error(t)) {
          if (task->entity_id) {
            if (auto held = edit_enrichment(world, *task->entity_id, [&](EntityEnrichment& en) {
                  en.status = enrichment_status::kProviderInvalid;
                  en.error = fmt::format(
                      "The LLM provider rejected this request (check API key, base URL, and model in "
                      "Settings). "
                      "{}",
                      t);
                }))
              co_await keep_held_entity(world, services, *held);
          }
          co_return AgentRunResult{fmt::format("Enrichment failed: {}", t), TaskOutcome::Failed};
        }
        attempt_transient = is_transient_model_error(answer->error());
        attempt_error = std::move(t);
        break;
      }
      e.outcome = ActionOutcome::Allowed;
      e.reason = "llm completion succeeded";
      co_await append_action_event(world, services, std::move(e), clock);
      llm::CompletionResponse& response = **answer;
      if (response.tool_calls.empty()) {
        final_text = response.content ? std::move(*response.content) : std::string("[No content returned]");
        break;
      }
      conversation.push_back(
          {llm::ChatRole::Assistant, response.content.value_or(""), response.tool_calls, std::nullopt});
      for (const ToolCall& call : response.tool_calls) {
        // The tools act in the folders the host gate admitted above, not the ones the context named.
        ToolCallOutcome done =
            co_await execute_tool_call(world, services, call, *registry, tool_scope, *task, *agent, clock);
        if (done.outcome == ActionOutcome::ApprovalRequired) {
          // 14: a person must allow the call before the task can go on.
          std::string a = fmt::format("Tool call '{}' requires human approval before task can continue. {}",
                                      call.name, done.output);
          auto flagged = change_held_task(world, task->id, [&](Task& t) {
            // A cancellation the user made meanwhile stands.
            if (t.status == TaskStatus::Cancelled) return false;
            t.requires_human_approval = true;
            t.result = a;
            return true;
          });
          if (!flagged && find_copy(world.tasks, [&](const Task& t) {
                return t.id == task->id && t.status == TaskStatus::Cancelled;
              })) {
            co_return AgentRunResult{std::string(kCancelledDuringRun), TaskOutcome::Completed};
          }
          // The run has stopped on the call whatever the row answers (keep_held_task).
          if (flagged) co_await keep_held_task(world, services, *flagged);
          co_return AgentRunResult{std::move(a), TaskOutcome::NeedsHumanApproval};
        }
        conversation.push_back(
            {llm::ChatRole::Tool, std::move(done.output), std::nullopt, std::move(done.call_id)});
      }
    }
    if (final_text) break;
    if (attempt_error && attempt_transient) transient_failure = true;
    last_error = fmt::format("{} [{}] {}", attempt.tier.value_or("default"), attempt.model,
                             attempt_error.value_or(""));
  }

  // 15: nothing answered.
  if (!final_text) {
    std::string error = last_error.value_or("All LLM attempts failed without a recorded error");
    if (transient_failure) co_return AgentRunResult{std::move(error), TaskOutcome::RetryableFailure};
    co_return error;
  }

  // 16: a task the user cancelled meanwhile keeps its cancellation.
  run_log()->debug("run_agent: got response task_id={} len={}", task->id, final_text->size());
  auto cancelled = [&] {
    return find_copy(world.tasks,
                     [&](const Task& t) { return t.id == task->id && t.status == TaskStatus::Cancelled; })
        .has_value();
  };
  if (cancelled()) co_return AgentRunResult{std::string(kCancelledDuringRun), TaskOutcome::Completed};

  // 17: settle the result by kind, then write it.
  std::string result_text;
  TaskOutcome outcome = TaskOutcome::Completed;
  OperatorFeedKind feed_kind = OperatorFeedKind::TaskCompleted;
  std::optional<std::string> feed_detail;
  std::optional<Json> verification_value;
  std::string completion_log;
  const std::string& first_model = plan.attempts.front().model;
  if (interpretation) {
    auto brief = interpreter::parse_prompt_interpretation_brief(*final_text);
    bool parsed_ok = false;
    if (brief) {
      result_text = json::to_json_pretty(*brief);
      parsed_ok = true;
    } else {
      result_text = fmt::format("Interpretation failed: {}", brief.error().joined());
    }
    outcome = parsed_ok ? TaskOutcome::Completed : TaskOutcome::NeedsReview;
    completion_log = fmt::format(
        "run_agent: interpretation task completed task_id={} task_kind={} model={} director_id={} "
        "parsed_ok={}",
        task->id, task->task_kind.value_or(""), first_model, director, parsed_ok);
  } else if (enrichment) {
    auto draft = parse_enrichment_draft(*final_text);
    bool ready = false;
    if (draft) {
      ready = true;
      result_text = *final_text;
      if (task->entity_id) {
        if (auto held = edit_enrichment(world, *task->entity_id, [&](EntityEnrichment& en) {
              en.status = enrichment_status::kReady;
              en.draft = *draft;
              en.model = first_model;
              en.generated_at = format_rfc3339(clock.now());
              en.generated_by = task->assigned_agent_id;
              en.error.reset();
            }))
          co_await keep_held_entity(world, services, *held);
      }
    } else {
      const std::string err = draft.error().joined();
      if (task->entity_id) {
        if (auto held = edit_enrichment(world, *task->entity_id, [&](EntityEnrichment& en) {
              en.status = enrichment_status::kFailed;
              en.error = err;
            }))
          co_await keep_held_entity(world, services, *held);
      }
      result_text = fmt::format("Enrichment failed: {}", err);
    }
    outcome = ready ? TaskOutcome::Completed : TaskOutcome::NeedsReview;
    completion_log = fmt::format(
        "run_agent: enrichment task completed task_id={} task_kind={} model={} director_id={} ready={}",
        task->id, task->task_kind.value_or(""), first_model, director, ready);
  } else {
    verification::VerificationVerdict verdict;
    if (verification::enabled()) verdict = verification::verify_task_output(*final_text);
    result_text = verdict.annotate_result(*final_text);
    outcome = verdict.needs_review ? TaskOutcome::NeedsReview : TaskOutcome::Completed;
    verification_value = verdict.to_metadata_value();
    if (verdict.needs_review) {
      feed_kind = OperatorFeedKind::VerificationNeedsReview;
      feed_detail = verdict.reason;
    }
    completion_log =
        fmt::format("run_agent: task completed task_id={} needs_review={}", task->id, verdict.needs_review);
  }

  // The cancellation check and the write share one lock, so a cancel that lands after step 16 is
  // never overwritten by the result.
  bool was_cancelled = false;
  auto written = change_held_task(world, task->id, [&](Task& t) {
    if (t.status == TaskStatus::Cancelled) {
      was_cancelled = true;
      return false;
    }
    set_task_status(t, TaskStatus::Completed, clock);
    t.progress = 100;
    t.result = result_text;
    t.outcome = outcome;
    if (verification_value) {
      if (!t.metadata || !t.metadata->is_object()) t.metadata = Json::object();
      json::set_member(*t.metadata, "verification", *verification_value);
    }
    run_log()->info("{}", completion_log);
    return true;
  });
  if (was_cancelled) co_return AgentRunResult{std::string(kCancelledDuringRun), TaskOutcome::Completed};
  if (written) {
    // The run's result stands whatever its row answers: the work is done (keep_held_task).
    co_await keep_held_task(world, services, *written);
    co_await push_operator_feed(world, services, feed_kind, written->now, feed_detail, clock);
  }
  co_return AgentRunResult{std::nullopt, outcome};
}

}  // namespace qv::gateway
