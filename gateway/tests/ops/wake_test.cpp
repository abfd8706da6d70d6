// The wake assertion: what counts as work in flight, and the holder child it starts and ends.

#include "gateway/src/ops/wake.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/state/control_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::wake_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Checks the wake assertion in three layers: counting work in a `ControlState`, building the
// holder's command line, and a `PowerAssertion` running real child processes. The counting takes
// the time as an argument, so this fixed instant makes ages exact to the minute. The process tests
// write small shell scripts as holders, drive `apply` from a coroutine, and compare the captured
// log as a whole, so an extra or missing start, failure or release shows up.
const Timestamp kNow = *parse_rfc3339("2025-06-01T12:00:00Z");

// Gives the age as text because `createdAt` is a string: 61 minutes before noon is 10:59 the same
// day.
std::string minutes_ago(int minutes) {
  return format_rfc3339(kNow - std::chrono::minutes(minutes));
}

TEST(WakeReasonsTest, CountsWorkInFlight) {
  struct Case {
    std::string name;
    std::function<void(ControlState&)> seed;
    WakeReasons expected;
  };
  auto approval = [](std::string created, ApprovalStatus status) {
    // Captured by value, because the seed runs later in the loop, when the parameters of the outer
    // lambda are gone.
    return [created, status](ControlState& w) {
      w.approvals.write([&](std::vector<ApprovalRequest>& v) {
        ApprovalRequest a;
        a.id = "a";
        a.createdAt = created;
        a.status = status;
        v.push_back(a);
      });
    };
  };
  auto task = [](TaskStatus status, bool needs_human, std::optional<Json> metadata) {
    return [=](ControlState& w) {
      w.tasks.write([&](std::vector<Task>& v) {
        Task t;
        t.id = "t";
        t.status = status;
        t.requires_human_approval = needs_human;
        t.metadata = metadata;
        v.push_back(t);
      });
    };
  };
  auto run = [](std::string status) {
    return [status](ControlState& w) {
      w.external_agent_runs.rewrite_all([&](std::vector<ExternalAgentRun>& v) {
        ExternalAgentRun r;
        r.status = status;
        v.push_back(r);
      });
    };
  };
  const Json executable_text = {{"executable", "true"}};
  // Expected counts stand in the order runs, approvals, tasks. An approval counts while younger
  // than an hour: 59 minutes gives 1, exactly 60 gives 0. A time that does not parse counts as
  // nothing rather than failing.
  const std::vector<Case> cases = {
      {"empty world", [](ControlState&) {}, {}},
      {"running run", run("running"), {1, 0, 0}},
      {"finished run", run("completed"), {}},
      {"run status is exact", run("Running"), {}},
      {"approval 59 minutes old", approval(minutes_ago(59), ApprovalStatus::Pending), {0, 1, 0}},
      {"approval 61 minutes old", approval(minutes_ago(61), ApprovalStatus::Pending), {}},
      {"approval exactly an hour old", approval(minutes_ago(60), ApprovalStatus::Pending), {}},
      {"approved approval", approval(minutes_ago(1), ApprovalStatus::Approved), {}},
      {"approval with a bad time", approval("yesterday", ApprovalStatus::Pending), {}},
      {"executable as text", task(TaskStatus::Queued, false, executable_text), {0, 0, 1}},
      {"executable as boolean", task(TaskStatus::Queued, false, Json{{"executable", true}}), {0, 0, 1}},
      {"executable as other text", task(TaskStatus::Queued, false, Json{{"executable", "TRUE"}}), {}},
      {"needs a human", task(TaskStatus::Queued, true, executable_text), {}},
      {"in progress", task(TaskStatus::InProgress, false, executable_text), {}},
      {"no metadata", task(TaskStatus::Queued, false, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps one row's seed out of the next row's counts.
    ControlState world;
    c.seed(world);
    const WakeReasons got = wake_reasons(world, kNow);
    EXPECT_EQ(got.running_external_runs, c.expected.running_external_runs);
    EXPECT_EQ(got.recent_pending_approvals, c.expected.recent_pending_approvals);
    EXPECT_EQ(got.waiting_executable_tasks, c.expected.waiting_executable_tasks);
    EXPECT_EQ(got.any(), c.expected.any());
  }
}

TEST(WakeHolderCommandTest, DefaultAndSetting) {
  {
    qv::test::ScopedEnv env("QUORVESSAN_WORLD_WAKE_COMMAND", std::nullopt);
    const auto words = wake_holder_command(4242);
    // Stops the test here on an empty list, where `front()` and `end() - 4` would be undefined.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "systemd-inhibit");
    EXPECT_EQ(words[1], "--what=idle:sleep");
    // `tail --pid` quits once process 4242 is gone, and systemd-inhibit holds its lock only while
    // that command runs, so the lock cannot long outlive a gateway that died without releasing it.
    EXPECT_EQ(std::vector<std::string>(words.end() - 4, words.end()),
              (std::vector<std::string>{"tail", "--pid=4242", "-f", "/dev/null"}));
  }
  {
    qv::test::ScopedEnv env("QUORVESSAN_WORLD_WAKE_COMMAND", "  /opt/hold  --for={pid}\t{pid}{pid} ");
    // Spaces and tabs both separate words, and blanks at either end add no empty ones. Each
    // `{pid}` is replaced, even twice in a word, so `{pid}{pid}` with 7 becomes `77`.
    EXPECT_EQ(wake_holder_command(7), (std::vector<std::string>{"/opt/hold", "--for=7", "77"}));
  }
  {
    // A setting of blanks alone holds no word to run, so it falls back to the default like an
    // unset one.
    qv::test::ScopedEnv env("QUORVESSAN_WORLD_WAKE_COMMAND", "   ");
    EXPECT_EQ(wake_holder_command(7).front(), "systemd-inhibit");
  }
}

// Whether a process of ours still exists, reaped or not: a zombie keeps its /proc entry.
bool process_exists(int pid) {
  return pid > 0 && fs::exists("/proc/" + std::to_string(pid));
}

// Suspends the coroutine instead of sleeping the thread, which leaves the executor free to run
// other work, such as noticing that a holder has ended.
asio::awaitable<void> pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
}

// Each test gets its own fixture, and with it an empty folder and an empty log. `holder.sh` ends
// in `exec`, so the sleep takes over the shell's process id and killing that id leaves no orphan
// behind.
class PowerAssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written aside and renamed: `args` appears only once it holds the line, never empty.
    write_script("holder.sh",
                 "echo \"$@\" > \"$1/args.part\" && mv \"$1/args.part\" \"$1/args\"\nexec sleep 600\n");
    write_script("quits.sh", "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
  }
  void write_script(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // The script sees the folder as `$1`, where it writes `args`, and this process's id as `$2`.
  std::vector<std::string> command(const std::string& script) const {
    return {(dir_.path() / script).string(), dir_.path().string(), std::to_string(::getpid())};
  }

  qv::test::TempDir dir_;
  qv::test::LogCapture log_{"quorvessan_world::power", spdlog::level::info};
};

TEST_F(PowerAssertionTest, StartsOnceAndEndsAndReapsTheHolder) {
  int pid = -1;
  qv::test::run_coro([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    PowerAssertion assertion(executor, command("holder.sh"));
    co_await assertion.apply(true);
    EXPECT_TRUE(assertion.held());
    pid = assertion.holder_pid();
    EXPECT_TRUE(process_exists(pid));
    // Asking again while held must not start a second child, which would show as a new id and a
    // further log line.
    co_await assertion.apply(true);
    EXPECT_EQ(assertion.holder_pid(), pid);  // still the first holder
    const auto give_up = std::chrono::steady_clock::now() + qv::test::patience();
    while (!fs::exists(dir_.path() / "args") && std::chrono::steady_clock::now() < give_up) co_await pause();
    // Sent only after the wait for `args`: an earlier kill could end the script before it had
    // written its line. If the wait runs out, the comparison of that line fails below.
    co_await assertion.apply(false);
    EXPECT_FALSE(assertion.held());
    EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie is left
    // Releasing when nothing is held is a no-op, so the log below has a single release line.
    co_await assertion.apply(false);
  }());
  std::ifstream args(dir_.path() / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, dir_.path().string() + " " + std::to_string(::getpid()));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"power: holding the machine awake (work in flight)",
                                                    "power: released the wake assertion (idle)"}));
}

