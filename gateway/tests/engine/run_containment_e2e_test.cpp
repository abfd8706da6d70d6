// Through the real gateway, a run of the executor ends whole: whatever way it ends (the program
// finishes, the task is cancelled, the gateway is stopped or killed), nothing its coding agent started
// lives on, not even what the agent hid in a session of its own with its environment cleared and its
// parent gone. A run's sandbox ends with the gateway even when its first process cannot act.

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/descendants.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace run_containment_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr auto kGone = 10s;

// Waits, up to kGone, for `pid` to run no more (a zombie runs no more).
bool gone_soon(pid_t pid) {
  return qv::test::eventually([&] { return qv::test::process_dead(pid); }, kGone);
}

struct KillAtExit {
  std::vector<pid_t> pids;
  ~KillAtExit() {  // should the gateway have missed them
    for (pid_t p : pids)
      if (p > 0) ::kill(p, SIGKILL);
  }
};

// What a run's coding agent leaves running before it goes on: a program in a session of its own with
// an empty environment whose parent exits at once, and one put in the background with nohup.
ordered_json escaping_steps(const fs::path& escaped, const fs::path& background) {
  return {{{"out", R"({"type":"system","session_id":"sess-x"})"
                   "\n"}},
          {{"sh", "setsid env -i sh -c 'sleep 300 & " + qv::test::shell_writes_pid("$!", escaped) + "'"}},
          {{"sh", "nohup sleep 300 >/dev/null 2>&1 & " + qv::test::shell_writes_pid("$!", background)}}};
}

// A home with one queued executable task whose coding agent (the fake claude) plays `steps` and
// then ends as `last` says; the start-up probe answers a version, a resumed session ends at once.
void seed_run(const qv::test::FakeCliOnPath& fake, const fs::path& home, const fs::path& work,
              ordered_json steps, ordered_json last) {
  steps.push_back(std::move(last));
  fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                               {"cases",
                                {{{"when_arg", "--resume"}, {"steps", ordered_json::array()}},
                                 {{"when_arg", "stream-json"},
                                  {"record", fake.record_path("claude")},
                                  {"steps", std::move(steps)}}}}});
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](auto& v) { v.push_back(test::auto_run_project_entity(work)); });
  world->tasks.write(
      [&](auto& v) { v = {test::queued_executable_task("t-run", "Rewrite the whole thing")}; });
  test::write_world_snapshot(home, *world);
  test::configure_claude_for_root(home);
}

// The processes of one run, once its program has left its two programs running.
struct RunProcesses {
  pid_t program = -1;
  pid_t keeper = -1;  // the first process of the run's sandbox
  pid_t escaped = -1;
  pid_t background = -1;
  // The first process may be gone already with a program that ended by itself.
  bool seen() const { return program > 0 && escaped > 0 && background > 0; }
};

RunProcesses run_processes(const qv::test::FakeCliOnPath& fake, const fs::path& escaped,
                           const fs::path& background) {
  RunProcesses p;
  ordered_json record;
  if (!qv::test::eventually([&] { return (record = fake.record("claude")).is_object(); })) return p;
  p.program = record["pid"].get<pid_t>();
  p.keeper = qv::test::parent_of(p.program);
  p.escaped = qv::test::read_pid(escaped);
  p.background = qv::test::read_pid(background);
  return p;
}

std::string token_of(const fs::path& home) {
  return qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token");
}

enum class Ending { Completes, Cancelled, Stopped, HungUp, Killed };
struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

