#include "gateway/src/runtime/agent_runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/agent.hpp"
#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "gateway/tests/state/state_world_support.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;
using qv::test::ScriptedProvider;

constexpr std::string_view kRouterTarget = "quorvessan_world::router";

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- text helpers ----

TEST(AgentRuntimeText, TruncateCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const std::string e_acute = "\u00e9";
  const std::string grin = "\U0001F600";
  const Case cases[] = {
      {"", 80, ""},
      {repeat("a", 79), 80, repeat("a", 79)},
      // a text of exactly the limit gives way to the ellipsis too
      {repeat("a", 80), 80, repeat("a", 79) + "\u2026"},
      {repeat("a", 81), 80, repeat("a", 79) + "\u2026"},
      {repeat(e_acute, 79), 80, repeat(e_acute, 79)},
      {repeat(e_acute, 100), 80, repeat(e_acute, 79) + "\u2026"},
      {repeat(grin, 2), 3, repeat(grin, 2)},
      {repeat(grin, 3), 3, repeat(grin, 2) + "\u2026"},
      {"a", 1, "\u2026"},
      {"", 1, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars_with_ellipsis(c.text, c.max), c.expected) << c.text << " max " << c.max;
  }
}

TEST(AgentRuntimeText, FeedTitleTrimsThenCuts) {
  struct Case {
    std::string prompt;
    std::string expected;
  };
  const Case cases[] = {
      {" \n\tSend the weekly report\r\n ", "Scheduled: Send the weekly report"},
      // Unicode white space (ideographic space, no-break space, line separator) goes too
      {"\u3000report\u00a0\u2028", "Scheduled: report"},
      {"inner  spaces\nkept", "Scheduled: inner  spaces\nkept"},
      {"", "Scheduled: "},
      {" \n ", "Scheduled: "},
      {repeat("p", 79), "Scheduled: " + repeat("p", 79)},
      {repeat("p", 80), "Scheduled: " + repeat("p", 79) + "\u2026"},
      // the surrounding blanks do not count against the 80 characters
      {"   " + repeat("p", 79) + "\n", "Scheduled: " + repeat("p", 79)},
      {repeat("\u00e9", 100), "Scheduled: " + repeat("\u00e9", 79) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduled_feed_title(c.prompt), c.expected) << c.prompt;
}

TEST(AgentRuntimeText, ScheduleTimeoutAcceptsOnlyPositiveWholeSeconds) {
  struct Case {
    std::string_view text;
    std::optional<long long> secs;
  };
  const Case cases[] = {
      {"600", 600},
      {"1", 1},
      {"007", 7},
      {"4294967295", 4294967295LL},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_schedule_timeout(c.text);
    ASSERT_EQ(got.has_value(), c.secs.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->count(), *c.secs) << c.text;
    }
  }
}

// ---- scope and message ----

ScheduledDispatchParams params(std::optional<std::string> entity_id = std::nullopt,
                               std::optional<std::string> connection_id = std::nullopt,
                               std::string agent_id = "main") {
  return ScheduledDispatchParams{std::move(agent_id),  "  Summarise the inbox\n", "schedule-t1",
                                 std::move(entity_id), std::move(connection_id),  "default"};
}

TEST(AgentRuntimeScope, EntityOrPrincipal) {
  struct Case {
    std::optional<std::string> entity_id;
    std::optional<std::string> connection_id;
    std::string expected;  // compact JSON, key order included
  };
  const Case cases[] = {
      {"e1", std::nullopt, R"({"scope_type":"entity","scope_id":"e1","connection_id":null})"},
      {"e1", "c1", R"({"scope_type":"entity","scope_id":"e1","connection_id":"c1"})"},
      // a connection without its entity is not passed on
      {std::nullopt, "c1", R"({"scope_type":"principal","scope_id":"schedule:schedule-t1"})"},
      {std::nullopt, std::nullopt, R"({"scope_type":"principal","scope_id":"schedule:schedule-t1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_scope(params(c.entity_id, c.connection_id)).dump(), c.expected);
  }
}

