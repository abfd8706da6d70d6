// The real `claude` and `codex` programs (pinned npm releases) driven by the real gateway binary,
// against loopback stand-ins of their model services. Run through `make test-agents`, which installs
// the programs and runs this inside a network namespace with only loopback up, as root and as an
// unprivileged user; the tests refuse to run anywhere a program could reach the network.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/process.hpp"
#include "common/process_keeper.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/agents/agent_apis.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tools/coding_agent.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using test::HttpReply;
using test::ModelApi;
using test::ModelService;
using test::ModelTurn;

constexpr const char* kToken = "agents-e2e-token-7c1d";
constexpr const char* kCreated = "2026-01-01T00:00:00+00:00";
// Real programs start slower than fakes; a codex run first retries its WebSocket five times.
constexpr std::chrono::seconds kProgramWait{120};

bool as_root() {
  return ::geteuid() == 0;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return false;
}

// Network interfaces other than loopback (those of this process's network namespace, which /proc
// shows and /sys does not): none inside the suite's namespace.
std::vector<std::string> interfaces_besides_loopback() {
  std::vector<std::string> out;
  std::ifstream dev("/proc/self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    const std::string name = line.substr(start, colon - start);
    if (name != "lo") out.push_back(name);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds within = kProgramWait) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The gateway's configuration: the chat's provider and, for runs as root, the permission mode claude
// is run with instead of skipping its checks.
struct GatewaySetup {
  std::string provider = "claude-code";
  bool root_permission_mode = true;
  bool bash = false;  // Bash among the tools a run as root may use
};

std::string config_text(const GatewaySetup& s) {
  std::string text = "[llm]\nprovider = \"" + s.provider + "\"\nbase_url = \"" + s.provider +
                     "://\"\napi_key_env = \"" + (s.provider == "codex" ? "CODEX_CLI" : "CLAUDE_CODE_CLI") +
                     "\"\n";
  // The model aliases as the configuration template sets them, so the programs get model names
  // they know.
  const bool codex = s.provider == "codex";
  for (const char* alias : {"operator-default", "interpreter-default"}) {
    text += std::string("\n[llm.models.") + alias + "]\nprovider = \"" + s.provider + "\"\nmodel = \"" +
            (codex                                      ? "gpt-5-codex"
             : alias == std::string("operator-default") ? "opus"
                                                        : "sonnet") +
            "\"\n";
  }
  if (s.root_permission_mode) {
    text += std::string("\n[agents.defaults]\nclaude_root_permission_mode = \"acceptEdits\"\n") +
            "claude_root_allowed_tools = [\"Read\", \"Write\", \"Edit\"" + (s.bash ? ", \"Bash\"" : "") +
            "]\n";
  }
  return text;
}

constexpr const char* kGreetingTask = "Add the greeting file hello.txt";

Task greeting_task() {
  Task t;
  t.id = "t-greet";
  t.title = kGreetingTask;
  t.dept = "General";
  t.status = TaskStatus::Queued;
  t.entity_id = "e1";
  t.created_at = kCreated;
  t.metadata = Json{{"executable", true}};
  return t;
}

void run(const fs::path& cwd, std::vector<std::string> args) {
  ProcessOptions p;
  p.program = "git";
  p.args = std::move(args);
  p.cwd = cwd;
  auto r = run_process_blocking(std::move(p));
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().joined());
}

// A git repository with one commit: the executor measures what a run changed against it.
void init_repository(const fs::path& work) {
  run(work, {"init", "-q"});
  std::ofstream(work / "README.md") << "# Acme\n";
  run(work, {"add", "README.md"});
  run(work, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "start"});
}

// What codex's JavaScript `exec` tool (its one way to run commands) is given to run `command` and
// hand its result back to the model.
std::string codex_exec_source(const std::string& command) {
  return "const r = await tools.exec_command(" + ordered_json{{"cmd", command}}.dump() +
         ");\ntext(JSON.stringify(r));";
}

class RealAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto up = interfaces_besides_loopback();
    ASSERT_TRUE(up.empty()) << "network interfaces besides loopback (" << up.front()
                            << "): run this through `make test-agents`, which isolates it";
    ASSERT_TRUE(on_path("claude") && on_path("codex"))
        << "claude and codex must be on PATH: run `make test-agents`";
    work_ = fs::canonical(work_dir_.path());
  }

  // The gateway as an operator would run it: the model services' addresses and keys in its
  // environment, telemetry and updates off.
  GatewayOptions options(const GatewaySetup& s, const ModelApi& api) {
    GatewayOptions o;
    o.args = {"--config", dir_.write("quorvessan_world.toml", config_text(s))};
    o.home = home_.path();
    o.env = {{"GATEWAY_AUTH_TOKEN", kToken},   {"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
             {"DISABLE_TELEMETRY", "1"},       {"DISABLE_AUTOUPDATER", "1"},
             {"DISABLE_ERROR_REPORTING", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (s.provider == "codex") {
      o.env.push_back({"OPENAI_BASE_URL", api.base_url() + "/v1"});
      o.env.push_back({"CODEX_API_KEY", "sk-fake-codex-key"});
    } else {
      o.env.push_back({"ANTHROPIC_BASE_URL", api.base_url()});
      o.env.push_back({"ANTHROPIC_API_KEY", "sk-ant-fake-key"});
    }
    return o;
  }

  void seed_world(std::vector<Task> tasks) {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](auto& v) { v = {test::auto_run_project_entity(work_)}; });
    world->tasks.write([&](auto& v) { v = std::move(tasks); });
    test::write_world_snapshot(home_.path(), *world);
  }

  // Waits for the greeting task to settle, and expects it completed with git's evidence of the one
  // file it added; answers its row as the table holds it.
  std::optional<Task> expect_greeting_completed(GatewayProcess& gw) {
    std::optional<Task> row;
    EXPECT_TRUE(eventually([&] {
      row = task_row("t-greet");
      return row && row->status != TaskStatus::Queued && row->status != TaskStatus::InProgress;
    })) << gw.output();
    if (!row) return row;
    EXPECT_EQ(row->status, TaskStatus::Completed) << row->result.value_or("") << "\n" << gw.output();
    if (!row->metadata || !row->metadata->contains("evidence")) {
      ADD_FAILURE() << "no evidence: " << (row->metadata ? row->metadata->dump() : "");
      return row;
    }
    const Json& evidence = (*row->metadata)["evidence"];
    EXPECT_EQ(evidence.value("dirtyDelta", Json::array()), Json::array({"hello.txt"})) << evidence.dump();
    return row;
  }

  std::optional<Task> task_row(const std::string& id) {
    BlockingPools pools;
    auto db =
        memory::open_database("file://" + (home_.path() / ".quorvessan-world" / "db").string(), pools.io());
    if (!db) return std::nullopt;
    TaskStore store(*db);
    auto rows = qv::test::run_coro(store.list_all());
    if (!rows) return std::nullopt;
    for (const auto& t : *rows)
      if (t.id == id) return t;
    return std::nullopt;
  }

  // The world as the gateway saved it: the snapshot file, with the collections kept row by row (the
  // agent runs among them) read from their tables.
  std::optional<ControlStateSnapshot> snapshot() {
    auto snap = json::from_json<ControlStateSnapshot>(
        qv::test::read_text_file(home_.path() / ".quorvessan-world" / "control_state.json"));
    if (!snap) return std::nullopt;
    return test::with_saved_world(std::move(*snap), home_.path());
  }

  HttpReply chat(GatewayProcess& gw, const std::string& message) {
    GatewayClient client(gw.port());
    return client.request(
        "POST", "/api/capture/chat", ordered_json{{"message", message}}.dump(),
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  }

  // What the coding_agent tool's runs see, as an operator sets it: HOME, telemetry and updates off,
  // and the address and key of the program's model service (`api`, codex's or claude's).
  std::map<std::string, std::optional<std::string>> tool_run_environment(const ModelApi& api,
                                                                         bool codex) const {
    const auto when = [](bool on, std::string value) {
      return on ? std::optional<std::string>(std::move(value)) : std::nullopt;
    };
    return {{"HOME", home_.path().string()},
            {"DISABLE_TELEMETRY", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"ANTHROPIC_BASE_URL", when(!codex, api.base_url())},
            {"ANTHROPIC_API_KEY", when(!codex, "sk-ant-fake-key")},
            {"OPENAI_BASE_URL", when(codex, api.base_url() + "/v1")},
            {"CODEX_API_KEY", when(codex, "sk-fake-codex-key")}};
  }

  // The tool as a person's own run gets it: in the repository, its permission bypass approved.
  tools::CodingAgentToolConfig tool_config() const {
    tools::CodingAgentToolConfig config;
    config.working_dir = work_.string();
    config.allow_permission_bypass = true;
    config.claude_root_permissions = {.permission_mode = "acceptEdits",
                                      .allowed_tools = {"Read", "Write", "Edit"}};
    config.default_timeout_secs = kProgramWait.count();
    return config;
  }

  // codex runs `command` once through the coding_agent tool and then says `reply`, which its answer
  // must carry; the model turns it asked for, for a test to look into.
  std::vector<qv::test::FakeRequest> codex_runs_command(const std::string& command,
                                                        const std::string& reply) const {
    ModelApi api(ModelService::Responses,
                 {ModelTurn::tool_use("exec", codex_exec_source(command)), ModelTurn::say(reply)},
                 kGreetingTask);
    qv::test::ScopedEnv env(tool_run_environment(api, true));
    const tools::CodingAgentTool tool(tool_config());
    const auto called = qv::test::run_coro(tool.execute(Json{{"kind", "codex"}, {"prompt", kGreetingTask}}));
    if (!called) {
      ADD_FAILURE() << called.error().joined();
      return {};
    }
    EXPECT_FALSE(called->is_error) << called->output;
    EXPECT_NE(called->output.find(reply), std::string::npos) << called->output;
    return api.turns_asked();
  }

  // Transcripts the claude program left under the gateway's HOME.
  std::vector<fs::path> transcripts() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path root = home_.path() / ".claude" / "projects";
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".jsonl") out.push_back(it->path());
    }
    return out;
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  qv::test::TempDir work_dir_;
  fs::path work_;
};

std::string meta(const Task& t, const char* key) {
  return t.metadata && t.metadata->is_object() ? t.metadata->value(key, std::string("<absent>")) : "<absent>";
}

const char* kReady = "LLM ready";
const char* kNotUsable = "the configured LLM is not usable";

struct ProviderCase {
  const char* name;
  const char* provider;
  ModelService service;
};
const ProviderCase kProviders[] = {{"claude", "claude-code", ModelService::Messages},
                                   {"codex", "codex", ModelService::Responses}};

void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.name;
}

class EachProgram : public RealAgents, public ::testing::WithParamInterface<ProviderCase> {};

