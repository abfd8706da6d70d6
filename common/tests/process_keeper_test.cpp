// A run is kept whole: what its program starts ends with it however the program hid it (a session of
// its own, an environment cleared, two forks), when the program exits, when the run is cancelled and
// when the process that runs it is killed. Real children throughout: sh, setsid, env, sleep.

#include "common/process_keeper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/process.hpp"
#include "common/sandbox.hpp"
#include "testing/fake_cli.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv {
namespace process_keeper_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits, up to `limit`, for `pid` to be gone (a zombie counts: it runs no more).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return test::eventually([&] { return test::process_dead(pid); }, limit);
}

// Waits for `pid`'s state (as /proc/PID/stat shows it) to be `state`.
bool state_becomes(pid_t pid, char state) {
  return test::eventually([&] { return test::process_state(pid) == state; });
}

// Whether `signal` waits to be taken by `pid` (sent to the process or to one of its threads).
bool signal_pending(pid_t pid, int signal) {
  std::istringstream status(test::read_text_file("/proc/" + std::to_string(pid) + "/status"));
  const unsigned long long bit = 1ull << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
  }
  return false;
}

// The numbers a script wrote to `file` ("$$ $PPID", say), once it has written them.
std::vector<pid_t> read_pids(const fs::path& file, size_t count) {
  std::vector<pid_t> pids;
  const bool written = test::eventually([&] {
    std::ifstream in(file);
    pids.clear();
    for (pid_t p = 0; pids.size() < count && in >> p;) pids.push_back(p);
    return pids.size() == count;
  });
  return written ? pids : std::vector<pid_t>{};
}

// The command that hides a `sleep 300` the way a program escaping its run would: a session of its
// own, an empty environment, and its parent gone at once. Its process id goes to `pid_file`.
std::string escaping_sleep(const fs::path& pid_file, bool ignore_term = false) {
  return "setsid env -i sh -c '" + std::string(ignore_term ? "trap \"\" TERM; " : "") +
         "sleep 300 & echo $! > " + pid_file.string() + "'";
}

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.timeout = 60s;  // a stuck child must not stall the suite
  o.kill_grace = 300ms;
  return o;
}

// Kills what a failed case left, so that it does not outlive the suite.
struct KillAtExit {
  std::vector<pid_t> pids;
  ~KillAtExit() {
    for (pid_t p : pids)
      if (p > 0) ::kill(p, SIGKILL);
  }
};

// Keepers keep runs where no sandbox can be made: these cases run as there.
class ProcessKeeper : public ::testing::Test {
 protected:
  void SetUp() override { sandbox::pretend_missing("bubblewrap (the bwrap program) is not installed"); }
  void TearDown() override { sandbox::pretend_missing(std::nullopt); }
};

TEST_F(ProcessKeeper, WhatARunLeftRunningEndsWithIt) {
  struct Case {
    const char* name;
    std::string script;  // what the program does once it has hidden one that escapes
    bool ignore_term;    // the hidden program ignores TERM: KILL after the grace ends it
    bool cancel;         // the run is cancelled once the escaped program runs
    ProcessEnd end;
    int exit_code;
  };
  const Case cases[] = {
      {"the program exits", "echo done", false, false, ProcessEnd::Exited, 0},
      {"the program fails", "exit 3", false, false, ProcessEnd::Exited, 3},
      {"the escaped program ignores TERM", "echo done", true, false, ProcessEnd::Exited, 0},
      {"the run is cancelled", "sleep 300", false, true, ProcessEnd::Cancelled, -1},
      {"the run is cancelled, TERM ignored", "trap '' TERM; sleep 300", true, true, ProcessEnd::Cancelled,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "escaped.pid";
    ProcessOptions o = shell(escaping_sleep(pid_file, c.ignore_term) + "; " + c.script);
    std::stop_source stop;
    o.stop = stop.get_token();
    std::thread stopper;
    if (c.cancel) {
      stopper = std::thread([&] {
        test::read_pid(pid_file);
        stop.request_stop();
      });
    }
    auto r = run_process_blocking(std::move(o));
    if (stopper.joinable()) stopper.join();
    const pid_t escaped = test::read_pid(pid_file);
    KillAtExit cleanup{{escaped}};
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->end, c.end);
    if (c.end == ProcessEnd::Exited) {
      EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    }
    ASSERT_GT(escaped, 0);
    // Ended before the run answered; the wait only covers the kernel's bookkeeping.
    EXPECT_TRUE(gone_within(escaped, 10s)) << "the escaped program outlived its run";
  }
}

// The process running the helper is killed (SIGKILL: nothing of it runs any more): its run's program
// and what that program hid end all the same, and the keeper with them.
TEST_F(ProcessKeeper, TheRunEndsWhenTheProcessRunningItIsKilled) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "escaped.pid";
  const fs::path ids = dir.path() / "ids";
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto r = run_process_blocking(
        shell(escaping_sleep(pid_file) + "; echo $$ $PPID > " + ids.string() + "; sleep 300"));
    ::_exit(r ? 0 : 1);
  }
  const auto program_and_keeper = read_pids(ids, 2);
  const pid_t escaped = test::read_pid(pid_file);
  KillAtExit cleanup{{escaped, program_and_keeper.empty() ? -1 : program_and_keeper[0],
                      program_and_keeper.empty() ? -1 : program_and_keeper[1]}};
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_EQ(program_and_keeper.size(), 2u);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(gone_within(escaped, 10s)) << "the escaped program outlived the process that ran it";
  EXPECT_TRUE(gone_within(program_and_keeper[0], 10s)) << "the program outlived the process that ran it";
  EXPECT_TRUE(gone_within(program_and_keeper[1], 10s)) << "the keeper outlived the process that ran it";
}