TEST(AgentRuntimeScope, MessageFromTheScheduler) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp now = *parse_rfc3339("2026-03-01T12:00:00+00:00");
  ManualClock clock(now);
  const auto p = params("e1");
  const Message m = scheduled_message(p, clock);
  EXPECT_EQ(m.conversation_key, "schedule-t1");
  EXPECT_EQ(m.sender.id, "scheduler");
  EXPECT_EQ(m.sender.display_name, "Scheduler");
  EXPECT_EQ(m.content, "  Summarise the inbox\n");  // the prompt unchanged
  EXPECT_EQ(
      m.metadata.dump(),
      R"({"source":"scheduler","agent_id":"main","scope":{"scope_type":"entity","scope_id":"e1","connection_id":null}})");
  EXPECT_TRUE(is_uuid(m.id)) << m.id;
  EXPECT_EQ(m.timestamp, now);
  EXPECT_NE(scheduled_message(p, clock).id, m.id);
}

// ---- router and runtime from the configuration ----

TEST(AgentRuntimeRouter, RulesFollowTheEntries) {
  world_test::LogCapture log(kRouterTarget);
  const std::vector<config::RoutingRuleEntry> entries = {
      {.channel = "WEB", .peer = std::nullopt, .agent_id = "a"},
      {.channel = "slack", .peer = "bob", .agent_id = "b"},
      {.channel = std::nullopt, .peer = "carol", .agent_id = "a"},
      {.channel = " web", .peer = std::nullopt, .agent_id = "ghost"},  // not trimmed: no channel
      {.channel = "Web", .peer = std::nullopt, .agent_id = "a"},       // repeated rules stay
  };
  const auto router = build_agent_router(entries, "main");
  const std::vector<agents::RoutingRule> expected = {
      {"a", std::nullopt, ChannelKind::Web}, {"b", "bob", std::nullopt},
      {"a", "carol", std::nullopt},          {"ghost", std::nullopt, std::nullopt},
      {"a", std::nullopt, ChannelKind::Web},
  };
  EXPECT_EQ(router.rules(), expected);
  EXPECT_EQ(router.default_agent_id(), "main");
  EXPECT_TRUE(log.lines().empty());  // dropped channels are silent
}

using qv::test::ScopedEnv;

TEST(AgentRuntimeRouter, RuntimeFromConfig) {
  config::AppConfig config;
  config.agent_list = {config::AgentListEntry{.id = "first"}, config::AgentListEntry{.id = "second"}};
  config.agent_routing = {{.channel = "web", .peer = std::nullopt, .agent_id = "second"},
                          {.channel = std::nullopt, .peer = "p", .agent_id = "first"}};
  struct Case {
    std::optional<std::string> env;
    long long expected_secs;
    bool warns;
  };
  const Case cases[] = {{std::nullopt, 600, false}, {"42", 42, false}, {"0", 600, true}, {"ten", 600, true}};
  for (const auto& c : cases) {
    ScopedEnv env(kScheduleTimeoutEnv, c.env);
    world_test::LogCapture log(kRouterTarget);
    const auto runtime = build_agent_runtime(config, {}, nullptr, nullptr);
    EXPECT_EQ(runtime.schedule_timeout(), std::chrono::seconds(c.expected_secs)) << c.env.value_or("(unset)");
    EXPECT_EQ(log.find(kScheduleTimeoutEnv) >= 0, c.warns) << c.env.value_or("(unset)");
    EXPECT_EQ(runtime.router().default_agent_id(), "first");
    const std::vector<agents::RoutingRule> expected = {{"second", std::nullopt, ChannelKind::Web},
                                                       {"first", "p", std::nullopt}};
    EXPECT_EQ(runtime.router().rules(), expected);
    EXPECT_TRUE(runtime.agents().empty());
  }

  config::AppConfig bare;
  EXPECT_EQ(default_agent_id(bare), "default");
  EXPECT_TRUE(build_agent_runtime(bare, {}, nullptr, nullptr).router().rules().empty());
}

// ---- dispatch through a real agent ----