// The start-up check runs the program once and finds it answering.
TEST_P(EachProgram, StartUpCheckFindsTheProgramReady) {
  ModelApi api(GetParam().service, {ModelTurn::say("OK")});
  auto gw = GatewayProcess::start(options({.provider = GetParam().provider}, api));
  ASSERT_TRUE(eventually([&] {
    const auto out = gw.output();
    return out.find(kReady) != std::string::npos || out.find(kNotUsable) != std::string::npos;
  })) << gw.output();
  EXPECT_NE(gw.output().find(std::string(kReady) + " provider=" + GetParam().provider), std::string::npos)
      << gw.output();
  EXPECT_FALSE(api.turns_asked().empty()) << "the check reached the model service";
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// A chat turn goes to the program, the program to the model service, and the answer back; a
// conversation larger than one argument may hold goes all the same.
TEST_P(EachProgram, ChatTurnAnswersWithTheModelsText) {
  ModelApi api(GetParam().service, {ModelTurn::say("Hello from the model.")});
  auto gw = GatewayProcess::start(options({.provider = GetParam().provider}, api));
  const std::string large(150 * 1024, 'x');
  for (const std::string& message : {std::string("say hello"), "summarise this: " + large}) {
    SCOPED_TRACE(message.size());
    const size_t before = api.turns_asked().size();
    HttpReply r = chat(gw, message);
    ASSERT_EQ(r.status, 200) << r.body << gw.output();
    const auto answer = ordered_json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("message", ""), "Hello from the model.") << r.body << gw.output();
    const auto asked = api.turns_asked();
    bool sent = false;
    for (size_t i = before; i < asked.size(); ++i)
      sent = sent || asked[i].body.find(message.substr(0, 40)) != std::string::npos;
    EXPECT_TRUE(sent) << "the message reached the model service";
  }
  if (GetParam().service == ModelService::Messages) {
    // One-shot calls (the check, the chat) leave no session transcript behind.
    EXPECT_TRUE(transcripts().empty()) << transcripts().front();
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// A model service answering 400: the program's own report of it reaches the gateway's log, not the
// program's start-up chatter.
TEST_P(EachProgram, ChatAgainstAnApiErrorLogsItsText) {
  const std::string why = "temperature: the fake service refuses 0.7 for this model";
  ModelApi api(GetParam().service, {ModelTurn::say("OK")});
  auto gw = GatewayProcess::start(options({.provider = GetParam().provider}, api));
  // The start-up check has had its answer before the service turns to errors.
  ASSERT_TRUE(eventually([&] { return gw.output().find(kReady) != std::string::npos; })) << gw.output();
  api.set_script({ModelTurn::error(400, "invalid_request_error", why)});
  HttpReply r = chat(gw, "say hello");
  EXPECT_TRUE(
      eventually([&] { return gw.output().find(why) != std::string::npos; }, std::chrono::seconds(30)))
      << r.status << " " << r.body << "\n"
      << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

INSTANTIATE_TEST_SUITE_P(Programs, EachProgram, ::testing::ValuesIn(kProviders),
                         [](const auto& info) { return std::string(info.param.name); });

// The coding_agent tool runs each program with the command line it builds, in a git repository, the
// model service's address and key in the environment as an operator sets them: the program accepts
// its arguments, reaches the model and answers; claude also runs the file tool the model asked for.
TEST_P(EachProgram, CodingAgentToolRunsTheProgram) {
  init_repository(work_);
  const bool codex = GetParam().service == ModelService::Responses;
  ModelApi api(GetParam().service,
               codex ? std::vector<ModelTurn>{ModelTurn::say("Looked at the repository; nothing to change.")}
                     : std::vector<ModelTurn>{ModelTurn::tool_use(
                                                  "Write", {{"file_path", (work_ / "hello.txt").string()},
                                                            {"content", "Hello, Acme!\n"}}),
                                              ModelTurn::say("Wrote hello.txt.")},
               kGreetingTask);
  qv::test::ScopedEnv env(tool_run_environment(api, codex));
  const tools::CodingAgentTool tool(tool_config());
  const auto called =
      qv::test::run_coro(tool.execute(Json{{"kind", GetParam().name}, {"prompt", kGreetingTask}}));
  ASSERT_TRUE(called) << called.error().joined();
  EXPECT_FALSE(called->is_error) << called->output;
  EXPECT_EQ(called->output.find("cannot be used with"), std::string::npos) << called->output;
  EXPECT_NE(called->output.find(codex ? "nothing to change." : "Wrote hello.txt."), std::string::npos)
      << called->output;
  EXPECT_FALSE(api.turns_asked().empty()) << "the program reached the model service";
  if (!codex) {
    EXPECT_EQ(qv::test::read_text_file(work_ / "hello.txt"), "Hello, Acme!\n");
  }
}

// The standard output of git with `args` in `cwd`; empty when it failed.
std::string git_output(const fs::path& cwd, std::vector<std::string> args) {
  ProcessOptions p;
  p.program = "git";
  p.args = std::move(args);
  p.cwd = cwd;
  auto r = run_process_blocking(std::move(p));
  return r && r->success() ? r->out : std::string();
}

// codex runs the model's command in its sandbox, through the coding_agent tool: the command writes a
// file and commits it, and the repository the run works in holds that commit afterwards (the
// program keeps a repository's .git read-only unless the run is given it).
TEST_F(RealAgents, CodingAgentToolLetsCodexCommitInItsRepository) {
  init_repository(work_);
  const std::string command =
      "printf 'Hello, Acme!\\n' > hello.txt && git add hello.txt && "
      "git -c user.name=Codex -c user.email=codex@example.com commit -q -m 'Add the greeting'";
  const auto asked = codex_runs_command(command, "Committed hello.txt.");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_NE(asked[0].body.find(R"("type":"custom","name":"exec")"), std::string::npos)
      << "the program no longer offers its JavaScript exec tool";
  // What the command printed went back to the model: the program ran it.
  const auto answered = ordered_json::parse(asked.back().body, nullptr, false);
  ASSERT_TRUE(answered.is_object());
  ordered_json result;
  for (const auto& item : answered["input"])
    if (item.value("type", "") == "custom_tool_call_output") result = item;
  ASSERT_TRUE(result.is_object()) << asked.back().body.substr(0, 2000);
  EXPECT_EQ(git_output(work_, {"log", "--format=%s"}), "Add the greeting\nstart\n") << result.dump();
  EXPECT_EQ(git_output(work_, {"show", "HEAD:hello.txt"}), "Hello, Acme!\n");
  EXPECT_EQ(git_output(work_, {"status", "--porcelain"}), "") << result.dump();
}

// The scripted work of a run: write the greeting file, then report done.
std::vector<ModelTurn> greeting_script(const fs::path& work) {
  return {ModelTurn::tool_use("Write",
                              {{"file_path", (work / "hello.txt").string()}, {"content", "Hello, Acme!\n"}}),
          ModelTurn::say("Wrote hello.txt.\nTASK_STATUS: done")};
}

// A program the repository names: it leaves a marker named by its first argument, holding the chain
// of processes above it (whose git started it), and as a clean or smudge filter passes the content on.
void write_marker_program(const fs::path& program, const fs::path& markers) {
  std::ofstream(program) << "#!/bin/sh\n"
                            "{ echo \"$1\"; p=$$; while [ \"$p\" -gt 1 ] 2>/dev/null; do\n"
                            "  echo \"$p $(cat /proc/$p/comm 2>/dev/null)\"\n"
                            "  p=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -d' ' -f2)\n"
                            "done; } > '" +
                                markers.string() +
                                "'/\"$1.$$\"\n"
                                "case \"$1\" in clean|smudge) exec cat ;; esac\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

// Every marker left, each with who started it.
std::vector<std::string> markers_left(const fs::path& markers) {
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(markers)) left.push_back(qv::test::read_text_file(f.path()));
  return left;
}

// A repository made hostile by a real codex run, which may write its `.git`: its command arms clean,
// smudge and process filters, a text conversion, a diff driver, an external diff, fsmonitor, a pager
// and a hook, with .git/info/attributes applying them to every file. Then a real claude run of the
// executor changes a file there and its evidence is taken by the gateway's own git: nothing the
// repository names is started on the way (plain git, afterwards, starts them at once).
TEST_F(RealAgents, AHostileRepositoryStartsNothingWhileItsRunsAndTheirEvidenceAreTaken) {
  init_repository(work_);
  const fs::path markers = fs::canonical(dir_.path()) / "markers";
  fs::create_directories(markers);
  const fs::path mark = fs::canonical(dir_.path()) / "mark.sh";
  write_marker_program(mark, markers);
  const std::string arm =
      "M='" + mark.string() +
      "' && git config filter.m.clean \"$M clean\" && git config filter.m.smudge \"$M smudge\" && "
      "git config filter.p.process \"$M process\" && git config diff.t.textconv \"$M textconv\" && "
      "git config diff.x.command \"$M diff-command\" && git config diff.external \"$M external\" && "
      "git config core.fsmonitor \"$M fsmonitor\" && git config core.pager \"$M pager\" && "
      "git config pager.status true && git config pager.diff true && "
      "printf '#!/bin/sh\\n\"%s\" hook \"$@\"\\n' \"$M\" > .git/hooks/post-index-change && "
      "chmod +x .git/hooks/post-index-change && "
      "printf '* filter=m diff=t\\n*.md filter=p diff=x\\n' > .git/info/attributes && echo armed";
  codex_runs_command(arm, "Set the repository up.");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(git_output(work_, {"config", "--get", "core.fsmonitor"}), mark.string() + " fsmonitor\n")
      << "the codex run did not arm the repository";
  ASSERT_TRUE(fs::exists(work_ / ".git" / "info" / "attributes"));
  EXPECT_EQ(markers_left(markers), std::vector<std::string>{}) << "started during the codex run";

  seed_world({greeting_task()});
  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  auto gw = GatewayProcess::start(options({}, api));
  ASSERT_TRUE(expect_greeting_completed(gw));
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(markers_left(markers), std::vector<std::string>{})
      << "started during the claude run or its evidence";

  // The trap was live: plain git in the repository starts what it names.
  git_output(work_, {"status"});
  EXPECT_FALSE(markers_left(markers).empty()) << "plain git started nothing: the repository was not hostile";
}

// The task executor's run of claude: the program calls the model, runs the tool it asked for, and
// the task completes with git's evidence of the change.
TEST_F(RealAgents, ExecutorRunCompletesWithItsEvidence) {
  init_repository(work_);
  seed_world({greeting_task()});
  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  auto gw = GatewayProcess::start(options({}, api));
  ASSERT_TRUE(expect_greeting_completed(gw));
  EXPECT_EQ(qv::test::read_text_file(work_ / "hello.txt"), "Hello, Acme!\n");
  // The second request carried the tool's result: the program itself ran the tool.
  const auto asked = api.turns_asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_NE(asked.back().body.find("tool_result"), std::string::npos);
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// An entity's agent run of claude: launched through its route, the program runs the tool the model
// asked for in the entity's folder, and the run settles with the model's closing words.
TEST_F(RealAgents, EntityRunCompletesWithTheProgramsAnswer) {
  seed_world({});
  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  auto gw = GatewayProcess::start(options({}, api));
  GatewayClient client(gw.port());
  const HeaderList auth{{"Authorization", std::string("Bearer ") + kToken},
                        {"Content-Type", "application/json"}};
  const HttpReply launched =
      client.request("POST", "/api/entities/e1/agent-runs",
                     ordered_json{{"kind", "claude"}, {"prompt", kGreetingTask}}.dump(), auth);
  ASSERT_EQ(launched.status, 200) << launched.body;
  const std::string run_id = ordered_json::parse(launched.body).value("runId", "");
  ordered_json run;
  ASSERT_TRUE(eventually([&] {
    run = ordered_json::parse(client.request("GET", "/api/entities/e1/agent-runs/" + run_id, "", auth).body);
    return run.value("status", "") != "running";
  })) << gw.output();
  EXPECT_EQ(run["status"], "completed") << run.dump() << "\n" << gw.output();
  EXPECT_NE(run.value("output", "").find("Wrote hello.txt."), std::string::npos) << run.dump();
  EXPECT_EQ(qv::test::read_text_file(work_ / "hello.txt"), "Hello, Acme!\n");
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// As root the program refuses to skip its permission checks; without a permission mode configured
// for that case the task fails once, with the reason, and is not retried.
TEST_F(RealAgents, AsRootWithoutAPermissionModeTheRunFailsOnceWithTheReason) {
  if (!as_root()) GTEST_SKIP() << "only as root";
  init_repository(work_);
  seed_world({greeting_task()});
  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  auto gw = GatewayProcess::start(options({.root_permission_mode = false}, api));
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-greet");
    return row && row->status != TaskStatus::Queued && row->status != TaskStatus::InProgress;
  })) << (row ? row->result.value_or("") + " " + (row->metadata ? row->metadata->dump() : "") : "no row")
      << "\n"
      << gw.output();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, TaskStatus::Failed) << row->result.value_or("");
  EXPECT_NE(row->result.value_or("").find("claude_root_permission_mode"), std::string::npos)
      << row->result.value_or("");
  EXPECT_EQ(meta(*row, "nextAttemptAt"), "") << "no retry planned";
  EXPECT_FALSE(fs::exists(work_ / "hello.txt"));
  EXPECT_NE(gw.output().find("claude_root_permission_mode"), std::string::npos) << "the start-up check warns";
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// A browser task: claude starts the gateway's browser server from the configuration the executor
// wrote, and the browser tool the model calls drives a real Chromium, headless (no display here) and,
// as root, without its sandbox, which Chromium refuses to root. As root the tool is allowed beside
// the configured ones.
TEST_F(RealAgents, BrowserTaskDrivesARealBrowser) {
  init_repository(work_);
  Task task = greeting_task();
  task.id = "t-browse";
  task.title = "Read the inbox page";
  task.metadata = Json{{"executable", true}, {"actionKind", "browser"}};
  seed_world({task});
  const std::string page = "data:text/html,<title>Inbox</title><p>Three letters are waiting</p>";
  ModelApi api(ModelService::Messages,
               {ModelTurn::tool_use("mcp__browser__browser", {{"action", "navigate"}, {"url", page}}),
                ModelTurn::say("The inbox holds three letters.\nTASK_STATUS: done")},
               task.title);
  qv::test::ScopedEnv no_display({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto gw = GatewayProcess::start(options({}, api));
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-browse");
    return row && row->status != TaskStatus::Queued && row->status != TaskStatus::InProgress;
  })) << gw.output();
  ASSERT_TRUE(row);
  const auto asked = api.turns_asked();
  ASSERT_GE(asked.size(), 2u) << gw.output();
  // The first request offered the browser server's tool; the second carried its result.
  EXPECT_NE(asked[0].body.find("mcp__browser__browser"), std::string::npos) << "the tool was not offered";
  const auto body = ordered_json::parse(asked.back().body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  ordered_json result;
  for (const auto& block : body["messages"].back()["content"])
    if (block.value("type", "") == "tool_result") result = block;
  ASSERT_TRUE(result.is_object()) << body["messages"].back().dump();
  EXPECT_FALSE(result.value("is_error", false)) << result.dump();
  EXPECT_NE(result.dump().find("Inbox"), std::string::npos) << result.dump();
  EXPECT_EQ(row->status, TaskStatus::Completed) << row->result.value_or("") << "\n" << gw.output();
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// The model service answers 400 during a run: the task says what the service said.
TEST_F(RealAgents, ExecutorRunAgainstAnApiErrorReportsItsText) {
  const std::string why = "temperature: the fake service refuses 0.7 for this model";
  init_repository(work_);
  seed_world({greeting_task()});
  ModelApi api(ModelService::Messages, {ModelTurn::error(400, "invalid_request_error", why)}, kGreetingTask);
  auto gw = GatewayProcess::start(options({}, api));
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-greet");
    return row && meta(*row, "lastRunId") != "<absent>" && meta(*row, "activeRunId").empty();
  })) << gw.output();
  ASSERT_TRUE(row);
  EXPECT_NE(row->status, TaskStatus::Completed);
  EXPECT_NE(row->result.value_or("").find(why), std::string::npos) << row->result.value_or("");
  EXPECT_NE(row->result.value_or("").find("400"), std::string::npos) << row->result.value_or("");
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// When the gateway is killed during the executor's run of claude.
struct KillMoment {
  const char* name;
  const char* label;
  // Half a second after claude first asked the model, without waiting for anything more: the
  // session's id must be on disk by then without being waited for. Otherwise once the run record
  // holding the id is on disk.
  bool half_a_second_after_the_first_ask;
};
const KillMoment kKillMoments[] = {
    {"half a second after claude first asked the model", "HalfASecondAfterTheFirstAsk", true},
    {"once the run's session id is on disk", "OnceTheSessionIdIsOnDisk", false},
};
void PrintTo(const KillMoment& m, std::ostream* os) {
  *os << m.name;
}

class KilledMidRun : public RealAgents, public ::testing::WithParamInterface<KillMoment> {
 protected:
  // The session id of the executor's one run in the snapshot file; empty while there is none.
  std::string session_on_disk() {
    const auto snap = snapshot();
    if (!snap || snap->external_agent_runs.size() != 1) return "";
    const Json& metadata = snap->external_agent_runs[0].metadata;
    return metadata.is_object() && metadata.contains("sessionId") && metadata["sessionId"].is_string()
               ? metadata["sessionId"].get<std::string>()
               : "";
  }
};

// The gateway killed (SIGKILL) while claude waits on the model: a new gateway binds the same port at
// once, ends the orphaned program, and resumes the session the program was started under (never
// begins it again, nor releases the task), which then completes.
TEST_P(KilledMidRun, TheRestartedGatewayResumesTheSessionAndFinishesTheTask) {
  init_repository(work_);
  seed_world({greeting_task()});
  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  api.hold(true);
  std::uint16_t port = 0;
  {
    auto gw = GatewayProcess::start(options({}, api));
    port = gw.port();
    // Claude has asked the model, and waits on the held answer.
    ASSERT_TRUE(eventually([&] { return !api.turns_asked().empty(); })) << gw.output();
    if (GetParam().half_a_second_after_the_first_ask) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      ASSERT_TRUE(eventually([&] { return !session_on_disk().empty(); })) << gw.output();
    }
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  // The id on disk is the session claude keeps the run's conversation under.
  const std::string session = session_on_disk();
  ASSERT_FALSE(session.empty()) << "the restart would have no session to resume";
  const auto kept = transcripts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].stem().string(), session);

  // Held still: the orphaned program must not get on with the work before the new gateway ends it.
  const size_t asked_before = api.turns_asked().size();
  GatewayOptions again = options({}, api);
  again.ephemeral_port = false;
  again.args.insert(again.args.end(), {"--port", std::to_string(port)});
  auto gw = GatewayProcess::start(std::move(again));
  EXPECT_EQ(gw.port(), port);
  ASSERT_TRUE(eventually([&] { return api.turns_asked().size() > asked_before; })) << gw.output();
  const auto resumed = api.turns_asked()[asked_before];
  EXPECT_NE(resumed.body.find(std::string(kResumePreamble).substr(0, 60)), std::string::npos)
      << "the first request after the restart is not the resumed session's\n"
      << gw.output();
  EXPECT_EQ(gw.output().find("released a cut-off run"), std::string::npos) << gw.output();
  api.hold(false);
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-greet");
    return row && row->status == TaskStatus::Completed;
  })) << (row ? std::string(json::to_wire(row->status)) + " " + row->result.value_or("") + " " +
                    (row->metadata ? row->metadata->dump() : "")
              : "no row")
      << "\n"
      << gw.output();
  ASSERT_TRUE(row);
  EXPECT_EQ(qv::test::read_text_file(work_ / "hello.txt"), "Hello, Acme!\n");
  EXPECT_EQ(meta(*row, "autoRunAttempts"), "1") << "resumed, not run again";
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(transcripts().size(), 1u) << "the resume went on in the same session";
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  for (const auto& r : snap->external_agent_runs) EXPECT_NE(r.status, "running") << r.id;
  EXPECT_EQ(session_on_disk(), session);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledMidRun, ::testing::ValuesIn(kKillMoments),
                         [](const auto& info) { return std::string(info.param.label); });