class EveryWayARunEnds : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EveryWayARunEnds, NothingItsProgramStartedLivesOn) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const fs::path escaped = fake.dir() / "escaped.pid";
  const fs::path background = fake.dir() / "background.pid";
  const bool completes = GetParam().ending == Ending::Completes;
  const std::string result =
      ordered_json{{"type", "result"}, {"result", "Done.\nTASK_STATUS: done"}, {"session_id", "sess-x"}}
          .dump() +
      "\n";
  seed_run(fake, home.path(), work.path(), escaping_steps(escaped, background),
           completes ? ordered_json{{"out", result}} : ordered_json{{"hang", true}});
  auto gw = GatewayProcess::start(
      GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home.path()});
  const RunProcesses run = run_processes(fake, escaped, background);
  KillAtExit cleanup{{run.program, run.keeper, run.escaped, run.background}};
  ASSERT_TRUE(run.seen()) << gw.output();

  test::GatewayClient client(gw.port());
  const std::string auth = "Bearer " + token_of(home.path());
  switch (GetParam().ending) {
    case Ending::Completes: {
      // The task leaves "in progress" once its run has ended.
      ordered_json task;
      ASSERT_TRUE(qv::test::eventually([&] {
        task = ordered_json::parse(
            client.request("GET", "/api/tasks/t-run", "", {{"Authorization", auth}}).body, nullptr, false);
        return task.is_object() && task.value("status", "") != "in_progress";
      })) << task.dump()
          << gw.output();
      break;
    }
    case Ending::Cancelled: {
      const auto cancelled = client.request("POST", "/api/tasks/t-run/cancel", "", {{"Authorization", auth}});
      ASSERT_EQ(cancelled.status, 200) << cancelled.body << gw.output();
      break;
    }
    case Ending::Stopped:
      EXPECT_EQ(gw.stop(), 0) << gw.output();
      break;
    case Ending::HungUp:
      gw.stop(SIGHUP);
      break;
    case Ending::Killed:
      EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
      break;
  }
  EXPECT_TRUE(gone_soon(run.escaped)) << "the program hidden in a session of its own lives on\n"
                                      << gw.output();
  EXPECT_TRUE(gone_soon(run.background)) << "the program left in the background lives on";
  EXPECT_TRUE(gone_soon(run.program)) << "the coding agent lives on";
  if (run.keeper > 0) {
    EXPECT_TRUE(gone_soon(run.keeper)) << "the run's sandbox lives on";
  }
}

const EndingCase kEndings[] = {{"TheProgramCompletes", Ending::Completes},
                               {"TheTaskIsCancelled", Ending::Cancelled},
                               {"TheGatewayIsStopped", Ending::Stopped},
                               {"TheGatewaysTerminalHangsUp", Ending::HungUp},
                               {"TheGatewayIsKilled", Ending::Killed}};
INSTANTIATE_TEST_SUITE_P(Endings, EveryWayARunEnds, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// This test process as the reaper of orphans for the length of a test: a keeper whose gateway died is
// then its child, in its session, and the keeper's process group is not left orphaned, which would
// have the kernel wake a stopped keeper (SIGHUP, SIGCONT).
struct OrphansComeToUs {
  OrphansComeToUs() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  ~OrphansComeToUs() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    reap_orphans();
  }
};

// The gateway is killed while the first process of the run's sandbox cannot act (it is stopped):
// the run's programs end all the same, with the sandbox, and the next start finds nothing to end.
TEST(RunContainmentRestart, AStoppedSandboxEndsWithTheGatewayAndTheNextStartFindsNothing) {
  OrphansComeToUs adopted;
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const fs::path escaped = fake.dir() / "escaped.pid";
  const fs::path background = fake.dir() / "background.pid";
  seed_run(fake, home.path(), work.path(), escaping_steps(escaped, background), {{"hang", true}});
  RunProcesses run;
  {
    auto gw = GatewayProcess::start(GatewayOptions{.home = home.path()});
    run = run_processes(fake, escaped, background);
    ASSERT_TRUE(run.seen()) << gw.output();
    ASSERT_EQ(::kill(run.keeper, SIGSTOP), 0);
    ASSERT_TRUE(qv::test::eventually([&] { return qv::test::process_state(run.keeper) == 'T'; }));
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  KillAtExit cleanup{{run.program, run.keeper, run.escaped, run.background}};
  EXPECT_TRUE(gone_soon(run.escaped));
  EXPECT_TRUE(gone_soon(run.background));
  EXPECT_TRUE(gone_soon(run.program));
  EXPECT_TRUE(gone_soon(run.keeper));

  auto gw = GatewayProcess::start(GatewayOptions{.home = home.path()});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(gw.output().find("ended the programs of runs left over from before the restart"),
            std::string::npos)
      << gw.output();
}

}  // namespace run_containment_e2e_test
}  // namespace qv::gateway
