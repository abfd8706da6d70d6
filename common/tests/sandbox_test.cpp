// Children in their sandbox, real ones (sh, setsid, env, sleep, cat) through the process helper: a
// run ends as one whatever its program kills or hides and whatever kills the process running it, and
// a sealed program sees neither the hidden folders nor a writable system.

#include "common/sandbox.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/process.hpp"
#include "testing/growing_limit.hpp"
#include "testing/processes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv {
namespace sandbox_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = sandbox::missing()) GTEST_SKIP() << *missing;
  }
  void TearDown() override { sandbox::hide_folders({}); }
};

// A `sleep` no other process on the machine runs: its command line is the mark.
std::string marked_sleep() {
  return "sleep 300." + std::to_string(std::stoull(random_hex(3), nullptr, 16));
}

bool none_left(const std::string& mark) {
  return test::eventually([&] { return test::processes_with(mark).empty(); }, 10s);
}

// What a program does that kills every parent it can see, then hides programs: in a session of its
// own with its environment cleared and its parent gone, and in the background with nohup.
std::string killing_and_hiding(const std::string& sleep) {
  return "p=$PPID; while [ \"$p\" -gt 0 ] 2>/dev/null; do n=$(cut -d' ' -f4 /proc/$p/stat); kill -9 $p; "
         "p=$n; done; setsid env -i sh -c '" +
         sleep + " &'; nohup " + sleep + " >/dev/null 2>&1 & echo started";
}

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.timeout = 60s;
  o.kill_grace = 300ms;
  return o;
}

TEST_F(Sandbox, AProgramThatKillsItsParentsAndHidesProgramsLeavesNothing) {
  for (bool sealed : {false, true}) {
    const std::string sleep = marked_sleep();
    auto o = shell(killing_and_hiding(sleep));
    if (sealed) o.sealed.emplace();
    auto r = run_process_blocking(std::move(o));
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->out, "started\n") << r->err;
    EXPECT_TRUE(none_left(sleep)) << "sealed=" << sealed;
  }
}

// The process running the helper is killed (SIGKILL): the run's program and what it hid end with it.
TEST_F(Sandbox, TheRunEndsWhenTheProcessRunningItIsKilled) {
  test::TempDir dir;
  const fs::path started = dir.path() / "started";
  const std::string sleep = marked_sleep();
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto o = shell("setsid env -i sh -c '" + sleep + " & " + sleep + "' & touch " + started.string() + "; " +
                   sleep);
    o.sealed.emplace();
    o.sealed->paths.push_back(dir.path());
    auto r = run_process_blocking(std::move(o));
    ::_exit(r ? 0 : 1);
  }
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(started) && test::processes_with(sleep).size() >= 3; }));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(none_left(sleep));
}

// A sealed program reads and writes its folder, and neither sees the hidden folder nor writes the
// system; a folder of its own inside the hidden one is bound in alone.
TEST_F(Sandbox, ASealedProgramSeesItsFolderAndNothingHidden) {
  test::TempDir data;
  test::TempDir work;
  std::ofstream(data.path() / "gateway_auth_token") << "secret";
  fs::create_directories(data.path() / "notes" / "mine");
  std::ofstream(data.path() / "notes" / "mine" / "note.md") << "mine";
  fs::create_directories(data.path() / "notes" / "theirs");
  std::ofstream(data.path() / "notes" / "theirs" / "note.md") << "theirs";
  sandbox::hide_folders({data.path()});

  auto o = shell(
      "cat " + (data.path() / "gateway_auth_token").string() + "; echo \"token=$?\"; " +
      "echo made > made.txt && echo wrote; touch /usr/qv-sandbox-probe 2>/dev/null || echo system-read-only");
  o.cwd = work.path();
  o.sealed.emplace();
  auto r = run_process_blocking(std::move(o));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_NE(r->err.find("No such file or directory"), std::string::npos) << r->err;
  EXPECT_EQ(r->out, "token=1\nwrote\nsystem-read-only\n") << r->err;
  EXPECT_EQ(test::read_text_file(work.path() / "made.txt"), "made\n");

  auto inside = shell("cat note.md; echo; cat ../theirs/note.md; echo \"theirs=$?\"; echo more > more.txt");
  inside.cwd = data.path() / "notes" / "mine";
  inside.sealed.emplace();
  r = run_process_blocking(std::move(inside));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->out, "mine\ntheirs=1\n") << r->err;
  EXPECT_EQ(test::read_text_file(data.path() / "notes" / "mine" / "more.txt"), "more\n");
}

// A program given a grace gets it: TERM reaches it, and what it answers is the run's status.
TEST_F(Sandbox, ATimedOutProgramGetsItsGrace) {
  const auto o = shell("trap 'echo term; exit 5' TERM; echo ready; while :; do sleep 0.05; done");
  // A time-out that lands before the trap is set shows nothing of the grace.
  Result<ProcessResult> r = fail("not run");
  test::with_growing_limit(500ms, [&](std::chrono::milliseconds limit) {
    auto once = o;
    once.timeout = limit;
    once.kill_grace = 5s;
    r = run_process_blocking(std::move(once));
    return !r || r->out.starts_with("ready\n");
  });
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->end, ProcessEnd::TimedOut);
  EXPECT_EQ(r->out, "ready\nterm\n");
  EXPECT_EQ(r->exit_code, 5);
}

// A program that is not there is found missing before anything is started.
TEST_F(Sandbox, AMissingProgramStartsNothing) {
  for (const char* program : {"/nonexistent/tailscale", "qv-no-such-program"}) {
    ProcessOptions o;
    o.program = program;
    bool started = false;
    o.on_start = [&started](int) { started = true; };
    auto r = run_process_blocking(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().joined().find("No such file or directory"), std::string::npos) << r.error().joined();
    EXPECT_FALSE(started);
  }
}

}  // namespace sandbox_test
}  // namespace qv