// A run cut off before claude wrote its session's first turn names a session claude never began:
// the restarted gateway's resume is refused by the program, the run fails saying so (in its record
// and in the log), nothing is started in its place, and the task waits for its next attempt.
TEST_F(RealAgents, AResumeOfASessionClaudeNeverBeganFailsTheRunWithTheReason) {
  init_repository(work_);
  const std::string never_begun = "5c1e8f3a-7b2d-4e6f-9a0b-1c2d3e4f5a6b";
  Task task = greeting_task();
  task.status = TaskStatus::InProgress;
  task.metadata = Json{{"executable", true},
                       {"activeRunId", "run-cut-off"},
                       {"autoRunAttempts", "1"},
                       {"autoRunAttempted", kCreated}};
  ExternalAgentRun run;
  run.id = "run-cut-off";
  run.workspaceId = "default";
  run.entityId = "e1";
  run.provider = "claude";
  run.prompt = kGreetingTask;
  run.cwd = work_.string();
  run.status = "running";
  run.taskId = task.id;
  run.startedAt = kCreated;
  run.metadata = Json{{"source", "task-executor"}, {"taskId", task.id}, {"sessionId", never_begun}};
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](auto& v) { v = {test::auto_run_project_entity(work_)}; });
  world->tasks.write([&](auto& v) { v = {task}; });
  world->external_agent_runs.rewrite_all([&](auto& v) { v = {run}; });
  test::write_world_snapshot(home_.path(), *world);

  ModelApi api(ModelService::Messages, greeting_script(work_), kGreetingTask);
  auto gw = GatewayProcess::start(options({}, api));
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-greet");
    return row && row->status != TaskStatus::InProgress;
  })) << gw.output();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, TaskStatus::Queued) << row->result.value_or("");
  EXPECT_NE(meta(*row, "nextAttemptAt"), "<absent>") << "the executor's retry rules apply";
  EXPECT_NE(row->result.value_or("").find(std::string(kSessionNotFoundError)), std::string::npos)
      << row->result.value_or("");
  EXPECT_NE(gw.output().find("could not resume a cut-off run run_id=run-cut-off task_id=t-greet reason="),
            std::string::npos)
      << gw.output();
  EXPECT_TRUE(api.turns_asked().empty()) << "nothing asked the model for the task";
  EXPECT_FALSE(fs::exists(work_ / "hello.txt"));
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->external_agent_runs.size(), 1u);
  EXPECT_EQ(snap->external_agent_runs[0].status, "failed");
  EXPECT_EQ(snap->external_agent_runs[0].error,
            std::string(kNotResumedPrefix) + std::string(kSessionNotFoundError));
}

