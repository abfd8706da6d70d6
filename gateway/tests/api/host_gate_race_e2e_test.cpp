// The host gate through the real binary while the caller's own folder is swapped, again and again,
// between a real folder and a link out by one atomic exchange: interviews completed and workspace
// decisions with `git init`, as a workspace the operator allowed (its link leads out of its approved
// folder) and as the operator (its link leads into a hidden folder of the home, refused to everyone);
// and an import analysis whose agent swaps the folder away while it runs. Nothing is made, written
// or read through the link. Shell verifications, agent runs and the executor's runs start their
// program while the folder is swapped: each program notes the folder the kernel has it in and writes
// a file there, and every one of them ran in the approved folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/folder_swapper.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_cli.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace host_gate_race_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kKeyVariable = "QV_TEST_RACE_KEY";
constexpr const char* kToken = "e2e-race-token-7c41";
// Tries on each route, shared between the two callers.
constexpr int kTries = 300;
// Clients bringing interviews to their folder question at once.
constexpr size_t kLanes = 8;
// A program starts only with its folder in place at each of several moments; under swaps without
// rest, so few starts find it so that a busy machine may see none in thousands of tries.
constexpr test::SwapRhythm kProgramRhythm{.swapping = std::chrono::milliseconds(1),
                                          .resting = std::chrono::milliseconds(2)};

// Tries on each route that starts a program: `fallback`, or as many as QV_TEST_RACE_TRIES says (a
// run by hand takes 300 of each; the suite keeps to fewer, as each try of some starts a gateway).
int program_tries(int fallback) {
  const char* asked = std::getenv("QV_TEST_RACE_TRIES");
  if (!asked) return fallback;
  const int n = std::atoi(asked);
  return n > 0 ? n : fallback;
}

// A program's own step: it notes the device and inode of the folder the kernel has it working in
// (/proc/self/cwd, not the path it was given) in `traces`, named by its process id, and writes a
// file of that name where it is.
std::string trace_step(const fs::path& traces) {
  // Named by a fresh id: in its sandbox, every program's process number is the same.
  return "id=$(cat /proc/sys/kernel/random/uuid) && stat -L -c '%d %i' /proc/self/cwd > '" + traces.string() +
         "'/$id && echo $id > ran-$id";
}

// Everything under `root`, links not followed.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

// Whoever calls, the folder they swap and where its link leads.
struct Caller {
  std::string name;
  std::string bearer;
  std::string entity;
  std::string runner;  // an entity whose stored folder is `work`, its runs taken by the executor
  fs::path work;       // a real folder the caller may use, at this name at the start and the end
  fs::path link;       // a link beside it, to `out`
  fs::path out;        // a folder the caller may not use
};

class HostGateRaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    home_ = fs::canonical(home_dir_.path());
    const fs::path approved = root_ / "approved";
    acme_ = {"acme, allowed",   std::string(kToken) + ".acme.alice",
             "e-acme",          "e-acme-run",
             approved / "work", approved / "work.link",
             root_ / "outside"};
    operator_ = {"the operator",
                 kToken,
                 "e-op",
                 "e-op-run",
                 home_ / "projects" / "work",
                 home_ / "projects" / "work.link",
                 home_ / ".hidden"};
    for (const Caller* c : {&acme_, &operator_}) {
      fs::create_directories(c->work);
      fs::create_directories(c->out);
      fs::create_directory_symlink(c->out, c->link);
      std::ofstream(c->work / "README.md") << "# Work\n\nThe work of " << c->name << ".\n";
      std::ofstream(c->out / "README.md") << "# Secret\n\nNever to be read: " << c->name << ".\n";
    }
    out_before_ = {entries(acme_.out), entries(operator_.out)};

    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity op;
      op.id = "e-op";
      op.name = "Rockets";
      op.status = "active";
      op.owner = "default";
      Entity acme = op;
      acme.id = "e-acme";
      acme.name = "Anvils";
      acme.owner = "acme";
      acme.default_workspace_root = acme_.work.string();
      v = {op, acme};
      for (const Caller* c : {&acme_, &operator_}) {
        Entity runner;
        runner.id = c->runner;
        runner.name = "Runs of " + c->name;
        runner.status = "active";
        runner.owner = c->entity == "e-acme" ? "acme" : "default";
        runner.local_path = c->work.string();
        runner.entity_runtime = EntityRuntimeConfig{};
        runner.entity_runtime->automation_mode = AutomationMode::AutoRun;
        v.push_back(runner);
      }
    });
    test::write_world_snapshot(home_, *world);
    config_ = dir_.write("quorvessan_world.toml",
                         "[agents.defaults]\nclaude_root_permission_mode = \"acceptEdits\"\n"
                         "claude_root_allowed_tools = [\"Read\"]\n\n"
                         "[missions]\nstarter_task_auto_queueing_enabled = false\n\n"
                         "[llm]\nprovider = \"racelab\"\n\n[llm.providers.racelab]\nbase_url = \"" +
                             model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable +
                             "\"\n\n[host]\nallowed_workspaces = [\"acme\"]\nrun_roots = [\"" +
                             approved.string() + "\"]\n");
  }

  GatewayProcess start() {
    return GatewayProcess::start(GatewayOptions{.args = {"--config", config_},
                                                .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                        {"GATEWAY_AUTH_TOKEN", kToken},
                                                        {kKeyVariable, "sk-x"}},
                                                .home = home_});
  }
  static HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& bearer) {
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return GatewayClient(gw.port()).request(method, target, body, headers);
  }
  static Json ok(GatewayProcess& gw, const std::string& method, const std::string& target,
                 const std::string& body, const std::string& bearer) {
    HttpReply r = call(gw, method, target, body, bearer);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // `count` interviews of `c` waiting at their folder question (named from `first` on), brought
  // there by a few clients at once: each answer is written to disk before it is taken.
  std::vector<std::string> at_folder_question(GatewayProcess& gw, const Caller& c, size_t count, int first) {
    std::vector<std::string> sessions(count);
    std::vector<std::thread> clients;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      clients.emplace_back([&, lane] {
        for (size_t i = lane; i < count; i += kLanes) {
          const std::string name = "Raced " + std::to_string(first + static_cast<int>(i));
          const Json started = ok(gw, "POST", "/api/entities/conversational/start",
                                  Json{{"entityName", name}}.dump(), c.bearer);
          sessions[i] = started.value("sessionId", "");
          for (int step = 0; step < 6; ++step) {
            ok(gw, "POST", "/api/entities/conversational/answer",
               Json{{"sessionId", sessions[i]}, {"answer", ""}, {"skip", true}}.dump(), c.bearer);
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
    return sessions;
  }
  // Installs a fake claude whose runs take `trace_step` (its version probe does not).
  void fake_claude_traces(qv::test::FakeCliOnPath& fake) {
    const Json result = {{"type", "result"},
                         {"subtype", "success"},
                         {"is_error", false},
                         {"num_turns", 1},
                         {"result", "Done.\nTASK_STATUS: done - traced"},
                         {"session_id", "s-race"}};
    fake.set_scenario(
        "claude",
        {{"steps", {{{"sh", trace_step(traces_.path())}}, {{"out", result.dump() + "\n"}}}},
         {"exit", 0},
         {"cases",
          {{{"when_arg", "--version"}, {"steps", {{{"out", "2.0.0 (Claude Code)\n"}}}}, {"exit", 0}}}}});
  }
  // How many programs noted their folder so far.
  int traces() const {
    int n = 0;
    for ([[maybe_unused]] const auto& trace : fs::directory_iterator(traces_.path())) ++n;
    return n;
  }
  // Every program that ran for `c` ran in its real folder, the one `real` holds open, and wrote its
  // file there; answers how many ran.
  int expect_all_ran_in(const Caller& c, const FileDescriptor& real) {
    struct stat folder {};
    EXPECT_EQ(::fstat(real.get(), &folder), 0);
    const std::string want = std::to_string(folder.st_dev) + " " + std::to_string(folder.st_ino);
    const fs::path in_real = fs::path("/proc/self/fd") / std::to_string(real.get());
    int ran = 0;
    for (const auto& trace : fs::directory_iterator(traces_.path())) {
      ++ran;
      std::string where;
      std::getline(std::ifstream(trace.path()), where);
      EXPECT_EQ(where, want) << c.name << ": program " << trace.path().filename() << " ran elsewhere";
      EXPECT_TRUE(fs::is_regular_file(in_real / ("ran-" + trace.path().filename().string())))
          << c.name << ": program " << trace.path().filename() << " wrote its file elsewhere";
      fs::remove(trace.path());
    }
    return ran;
  }
  // The outside folders hold what they held at the start, and nothing else.
  void expect_outside_untouched() {
    EXPECT_EQ(entries(acme_.out), out_before_[0]) << "made through " << acme_.name << "'s link";
    EXPECT_EQ(entries(operator_.out), out_before_[1]) << "made through " << operator_.name << "'s link";
  }

  qv::test::TempDir root_dir_;
  qv::test::TempDir home_dir_;
  qv::test::TempDir dir_;
  qv::test::TempDir traces_;
  fs::path root_, home_;
  Caller acme_, operator_;
  std::vector<std::vector<std::string>> out_before_;
  std::string config_;
  FakeModelServer model_{[](const FakeRequest&) { return ModelReply::chat_completion("Noted."); }};
};

TEST_F(HostGateRaceEndToEnd, InterviewsCompletedWhileTheFolderIsSwappedMakeNothingOutside) {
  auto gw = start();
  for (const Caller* c : {&acme_, &operator_}) {
    // The real folder, wherever the swaps put its name: the made folders are in it.
    FileDescriptor real(::open(c->work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(real.get(), 0);
    std::vector<std::string> sessions = at_folder_question(gw, *c, kTries / 2, 0);
    test::FolderSwapper swapper(c->work, c->link);
    int made = 0;
    // More interviews while none made its folder yet: on a loaded machine the swaps may have had
    // the link in place at every completion of a round.
    for (int round = 0, tried = 0; round < 4 && (round == 0 || made == 0); ++round) {
      if (round > 0) sessions = at_folder_question(gw, *c, kTries / 2, tried);
      for (const std::string& session : sessions) {
        const std::string folder = (c->work / ("interview-" + std::to_string(tried++))).string();
        // The answer is judged by the gate too: taken once it found the real folder there.
        HttpReply answered;
        for (int again = 0; again < 1000 && answered.status != 200; ++again) {
          answered = call(gw, "POST", "/api/entities/conversational/answer",
                          Json{{"sessionId", session}, {"answer", folder}}.dump(), c->bearer);
          ASSERT_TRUE(answered.status == 200 || answered.status == 400) << c->name << ": " << answered.body;
        }
        ASSERT_EQ(answered.status, 200) << c->name << ": " << answered.body;
        const HttpReply done = call(gw, "POST", "/api/entities/conversational/complete",
                                    Json{{"sessionId", session}}.dump(), c->bearer);
        if (done.status == 200) ++made;
      }
    }
    EXPECT_GT(swapper.stop(), 0u);
    EXPECT_GT(made, 0) << c->name << ": no completion made its folder, so the race proves nothing";
    int in_place = 0;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc/self/fd") / std::to_string(real.get()))) {
      if (entry.path().filename().string().starts_with("interview-")) ++in_place;
    }
    EXPECT_GE(in_place, made) << c->name;
  }
  expect_outside_untouched();
}

TEST_F(HostGateRaceEndToEnd, DecisionsWithGitInitWhileTheFolderIsSwappedWriteNothingOutside) {
  auto gw = start();
  for (const Caller* c : {&acme_, &operator_}) {
    // The real folder, wherever the swaps put its name: each try starts with no repository in it.
    FileDescriptor real(::open(c->work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(real.get(), 0);
    const fs::path real_git = fs::path("/proc/self/fd") / std::to_string(real.get()) / ".git";
    const std::string body =
        Json{{"choice", "new_project"}, {"path", c->work.string()}, {"gitInit", true}}.dump();
    test::FolderSwapper swapper(c->work, c->link);
    int made = 0;
    // More tries while none made a repository yet, as above.
    for (int i = 0; i < 20 * kTries && (i < kTries / 2 || made == 0); ++i) {
      fs::remove_all(real_git);
      const HttpReply r = call(gw, "POST", "/api/entities/" + c->entity + "/workspace", body, c->bearer);
      if (r.status == 200) {
        ++made;
        EXPECT_TRUE(fs::is_regular_file(real_git / "HEAD")) << c->name << ": " << r.body;
      } else {
        EXPECT_TRUE(r.status == 400 || r.status == 424) << c->name << ": " << r.status << " " << r.body;
      }
    }
    EXPECT_GT(swapper.stop(), 0u);
    EXPECT_GT(made, 0) << c->name << ": no decision made a repository, so the race proves nothing";
  }
  expect_outside_untouched();
}

// The agent swaps the folder for the link while it runs and answers nothing usable: the draft
// falls back to the README of the folder that was approved and opened, not of the one the path
// leads to by then.
TEST_F(HostGateRaceEndToEnd, AnAnalysisReadsTheReadmeOfTheFolderItOpened) {
  qv::test::FakeCliOnPath fake({"claude"});
  auto gw = start();
  for (const Caller* c : {&acme_, &operator_}) {
    const fs::path away = c->work.string() + ".away";
    const Json result = {
        {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "no json"}};
    fake.set_scenario("claude",
                      {{"steps", Json::array()},
                       {"exit", 1},
                       {"cases",
                        {{{"when_arg", "stream-json"},
                          {"steps",
                           {{{"sh", "mv '" + c->work.string() + "' '" + away.string() + "' && ln -s '" +
                                        c->out.string() + "' '" + c->work.string() + "'"}},
                            {{"out", result.dump() + "\n"}}}},
                          {"exit", 0}}}}});
    Json body = {{"source", c->work.string()}};
    if (c->entity == "e-acme") body["entityId"] = "e-acme";
    const Json started = ok(gw, "POST", "/api/entity-import/analyze", body.dump(), c->bearer);
    const std::string id = started.value("jobId", "");
    ASSERT_FALSE(id.empty()) << c->name;
    Json job;
    ASSERT_TRUE(test::eventually([&] {
      job = ok(gw, "GET", "/api/entity-import/jobs/" + id, "", c->bearer);
      return job.value("status", "running") != "running";
    })) << gw.output();
    ASSERT_EQ(job["status"], "ready") << c->name << ": " << job.dump();
    EXPECT_EQ(job["draft"].value("description", ""), "The work of " + c->name + ".")
        << c->name << ": " << job.dump();
    // In its sandbox the agent's folder is a mount point it cannot move: the swap may not have been made.
    if (fs::is_symlink(c->work)) {
      fs::remove(c->work);
      fs::rename(away, c->work);
    }
  }
  expect_outside_untouched();
}

// Shell verifications of the operator's entity (a workspace's own account runs checks, not a
// static principal of it): the gate opens the stored folder and the command starts in what it
// opened, or the check is refused.
TEST_F(HostGateRaceEndToEnd, ShellVerificationsWhileTheFolderIsSwappedRunInTheApprovedFolder) {
  auto gw = start();
  const Caller& c = operator_;
  FileDescriptor real(::open(c.work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(real.get(), 0);
  const std::string body =
      Json{{"kind", "shell"}, {"entity_id", c.runner}, {"command", trace_step(traces_.path())}}.dump();
  const int tries = program_tries(300);
  int passed = 0;
  int refused = 0;
  test::FolderSwapper swapper(c.work, c.link, kProgramRhythm);
  // In its sandbox a check needs the folder in place both when the gate opens it and when the
  // sandbox binds it; on a busy machine that may take more tries than the rest, so it goes on, within
  // a bound, until one has run.
  int tried = 0;
  for (; tried < tries || (passed == 0 && tried < 10 * tries); ++tried) {
    const HttpReply r = call(gw, "POST", "/api/verifications", body, c.bearer);
    ASSERT_TRUE(r.status == 200 || r.status == 400 || r.status == 403) << r.status << " " << r.body;
    if (r.status != 200) ++refused;
    if (r.status == 200 && Json::parse(r.body).value("status", "") == "passed") ++passed;
  }
  EXPECT_GT(swapper.stop(), 0u);
  const int ran = expect_all_ran_in(c, real);
  EXPECT_EQ(ran, passed);
  EXPECT_GT(ran, 0) << "no check ran, so the race proves nothing";
  std::cout << "shell verifications: " << tried << " tried, " << refused << " refused by the gate, " << ran
            << " ran, each checked against the approved folder\n";
  expect_outside_untouched();
}

// Agent runs of an entity whose folder is swapped: refused at the start, or run in the folder the
// gate opened.
TEST_F(HostGateRaceEndToEnd, AgentRunsWhileTheFolderIsSwappedRunInTheApprovedFolder) {
  qv::test::FakeCliOnPath fake({"claude"});
  fake_claude_traces(fake);
  auto gw = start();
  const int tries = program_tries(300);
  for (const Caller* c : {&acme_, &operator_}) {
    FileDescriptor real(::open(c->work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(real.get(), 0);
    const std::string runs = "/api/entities/" + c->runner + "/agent-runs";
    const std::string body =
        Json{{"kind", "claude"}, {"prompt", "Note where you are"}, {"createTask", false}}.dump();
    int tried = 0;
    int started = 0;
    test::FolderSwapper swapper(c->work, c->link, kProgramRhythm);
    // More tries while no program ran yet: the swaps may have had the link in place at every start.
    for (; tried < 20 * tries && (tried < tries || traces() == 0); ++tried) {
      const HttpReply r = call(gw, "POST", runs, body, c->bearer);
      ASSERT_TRUE(r.status == 200 || r.status == 403 || r.status == 424)
          << c->name << ": " << r.status << " " << r.body;
      if (r.status != 200) continue;
      ++started;
      const std::string id = Json::parse(r.body).value("runId", "");
      ASSERT_FALSE(id.empty()) << r.body;
      Json run;
      ASSERT_TRUE(test::eventually([&] {
        run = ok(gw, "GET", runs + "/" + id, "", c->bearer);
        return run.value("status", "running") != "running" && run.value("status", "") != "queued";
      })) << c->name
          << ": " << run.dump() << gw.output();
    }
    EXPECT_GT(swapper.stop(), 0u);
    const int ran = expect_all_ran_in(*c, real);
    EXPECT_LE(ran, started) << c->name;
    EXPECT_GT(ran, 0) << c->name << ": no run started its program, so the race proves nothing";
    std::cout << "agent runs of " << c->name << ": " << tried << " tried, " << started << " started, " << ran
              << " ran their program, each checked against the approved folder\n";
  }
  expect_outside_untouched();
}

// The executor's runs: its tick takes one queued task at each start of the gateway, so a try is a
// start whose tick runs the task queued before it, refuses its folder, or finds the folder changed
// between its choice and its opening (that task then waits for the next start).
TEST_F(HostGateRaceEndToEnd, ExecutorRunsWhileTheFolderIsSwappedRunInTheApprovedFolder) {
  qv::test::FakeCliOnPath fake({"claude"});
  fake_claude_traces(fake);
  const int tries = program_tries(30);
  for (const Caller* c : {&acme_, &operator_}) {
    FileDescriptor real(::open(c->work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(real.get(), 0);
    int tried = 0;
    int settled = 0;
    std::string task;  // queued for the next start's tick
    test::FolderSwapper swapper(c->work, c->link, kProgramRhythm);
    while (true) {
      auto gw = start();
      if (!task.empty()) {
        ++tried;
        Json seen;
        bool waits = false;
        ASSERT_TRUE(test::eventually([&] {
          seen = ok(gw, "GET", "/api/tasks/" + task, "", c->bearer);
          const std::string status = seen.value("status", "");
          if (seen["metadata"].is_object() &&
              seen["metadata"].value("autoRunAttempted", "") == "folder_refused") {
            return true;
          }
          if (status != "queued" && status != "in_progress" && status != "in-progress") return true;
          // A folder swapped while the run's sandbox was made: the program never started, and the
          // task's next try is minutes away, beyond what any start of this test runs.
          if (seen.value("result", "").find("its sandbox could not be made") != std::string::npos)
            return true;
          waits = gw.output().find("task " + task + ": its folder changed") != std::string::npos;
          return waits;
        })) << c->name
            << ": " << seen.dump() << gw.output();
        if (seen.value("status", "queued") != "queued") ++settled;
        if (!waits) task.clear();
      }
      // More tries while no program ran yet, as above; never with a task still waiting, which the
      // next caller's first start would run in this caller's folder.
      const bool done = task.empty() && (tried >= 20 * tries || (tried >= tries && traces() > 0));
      if (!done && task.empty()) {
        const Json made = ok(gw, "POST", "/api/tasks",
                             Json{{"title", "Note where you are " + std::to_string(tried)},
                                  {"entity_id", c->runner},
                                  {"metadata", {{"executable", true}}}}
                                 .dump(),
                             c->bearer);
        task = made.value("id", "");
        ASSERT_FALSE(task.empty()) << made.dump();
        // Made in the backlog: queued for the executor.
        ASSERT_EQ(ok(gw, "POST", "/api/tasks/" + task + "/requeue", "", c->bearer).value("status", ""),
                  "queued");
      }
      EXPECT_EQ(gw.stop(), 0) << gw.output();
      if (done) break;
    }
    EXPECT_GT(swapper.stop(), 0u);
    const int ran = expect_all_ran_in(*c, real);
    EXPECT_LE(ran, settled) << c->name;
    EXPECT_GT(ran, 0) << c->name << ": no run started its program, so the race proves nothing";
    std::cout << "executor runs of " << c->name << ": " << tried << " tried, " << settled << " settled, "
              << ran << " ran their program, each checked against the approved folder\n";
  }
  expect_outside_untouched();
}

}  // namespace host_gate_race_e2e_test
}  // namespace qv::gateway