// A model that does not answer on its own: each call waits until `release()`, or a minute so that a
// broken stop request fails the test instead of hanging it. When it honours cancellation, a stop
// request ends the wait and is recorded.
class StalledProvider final : public llm::LlmProvider {
 public:
  explicit StalledProvider(bool honours_cancellation) : honours_cancellation_(honours_cancellation) {}

  asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
    timer_ = &timer;
    ++calls_;
    boost::system::error_code ec;
    if (honours_cancellation_) {
      std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // An empty slot: the coroutine's stop request cannot reach this wait.
      auto token =
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
      std::tie(ec) = co_await timer.async_wait(token);
    }
    timer_ = nullptr;
    finished_ = true;
    if (ec && !released_) {
      cancelled_ = true;
      co_return fail("stalled call cancelled");
    }
    co_return ScriptedProvider::text("late reply");
  }
  std::string provider_name() const override { return "stalled"; }

  // Ends a pending call; call on the thread that runs the test's io_context.
  void release() {
    released_ = true;
    if (timer_) timer_->cancel();
  }
  int calls() const { return calls_; }
  bool finished() const { return finished_; }
  bool cancelled() const { return cancelled_; }

 private:
  bool honours_cancellation_;
  asio::steady_timer* timer_ = nullptr;
  int calls_ = 0;
  bool finished_ = false;
  bool released_ = false;
  bool cancelled_ = false;
};

// Remembers the messages the agent handed to the policy, leaving the arguments as they are.
class RecordingPolicy final : public agents::ToolPolicyProvider {
 public:
  Json enrich_tool_arguments(const Message& message, std::string_view, const Json& arguments,
                             std::string_view) const override {
    std::lock_guard lock(mutex_);
    seen_.push_back(message.metadata);
    return arguments;
  }
  std::vector<Json> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Json> seen_;
};

class EchoTool final : public tools::Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echoes its arguments."; }
  Json parameters_schema() const override { return Json{{"type", "object"}}; }
  asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    co_return tools::ToolResult{.tool_call_id = "", .output = arguments.dump(), .is_error = false};
  }
};

asio::awaitable<bool> done(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

class AgentRuntimeDispatch : public mirror_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    auto store = run_coro(memory::SqlMemoryStore::open(*db));
    ASSERT_TRUE(store) << store.error().joined();
    memory_ = *store;
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  }

  std::shared_ptr<agents::Agent> agent(std::shared_ptr<llm::LlmProvider> provider) {
    auto a = std::make_shared<agents::Agent>();
    a->id = "main";
    a->model = "scripted-model";
    a->workspace = (home_ / "workspace").string();
    a->memory = memory_;
    a->provider = std::move(provider);
    a->tools = std::make_shared<tools::ToolRegistry>();
    return a;
  }

  AgentRuntime runtime(std::shared_ptr<agents::Agent> a, std::shared_ptr<ControlState> world,
                       std::chrono::milliseconds timeout = kDefaultScheduleTimeout) {
    RuntimeAgents agents;
    if (a) agents.emplace(a->id, std::move(a));
    return AgentRuntime(agents::AgentRouter("main"), std::move(agents), std::move(world), nullptr, timeout);
  }

  void dispatch(const AgentRuntime& rt, ScheduledDispatchParams p) {
    run_coro(done(rt.dispatch_scheduled_task(std::move(p))));
  }

  std::vector<OperatorFeedEvent> feed() { return world_->operator_feed.unlocked(); }

  std::vector<std::pair<std::string, std::string>> saved(const std::string& session) {
    auto r = run_coro(memory_->get_session_messages(session, 50));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : std::vector<std::pair<std::string, std::string>>{};
  }

  BlockingPools pools_;
  std::shared_ptr<memory::MemoryStore> memory_;
  std::shared_ptr<ControlState> world_;
};