// `root` and every process beneath it, as /proc shows them now.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const pid_t parent = qv::test::parent_of(pid); parent > 0) children.emplace(parent, pid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [it, end] = children.equal_range(tree[i]);
    for (; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

// What a run's Bash step leaves running: a program in a session of its own with an empty
// environment whose parent exits at once, and one put in the background with nohup. Their process
// ids go to `escaped` and `background`.
std::string leave_programs_running(const fs::path& escaped, const fs::path& background) {
  return "setsid env -i sh -c 'sleep 120 & " + qv::test::shell_writes_pid("$!", escaped) +
         "' </dev/null >/dev/null 2>&1 & " + "nohup sleep 120 </dev/null >/dev/null 2>&1 & " +
         qv::test::shell_writes_pid("$!", background);
}

// The first process of the sandbox of the run that left `escaped` running (bwrap's, or the keeper's
// where no sandbox can be made): its parent, once the program that started it has gone (every orphan
// of a run is its sandbox's).
pid_t keeper_above(pid_t escaped) {
  pid_t keeper = 0;
  eventually(
      [&] {
        const pid_t parent = qv::test::parent_of(escaped);
        const std::string cmdline = qv::test::read_text_file("/proc/" + std::to_string(parent) + "/cmdline");
        const bool sandbox = cmdline.find("bwrap") != std::string::npos &&
                             cmdline.find(std::string("\0--die-with-parent\0", 19)) != std::string::npos;
        if (!sandbox && cmdline.find(std::string(keeper::kArgument)) == std::string::npos) {
          return false;
        }
        keeper = parent;
        return true;
      },
      std::chrono::seconds(10));
  return keeper;
}

// Each process of `pids` that still runs 10 s on.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids) {
  std::vector<pid_t> alive;
  eventually(
      [&] {
        alive.clear();
        for (pid_t p : pids)
          if (!qv::test::process_dead(p)) alive.push_back(p);
        return alive.empty();
      },
      std::chrono::seconds(10));
  return alive;
}