TEST_F(PowerAssertionTest, AHolderThatCannotRunIsReportedAndTriedAgain) {
  qv::test::run_coro([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> absent = {(dir_.path() / "absent").string()};
    PowerAssertion missing(executor, absent);
    // A failed start is logged, not thrown, and leaves nothing held, so the next call tries again
    // and logs the same line a second time.
    co_await missing.apply(true);
    EXPECT_FALSE(missing.held());
    co_await missing.apply(true);

    // Started, then gone at once, as systemd-inhibit is without a login manager.
    PowerAssertion quits(executor, command("quits.sh"));
    co_await quits.apply(true);
    const auto give_up = std::chrono::steady_clock::now() + qv::test::patience();
    // No `apply` call happens during this wait, so the assertion has to notice the child's end on
    // its own.
    while (log_.text().find("ended by itself") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      co_await pause();
    }
    // The release is still logged although the holder has already gone.
    co_await quits.apply(false);
  }());
  const auto lines = log_.lines();
  // Two failed starts, one start, one early end and one release make five; asserting the size
  // first keeps the indexing below in range.
  ASSERT_EQ(lines.size(), 5u) << log_.text();
  const std::string unavailable = "power: caffeinate unavailable error=could not start " +
                                  (dir_.path() / "absent").string() + ": No such file or directory";
  EXPECT_EQ(lines[0], unavailable);
  EXPECT_EQ(lines[1], unavailable);
  EXPECT_EQ(lines[2], "power: holding the machine awake (work in flight)");
  // Carries both the exit status and what `quits.sh` wrote to stderr, so the log tells why the
  // holder ended.
  EXPECT_EQ(
      lines[3],
      "power: caffeinate unavailable error=the holder ended by itself (exit status: 1): Failed to connect to "
      "bus: No such file or directory");
  EXPECT_EQ(lines[4], "power: released the wake assertion (idle)");
}

}  // namespace
}  // namespace qv::gateway::wake_test