// The kernel's parent-death signal follows the thread that started the keeper, not the process: the
// thread ending while the process lives leaves the run going, and it finishes as it would have.
TEST_F(ProcessKeeper, TheThreadThatStartedARunEndingLeavesItRunning) {
  namespace asio = boost::asio;
  test::TempDir dir;
  const fs::path go = dir.path() / "go";
  asio::io_context io;
  std::optional<Result<ProcessResult>> result;
  std::atomic<bool> running{false};
  ProcessOptions o = shell("while [ ! -e " + go.string() + " ]; do sleep 0.05; done; echo finished");
  pid_t program = 0;
  o.on_start = [&running, &program](int pid) {
    program = pid;
    running = true;
  };
  asio::co_spawn(io, run_process(std::move(o)),
                 [&](std::exception_ptr, Result<ProcessResult> r) { result = std::move(r); });
  pid_t starter_thread = 0;
  std::thread starter([&] {
    starter_thread = ::gettid();
    while (!running && !io.stopped()) io.run_one();
  });
  starter.join();
  ASSERT_TRUE(running);
  // Gone from the process's threads, the thread has had its children told (the kernel does that
  // before it takes the thread off the list); once the keeper has taken the signal in, the program
  // may finish.
  const fs::path thread_entry = "/proc/self/task/" + std::to_string(starter_thread);
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(thread_entry); }));
  const pid_t keeper = test::parent_of(program);
  ASSERT_GT(keeper, 0);
  ASSERT_TRUE(test::eventually([&] { return !signal_pending(keeper, SIGUSR1); }));
  std::ofstream(go) << "";
  io.run();
  ASSERT_TRUE(result && *result) << (result ? result->error().joined() : "no result");
  EXPECT_EQ((*result)->end, ProcessEnd::Exited);
  EXPECT_EQ((*result)->status_text(), "exit status: 0");
  EXPECT_EQ((*result)->out, "finished\n");
}

// A keeper whose starter died while it could not end the run (stopped, here) is found by the next
// start's sweep and killed with everything beneath it; a keeper whose starter lives is left be.
TEST_F(ProcessKeeper, TheSweepEndsWhatAnAbandonedKeeperKeeps) {
  test::TempDir dir;
  // A HOME of this test's own: the sweep takes every abandoned keeper of its user and HOME, and the
  // tests run beside this one leave theirs for a moment when they kill what started them.
  const test::ScopedEnv home("HOME", dir.path().string());
  const fs::path pid_file = dir.path() / "escaped.pid";
  const fs::path ids = dir.path() / "ids";
  const fs::path ended_file = dir.path() / "ended";
  // A run of ours that goes on meanwhile.
  const fs::path own_ids = dir.path() / "own-ids";
  std::stop_source stop;
  ProcessOptions own = shell("echo $$ $PPID > " + own_ids.string() + "; sleep 300");
  own.stop = stop.get_token();
  std::optional<Result<ProcessResult>> own_result;
  std::thread own_run([&] { own_result = run_process_blocking(std::move(own)); });
  const auto own_program_and_keeper = read_pids(own_ids, 2);

  // The stopped keeper's next parent: a reaper of orphans in our session, so that its process group
  // is not left orphaned, which would wake it (SIGHUP, SIGCONT).
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(2);
    const pid_t owner = ::fork();
    if (owner == 0) {
      auto r = run_process_blocking(
          shell(escaping_sleep(pid_file) + "; echo $$ $PPID > " + ids.string() + "; exec sleep 300"));
      ::_exit(r ? 0 : 1);
    }
    const auto program_and_keeper = read_pids(ids, 2);
    if (program_and_keeper.size() != 2 || test::read_pid(pid_file) <= 0) ::_exit(3);
    if (::kill(program_and_keeper[1], SIGSTOP) != 0 || !state_becomes(program_and_keeper[1], 'T')) ::_exit(4);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    std::ofstream(ended_file) << end_abandoned_runs();
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(reaper, &status, 0);
  const bool own_alive = own_program_and_keeper.size() == 2 && !test::process_dead(own_program_and_keeper[0]);
  stop.request_stop();
  own_run.join();
  const auto program_and_keeper = read_pids(ids, 2);
  const pid_t escaped = test::read_pid(pid_file);
  KillAtExit cleanup{{escaped, program_and_keeper.empty() ? -1 : program_and_keeper[0],
                      program_and_keeper.empty() ? -1 : program_and_keeper[1]}};
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(program_and_keeper.size(), 2u);
  // The keeper, its program and the program that escaped.
  EXPECT_EQ(test::read_text_file(ended_file), "3");
  EXPECT_TRUE(gone_within(escaped, 10s));
  EXPECT_TRUE(gone_within(program_and_keeper[0], 10s));
  EXPECT_TRUE(gone_within(program_and_keeper[1], 10s));
  EXPECT_TRUE(own_alive) << "the sweep ended a run whose starter lives";
  ASSERT_TRUE(own_result && *own_result);
  EXPECT_EQ((*own_result)->end, ProcessEnd::Cancelled);
}

// The keeper's argument is no command: given by hand it starts nothing.
TEST_F(ProcessKeeper, TheKeepersArgumentByHandStartsNothing) {
  test::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  ProcessOptions o;
  o.program = "/proc/self/exe";  // as the child sees it: this very program
  o.args = {std::string(keeper::kArgument), "sh", "-c", "touch " + marker.string()};
  o.timeout = 60s;
  auto r = run_process_blocking(std::move(o));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(r->err.find("for this program's own use"), std::string::npos) << r->err;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace process_keeper_test
}  // namespace qv