TEST_F(AgentRuntimeDispatch, UnknownAgentIsOnlyLogged) {
  struct Case {
    std::string name;
    bool with_agent;
    std::string agent_id;
  };
  const Case cases[] = {{"empty map", false, "main"}, {"letter case differs", true, "Main"}};
  for (const auto& c : cases) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(ScriptedProvider::text("never asked"));
    world_test::LogCapture log(kRouterTarget);
    dispatch(runtime(c.with_agent ? agent(provider) : nullptr, world_),
             params(std::nullopt, std::nullopt, c.agent_id));
    EXPECT_TRUE(feed().empty()) << c.name;
    EXPECT_TRUE(provider->requests().empty()) << c.name;
    const int line = log.find("scheduler: no such agent");
    ASSERT_GE(line, 0) << c.name;
    EXPECT_NE(log.lines()[line].find("agent_id=" + c.agent_id), std::string::npos) << log.lines()[line];
    EXPECT_NE(log.lines()[line].find("session_id=schedule-t1"), std::string::npos) << log.lines()[line];
  }
}

TEST_F(AgentRuntimeDispatch, ReplyBecomesTheFeedDetail) {
  struct Case {
    std::string reply;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"Inbox summarised.", "Inbox summarised."},
      {"\n  Inbox summarised.\u3000\n", "Inbox summarised."},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {repeat("r", 399), repeat("r", 399)},
      {repeat("r", 400), repeat("r", 399) + "\u2026"},
      {"  " + repeat("\u00e9", 450), repeat("\u00e9", 399) + "\u2026"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(ScriptedProvider::text(c.reply));
    const std::string session = "schedule-t" + std::to_string(i);
    auto p = params("e1", "c1");
    p.session_id = session;

    world_test::LogCapture log(kRouterTarget);
    // Through the scheduler's side of the handle, as the cron tick will call it.
    RuntimeScheduleDispatcher dispatcher(runtime(agent(provider), world_));
    ScheduleDispatcher& as_scheduler_sees_it = dispatcher;
    run_coro(done(as_scheduler_sees_it.dispatch(p)));

    const auto events = feed();
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(events[0].kind, OperatorFeedKind::ScheduledTaskFired);
    EXPECT_EQ(events[0].title, "Scheduled: Summarise the inbox");
    EXPECT_EQ(events[0].detail, c.detail) << i;
    EXPECT_EQ(events[0].entityId, "e1");
    EXPECT_EQ(events[0].connectionId, "c1");

    // The prompt went to the model unchanged, in the task's session.
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messages.back().content, "  Summarise the inbox\n");
    const std::vector<std::pair<std::string, std::string>> expected_saved = {
        {"user", "  Summarise the inbox\n"}, {"assistant", c.reply}};
    EXPECT_EQ(saved(session), expected_saved);

    // Info carries the outcome, never the reply itself.
    const int line = log.find("scheduler task completed");
    ASSERT_GE(line, 0) << i;
    EXPECT_NE(log.lines()[line].find("session_id=" + session), std::string::npos);
    if (c.reply.size() > 3) {
      for (const auto& l : log.lines()) EXPECT_EQ(l.find(c.reply), std::string::npos) << l;
    }
  }
}

TEST_F(AgentRuntimeDispatch, TasksOfWorkspacesTheHostRuleRefusesAreNotRun) {
  struct Case {
    const char* name;
    std::string workspace;
    std::vector<std::string> allowed;
    bool runs;
  };
  const Case cases[] = {
      {"the operator's", "default", {}, true},
      {"another workspace", "acme", {}, false},
      {"a workspace named in [host]", "acme", {"acme"}, true},
      {"another than the named one", "acme", {"acme2"}, false},
  };
  for (const auto& c : cases) {
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(ScriptedProvider::text("Inbox summarised."));
    auto p = params();
    p.workspace_id = c.workspace;
    RuntimeScheduleDispatcher dispatcher(runtime(agent(provider), world_), config::HostSettings{c.allowed});
    run_coro(done(dispatcher.dispatch(p)));
    EXPECT_EQ(provider->requests().size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(feed().size(), c.runs ? 1u : 0u) << c.name;
  }
}

TEST_F(AgentRuntimeDispatch, ConversationContinuesAcrossRuns) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedProvider::text("first answer"));
  provider->push(ScriptedProvider::text("second answer"));
  const auto rt = runtime(agent(provider), world_);
  dispatch(rt, params());
  dispatch(rt, params());
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second run replays the first run's prompt and reply before its own prompt.
  const auto& second = requests[1].messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].content, "  Summarise the inbox\n");
  EXPECT_EQ(second[1].content, "first answer");
  EXPECT_EQ(feed().size(), 2u);
}

