// Programs left behind by a child are adopted, reaped when they end, and ended on request, while
// the children run_process started keep their own exit status. Each case runs in a forked child,
// the only process that becomes a reaper of orphans.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/descendants.hpp"
#include "common/process.hpp"
#include "testing/fake_cli.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child and answers its exit status (0 when it held).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return !stat.good();
}

// A program that starts `command` in a session of its own and exits at once, leaving it behind: run
// uncontained, as a run that is kept leaves nothing.
ProcessOptions leave_behind(const std::string& command) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "setsid sh -c '" + command + "' </dev/null >/dev/null 2>&1 &"};
  o.contained = false;
  return o;
}

TEST(Descendants, AProgramLeftBehindIsEndedAndReaped) {
  qv::test::TempDir dir;
  const auto pid_file = dir.path() / "left.pid";
  EXPECT_EQ(in_child([&] {
              if (!adopt_orphans()) return 1;
              if (!run_process_blocking(leave_behind("echo $$ > " + pid_file.string() + "; exec sleep 60")))
                return 2;
              const pid_t left = qv::test::read_pid(pid_file);
              if (left <= 0) return 3;
              if (end_descendants(2s) != 1) return 5;
              return gone(left) ? 0 : 6;  // ended, and reaped: no zombie left either
            }),
            0);
}

TEST(Descendants, OrphansAreReapedWithoutTakingTheExitOfAStartedChild) {
  qv::test::TempDir dir;
  EXPECT_EQ(in_child([&] {
              if (!adopt_orphans()) return 1;
              // Orphans that end on their own, reaped over and over while started children come and go.
              std::atomic<bool> done{false};
              std::atomic<int> reaped{0};
              std::thread reaper([&] {
                while (!done) {
                  reaped += static_cast<int>(reap_orphans());
                  std::this_thread::sleep_for(1ms);
                }
              });
              int wrong = 0;
              for (int i = 0; i < 20; ++i) {
                if (!run_process_blocking(leave_behind("sleep 0.05"))) ++wrong;
                ProcessOptions seven;
                seven.program = "/bin/sh";
                seven.args = {"-c", "exit 7"};
                // Our own child: a sandbox's first process would come back to us as one more orphan.
                seven.contained = false;
                auto r = run_process_blocking(seven);
                if (!r || r->exit_code != 7) ++wrong;
              }
              // Every orphan ends within a moment of its start; the count says when all were reaped.
              qv::test::eventually([&] { return reaped >= 20; });
              done = true;
              reaper.join();
              reaped += static_cast<int>(reap_orphans());
              if (wrong != 0) return 2;
              return reaped == 20 ? 0 : 3;
            }),
            0);
}

}  // namespace
}  // namespace qv