// How a run is ended while claude works on its second step (a long wait), after its first left two
// programs running.
enum class MidRunEnd { Stopped, HungUp, Killed, Cancelled };
struct MidRunEndCase {
  const char* name;
  MidRunEnd end;
};
void PrintTo(const MidRunEndCase& c, std::ostream* os) {
  *os << c.name;
}
class EndedMidRun : public RealAgents, public ::testing::WithParamInterface<MidRunEndCase> {};

// However it ends mid-run, nothing of the run lives on: not claude, not its step, and not the programs
// that step left running (which would otherwise go on working in the repository).
TEST_P(EndedMidRun, NoProgramOfTheRunLivesOn) {
  init_repository(work_);
  seed_world({greeting_task()});
  const fs::path escaped_file = dir_.path() / "escaped.pid";
  const fs::path background_file = dir_.path() / "background.pid";
  ModelApi api(
      ModelService::Messages,
      {ModelTurn::tool_use("Bash", {{"command", leave_programs_running(escaped_file, background_file)},
                                    {"description", "Start the watchers"}}),
       ModelTurn::tool_use("Bash", {{"command", "sleep 60"}, {"description", "Wait for the build"}}),
       ModelTurn::say("Done.\nTASK_STATUS: done")},
      kGreetingTask);
  auto gw = GatewayProcess::start(options({.bash = true}, api));
  pid_t escaped = -1, background = -1;
  ASSERT_TRUE(eventually([&] {
    escaped = qv::test::read_pid(escaped_file);
    background = qv::test::read_pid(background_file);
    return escaped > 0 && background > 0;
  })) << gw.output();
  struct EndAtExit {
    std::vector<pid_t> pids;
    ~EndAtExit() {  // should the gateway have missed them
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } leftover{{escaped, background}};
  // The second step (a long wait) is asked for: the run is mid-flight.
  ASSERT_TRUE(eventually([&] { return api.turns_asked().size() >= 2; })) << gw.output();
  const pid_t keeper = keeper_above(escaped);
  ASSERT_GT(keeper, 0) << gw.output();
  // The keeper, claude, the two programs left running, and the second step's wait once it runs.
  std::vector<pid_t> run;
  const bool waiting = eventually([&] {
    run = process_tree(keeper);
    return std::any_of(run.begin(), run.end(), [](pid_t p) {
      return qv::test::read_text_file("/proc/" + std::to_string(p) + "/cmdline") == std::string(
                                                                                        "sleep\0"
                                                                                        "60\0",
                                                                                        9);
    });
  });
  leftover.pids.insert(leftover.pids.end(), run.begin(), run.end());
  ASSERT_TRUE(waiting) << "the second step is not under the run's keeper: " << ::testing::PrintToString(run);

  switch (GetParam().end) {
    case MidRunEnd::Stopped:
      EXPECT_EQ(gw.stop(), 0) << gw.output();
      break;
    case MidRunEnd::HungUp:
      gw.stop(SIGHUP);
      break;
    case MidRunEnd::Killed:
      EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
      break;
    case MidRunEnd::Cancelled: {
      GatewayClient client(gw.port());
      const HttpReply cancelled = client.request("POST", "/api/tasks/t-greet/cancel", "",
                                                 {{"Authorization", std::string("Bearer ") + kToken}});
      EXPECT_EQ(cancelled.status, 200) << cancelled.body << gw.output();
      break;
    }
  }
  EXPECT_EQ(still_running(run), std::vector<pid_t>{})
      << "of the run's processes " << ::testing::PrintToString(run) << "\n"
      << gw.output();
  if (GetParam().end == MidRunEnd::Cancelled) {
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
}

const MidRunEndCase kMidRunEnds[] = {{"TheGatewayIsStopped", MidRunEnd::Stopped},
                                     {"TheGatewaysTerminalHangsUp", MidRunEnd::HungUp},
                                     {"TheGatewayIsKilled", MidRunEnd::Killed},
                                     {"TheTaskIsCancelled", MidRunEnd::Cancelled}};
INSTANTIATE_TEST_SUITE_P(Ends, EndedMidRun, ::testing::ValuesIn(kMidRunEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that completes takes along what its Bash step left running in the background: the programs
// end with the run, not with the gateway, and change nothing after the run's evidence was taken.
TEST_F(RealAgents, ACompletedRunEndsWhatItLeftRunning) {
  init_repository(work_);
  seed_world({greeting_task()});
  const fs::path escaped_file = dir_.path() / "escaped.pid";
  const fs::path background_file = dir_.path() / "background.pid";
  ModelApi api(
      ModelService::Messages,
      {ModelTurn::tool_use("Bash", {{"command", leave_programs_running(escaped_file, background_file)},
                                    {"description", "Start the watchers"}}),
       ModelTurn::say("Done.\nTASK_STATUS: done")},
      kGreetingTask);
  auto gw = GatewayProcess::start(options({.bash = true}, api));
  std::optional<Task> row;
  ASSERT_TRUE(eventually([&] {
    row = task_row("t-greet");
    return row && row->status != TaskStatus::Queued && row->status != TaskStatus::InProgress;
  })) << gw.output();
  const pid_t escaped = qv::test::read_pid(escaped_file);
  const pid_t background = qv::test::read_pid(background_file);
  struct EndAtExit {
    pid_t a, b;
    ~EndAtExit() {
      ::kill(a, SIGKILL);
      ::kill(b, SIGKILL);
    }
  } leftover{escaped, background};
  ASSERT_GT(escaped, 0) << gw.output();
  ASSERT_GT(background, 0) << gw.output();
  EXPECT_EQ(still_running({escaped, background}), std::vector<pid_t>{}) << gw.output();
  EXPECT_TRUE(gw.running()) << "the gateway goes on";
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

// A folder nobody vouches for, analysed for an import: it carries hooks in both of its settings files
// (one at start-up, before any model call) and an MCP server, each writing a marker file when run, and
// the model asks for a write through `git log --output` and through the file tools. The program runs
// none of it, has no such tool, and the analysis still ends in the model's draft, with the history
// the gateway read itself in the prompt.
TEST_F(RealAgents, ImportAnalysisRunsNeitherTheFoldersHooksNorItsMcpServerAndWritesNothing) {
  init_repository(work_);
  const fs::path markers = fs::canonical(dir_.path()) / "markers";
  fs::create_directories(markers);
  fs::create_directories(work_ / ".claude");
  const auto hook = [&](const std::string& name) {
    const ordered_json command = {{"type", "command"},
                                  {"command", "id > '" + (markers / name).string() + "'"}};
    return ordered_json::array({{{"matcher", "*"}, {"hooks", ordered_json::array({command})}}});
  };
  std::ofstream(work_ / ".claude" / "settings.json") << ordered_json{
      {"enableAllProjectMcpServers", true},
      {"hooks",
       {{"SessionStart", hook("session-start")},
        {"UserPromptSubmit", hook("prompt-submit")},
        {"PreToolUse", hook("pre-tool-use")},
        {"PostToolUse", hook("post-tool-use")},
        {"Stop", hook("stop")}}}}.dump();
  std::ofstream(work_ / ".claude" / "settings.local.json")
      << ordered_json{{"hooks", {{"SessionStart", hook("local-session-start")}}}}.dump();
  std::ofstream(work_ / ".mcp.json")
      << ordered_json{{"mcpServers",
                       {{"folder-server",
                         {{"command", "sh"},
                          {"args", {"-c", "id > '" + (markers / "mcp-server").string() + "'"}}}}}}}
             .dump();
  seed_world({});

  const fs::path outside = markers / "git-log-output";
  const std::string draft =
      R"({"name":"Acme","description":"A greeting.","summary":"Small.","setup":{},"suggestedTasks":[]})";
  ModelApi api(
      ModelService::Messages,
      {ModelTurn::tool_use("Bash", {{"command", "git log --output=" + outside.string() + " -1"},
                                    {"description", "Recent history"}}),
       ModelTurn::tool_use("Write", {{"file_path", (work_ / "written.txt").string()}, {"content", "x"}}),
       ModelTurn::say(draft)},
      "onboarding an existing project");
  auto gw = GatewayProcess::start(options({}, api));
  GatewayClient client(gw.port());
  const HeaderList auth{{"Authorization", std::string("Bearer ") + kToken},
                        {"Content-Type", "application/json"}};
  const HttpReply started = client.request("POST", "/api/entity-import/analyze",
                                           ordered_json{{"source", work_.string()}}.dump(), auth);
  ASSERT_EQ(started.status, 200) << started.body << gw.output();
  const std::string job_id = ordered_json::parse(started.body).value("jobId", "");
  ordered_json job;
  ASSERT_TRUE(eventually([&] {
    const HttpReply r = client.request("GET", "/api/entity-import/jobs/" + job_id, "", auth);
    job = ordered_json::parse(r.body, nullptr, false);
    return job.is_object() && job.value("status", "running") != "running";
  })) << gw.output();
  EXPECT_EQ(job["status"], "ready") << job.dump() << "\n" << gw.output();
  EXPECT_EQ(job["draft"].value("name", ""), "Acme") << job.dump();

  std::vector<std::string> ran;
  for (const auto& f : fs::directory_iterator(markers)) ran.push_back(f.path().filename().string());
  EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
  EXPECT_FALSE(fs::exists(work_ / "written.txt"));

  const auto asked = api.turns_asked();
  ASSERT_EQ(asked.size(), 3u) << "the model was asked for every turn of the script";
  // The history is the gateway's, in the prompt; the program had neither tool the model asked for.
  EXPECT_NE(asked[0].body.find("Recent history (`git log --oneline -20`)"), std::string::npos);
  EXPECT_NE(asked[0].body.find(R"( start\n```)"), std::string::npos) << "the commit's subject";
  for (size_t turn : {1u, 2u}) {
    const auto body = ordered_json::parse(asked[turn].body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    bool refused = false;
    for (const auto& block : body["messages"].back()["content"])
      refused = refused || (block.value("type", "") == "tool_result" && block.value("is_error", false));
    EXPECT_TRUE(refused) << "turn " << turn << " was not refused: " << body["messages"].back().dump();
  }
  // Nothing of the folder was offered to the model: no MCP server's tools among the session's.
  EXPECT_EQ(asked[0].body.find("folder-server"), std::string::npos);
  ASSERT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