TEST_F(AgentRuntimeDispatch, ScopeReachesTheToolPolicy) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedProvider::calls({ToolCall{"call-1", "echo", Json{{"x", 1}}}}));
  provider->push(ScriptedProvider::text("done"));
  auto a = agent(provider);
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_unique<EchoTool>());
  a->tools = registry;
  auto policy = std::make_shared<RecordingPolicy>();
  a->tool_policy = policy;

  dispatch(runtime(a, world_), params(std::nullopt, "c9"));
  const auto seen = policy->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0].dump(),
      R"({"source":"scheduler","agent_id":"main","scope":{"scope_type":"principal","scope_id":"schedule:schedule-t1"}})");
  ASSERT_EQ(feed().size(), 1u);
  EXPECT_EQ(feed()[0].detail, "done");
}

TEST_F(AgentRuntimeDispatch, FailureIsPostedWhole) {
  const std::string long_message = "model unavailable: " + repeat("x", 600);
  for (const std::string& message : {std::string("model unavailable"), long_message}) {
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push_error(message);
    world_test::LogCapture log(kRouterTarget);
    dispatch(runtime(agent(provider), world_), params(std::nullopt, "c1"));
    const auto events = feed();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Failed: " + message);  // neither trimmed nor cut
    EXPECT_EQ(events[0].entityId, std::nullopt);
    EXPECT_EQ(events[0].connectionId, "c1");
    EXPECT_GE(log.find("scheduler task failed"), 0);
    EXPECT_TRUE(saved("schedule-t1").empty());  // a failed first call leaves no trace
  }
}

TEST_F(AgentRuntimeDispatch, WithoutAWorldOnlyTheLogHears) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedProvider::text("quiet"));
  world_test::LogCapture log(kRouterTarget);
  dispatch(runtime(agent(provider), nullptr), params());
  EXPECT_GE(log.find("scheduler task completed"), 0);
  EXPECT_TRUE(feed().empty());
}

// Long enough that the run reaches the stalled provider before the deadline even on a loaded machine;
// the provider never answers on its own, so the deadline always ends the run.
constexpr std::chrono::milliseconds kStallDeadline{1000};

TEST_F(AgentRuntimeDispatch, DeadlineStopsTheRun) {
  auto provider = std::make_shared<StalledProvider>(true);
  world_test::LogCapture log(kRouterTarget);
  dispatch(runtime(agent(provider), world_, kStallDeadline), params("e1"));
  const auto events = feed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Failed: timed out");
  EXPECT_EQ(events[0].title, "Scheduled: Summarise the inbox");
  EXPECT_EQ(events[0].entityId, "e1");
  EXPECT_GE(log.find("scheduler task timed out"), 0);
  // The abandoned call was told to stop rather than left to run out its minute.
  EXPECT_EQ(provider->calls(), 1);
  EXPECT_TRUE(provider->cancelled());
}

TEST_F(AgentRuntimeDispatch, DeadlineDoesNotWaitForARunThatIgnoresStopping) {
  auto provider = std::make_shared<StalledProvider>(false);
  const auto rt = runtime(agent(provider), world_, kStallDeadline);
  bool running_when_dispatch_returned = false;
  auto scenario = [&]() -> asio::awaitable<bool> {
    co_await rt.dispatch_scheduled_task(params());
    running_when_dispatch_returned = provider->calls() == 1 && !provider->finished();
    provider->release();
    co_return true;
  };
  run_coro(scenario());
  EXPECT_TRUE(running_when_dispatch_returned);
  EXPECT_TRUE(provider->finished());
  // The late reply of the abandoned run posts nothing more.
  const auto events = feed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Failed: timed out");
}

}  // namespace
}  // namespace qv::gateway
