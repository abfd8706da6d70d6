/*
 * Builds the world in which the run tests execute a task, and supplies the fakes around it.
 * `SetUp` opens a database, fills the in-memory lists with one group, one agent and one task, and
 * wires everything into `env_`, which `run` passes to `run_agent`. A model call goes from the
 * configured base URL through `FakeAdapters` to the provider registered for that URL, usually a
 * script the test has filled beforehand. Tests change the task or the environment before calling
 * `run`, then compare the in-memory world with the database rows.
 */
#include "gateway/tests/agent/run_agent_support.hpp"

namespace qv::gateway::run_agent_test {

// The factory must hand out a `unique_ptr`, while the test keeps its own hold on the provider to
// script it and read its requests. This thin wrapper is what the run owns; the provider inside
// stays shared.
ForwardingProvider::ForwardingProvider(std::shared_ptr<llm::LlmProvider> inner) : inner_(std::move(inner)) {}
asio::awaitable<Result<llm::CompletionResponse>> ForwardingProvider::complete(llm::CompletionRequest req) {
  co_return co_await inner_->complete(std::move(req));
}
std::string ForwardingProvider::provider_name() const {
  return "forwarding";
}

// No program is ever found, and the two adapters made without a URL are null, so a run here can
// only reach a model through a base URL.
bool FakeAdapters::program_on_path(std::string_view) const {
  return false;
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::ollama(std::string url) const {
  return make(url);
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::google(std::string, std::string url) const {
  return make(url);
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::anthropic(std::string, std::string url) const {
  return make(url);
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::openai(std::string, std::string url) const {
  return make(url);
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::claude_code() const {
  return nullptr;
}
std::unique_ptr<llm::LlmProvider> FakeAdapters::codex() const {
  return nullptr;
}
// The map is read whenever an adapter is made, so a test can swap the provider behind a URL
// between runs. An unknown URL fails the test without stopping it, and an empty script is returned
// so that the caller still gets a usable object.
std::unique_ptr<llm::LlmProvider> FakeAdapters::make(const std::string& url) const {
  auto it = by_url.find(url);
  EXPECT_NE(it, by_url.end()) << "no provider for " << url;
  return std::make_unique<ForwardingProvider>(it == by_url.end() ? std::make_shared<ScriptedProvider>()
                                                                 : it->second);
}

HookedProvider::HookedProvider(std::shared_ptr<ScriptedProvider> script, std::function<void()> before)
    : script_(std::move(script)), before_(std::move(before)) {}
// The hook runs on each call before the script answers, so a change it makes to the task, such as
// a cancel, is in place when the run sees the answer.
asio::awaitable<Result<llm::CompletionResponse>> HookedProvider::complete(llm::CompletionRequest req) {
  before_();
  co_return co_await script_->complete(std::move(req));
}
std::string HookedProvider::provider_name() const {
  return "hooked";
}

SlowProvider::SlowProvider(std::chrono::milliseconds delay) : delay_(delay) {}
asio::awaitable<Result<llm::CompletionResponse>> SlowProvider::complete(llm::CompletionRequest) {
  // The timer suspends the coroutine instead of blocking its thread, so the run's own time limit
  // can fire meanwhile: with a delay of 400 ms and a limit of 30 ms, the limit wins.
  asio::steady_timer t(co_await asio::this_coro::executor, delay_);
  co_await t.async_wait(asio::use_awaitable);
  co_return ScriptedProvider::text("too late, this answer must never be used");
}
std::string SlowProvider::provider_name() const {
  return "slow";
}

FixedTool::FixedTool(std::string name, tools::ToolResult answer)
    : name_(std::move(name)), answer_(std::move(answer)) {}
std::string FixedTool::name() const {
  return name_;
}
std::string FixedTool::description() const {
  return "test tool";
}
Json FixedTool::parameters_schema() const {
  return Json::object();
}
asio::awaitable<Result<tools::ToolResult>> FixedTool::execute(Json arguments) const {
  // `execute` is const, but the list sits behind a shared pointer and can still grow. The same
  // pointer lets a test read the calls after the tool has moved into a registry.
  calls->push_back(std::move(arguments));
  co_return answer_;
}

ToolCall call(std::string id, std::string name, Json args) {
  return ToolCall{id, name, args};
}

RunAgentTest::RunAgentTest() = default;
RunAgentTest::~RunAgentTest() = default;

// A failed ASSERT in here keeps the test body from running, so the tests can rely on an open
// database and ready tables.
void RunAgentTest::SetUp() {
  auto opened = memory::open_database("file://" + (home_.dir() / "db").string(), pools_.io());
  ASSERT_TRUE(opened) << opened.error().joined();
  db_ = *opened;
  auto feed = std::make_shared<FeedStore>(db_);
  task_store_ = std::make_shared<TaskStore>(db_);
  // Both schemas must exist before a run writes its events and the task's row.
  ASSERT_TRUE(run_coro(feed->init_schema()));
  ASSERT_TRUE(run_coro(task_store_->init_schema()));
  auto services = std::make_shared<WorldServices>();
  services->feed = feed;
  services->tasks = task_store_;

  world_ = std::make_shared<ControlState>();
  world_->llm_mode.write([](std::string& m) { m = "balance"; });
  world_->agent_groups.rewrite_all([](auto& l) { l = {AgentGroup{"g1", "Growth", "", "grows things"}}; });
  world_->agents.rewrite_all([](auto& l) {
    l = {Agent{"a1", "g1", "Ada", "writer", "creative", "", "", "write well", "profile"}};
  });
  // The task starts out InProgress and assigned, the state in which `run_agent` is handed a task.
  Task t = test_support::task("t1", TaskStatus::InProgress);
  t.assigned_agent_id = "a1";
  world_->tasks.write([&](auto& l) { l = {t}; });

  auto config = std::make_shared<config::AppConfig>();
  config->llm_provider = "primary";
  config->llm_providers = {{"primary", {kPrimaryUrl, "PRIMARY_KEY"}}, {"backup", {kBackupUrl, "BACKUP_KEY"}}};
  config->model_tiers = {{"operator", {"primary", "p-model", std::nullopt}},
                         {"reserve", {"backup", "b-model", std::nullopt}}};
  // Only tasks of kind "research" have a second route. Any other kind has the primary alone, so a
  // test that needs the backup changes the task's kind or adds a routing override.
  config->task_kinds = {{"research", {.fallback_tiers = std::vector<std::string>{"reserve"}}}};
  config_ = config;

  primary_ = std::make_shared<ScriptedProvider>();
  backup_ = std::make_shared<ScriptedProvider>();
  adapters_ = std::make_shared<FakeAdapters>();
  // These keys must equal the base URLs in the config above, as the URL is all that links a route
  // to its script.
  adapters_->by_url = {{kPrimaryUrl, primary_}, {kBackupUrl, backup_}};

  env_.world = world_;
  env_.config = config_;
  env_.services = services;
  env_.adapters = adapters_;
  // Every lookup yields the same dummy key, so no test depends on keys in the environment.
  env_.resolve_key = [](std::string_view, std::optional<std::string_view>) { return std::string("k"); };
  // The run calls this to get its tools. "noop" succeeds, while "shell" refuses whatever the
  // command is and asks for human approval. The lambda holds `this`, so the environment must not
  // be used after the fixture is gone.
  env_.tool_registry = [this](const ExecutionContext&) {
    auto r = std::make_unique<tools::ToolRegistry>();
    auto noop = std::make_unique<FixedTool>("noop", tools::ToolResult{"", "done", false});
    auto shell = std::make_unique<FixedTool>(
        "shell", tools::policy_denied("SHELL_NEEDS_HUMAN_APPROVAL",
                                      "command matches approval-required shell risk pattern"));
    {
      // Runs on several threads build their registries at once.
      std::lock_guard lock(calls_mutex_);
      // The lists are taken before the tools move into the registry. Each new registry replaces
      // them, so after several runs they show only the calls made through the one built last.
      noop_calls_ = noop->calls;
      shell_calls_ = shell->calls;
    }
    r->register_tool(std::move(noop));
    r->register_tool(std::move(shell));
    return r;
  };
}

// Edits the first task in place during one write to the list, which must not be empty.
void RunAgentTest::set_task(const std::function<void(Task&)>& edit) {
  world_->tasks.write([&](auto& l) { edit(l.front()); });
}
Task RunAgentTest::world_task() const {
  return world_->tasks.copy().front();
}
RunAnswer RunAgentTest::run() {
  return run_coro(run_agent(env_, "t1"));
}
std::vector<ActionEvent> RunAgentTest::events() const {
  return world_->action_events.copy();
}
// Reads the rows from the database, independently of the in-memory events. The query sets no
// order, so the tests compare only the count.
std::vector<std::string> RunAgentTest::event_rows() {
  auto rows = run_coro(db_->query("SELECT id FROM action_events"));
  EXPECT_TRUE(rows) << rows.error().joined();
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(*r.text(0));
  return out;
}
// Gives the row as saved, which may differ from `world_task`, or nothing if "t1" has no row.
std::optional<Task> RunAgentTest::stored_task() {
  auto all = run_coro(task_store_->list_all());
  EXPECT_TRUE(all) << all.error().joined();
  for (auto& t : *all)
    if (t.id == "t1") return t;
  return std::nullopt;
}

// An error answer fails the test but still yields a placeholder result, so the checks that follow
// can run. Otherwise the reference points into the argument: with `result_of(run())` it must be
// copied or used within the same statement.
const AgentRunResult& result_of(const RunAnswer& a) {
  static const AgentRunResult none{std::string("<error answer>"), TaskOutcome::Failed};
  if (const auto* e = std::get_if<std::string>(&a)) {
    ADD_FAILURE() << "run answered the error: " << *e;
    return none;
  }
  return std::get<AgentRunResult>(a);
}

}  // namespace qv::gateway::run_agent_test
