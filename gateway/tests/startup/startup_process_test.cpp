// The program's life cycle: command line, start-up failure and shutdown, through the real binary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::LoopbackPort;

// A closed terminal or ssh session sends SIGHUP, a Ctrl-\ SIGQUIT: each is a request to stop.
TEST(GatewayLifecycle, InterruptTerminateHangupAndQuitStopCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    auto gw = GatewayProcess::start();
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    EXPECT_EQ(gw.stop(signal), 0) << "signal " << signal << "\n" << gw.output();
  }
}

// Stopped by a hang-up or a quit while a run's program works, the gateway stops as on SIGTERM: the
// program is ended, the world is flushed with the run's session and the exit is clean.
TEST(GatewayLifecycle, HangupAndQuitMidRunEndTheRunsProgramAndFlushTheWorld) {
  const std::vector<std::pair<int, std::string>> signals = {{SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    qv::test::FakeCliOnPath fake({"claude"});
    qv::test::TempDir home;
    qv::test::TempDir work;
    qv::test::TempDir marks;
    const auto started = marks.path() / "session-started";
    fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                                 {"cases",
                                  {{{"when_arg", "stream-json"},
                                    {"record", fake.record_path("claude")},
                                    {"steps",
                                     {{{"out", R"({"type":"system","session_id":"sess-1"})"
                                               "\n"}},
                                      {{"sh", "touch '" + started.string() + "'"}},
                                      {{"hang", true}}}}}}}});
    {
      auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
      world->entities.write([&](auto& v) { v.push_back(test::auto_run_project_entity(work.path())); });
      world->tasks.write(
          [&](auto& v) { v = {test::queued_executable_task("t-run", "Add the greeting file")}; });
      test::write_world_snapshot(home.path(), *world);
      test::configure_claude_for_root(home.path());
    }
    GatewayProcess gw({.home = home.path()});
    const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(started)) << gw.output();
    const auto record = fake.record("claude");
    ASSERT_TRUE(record.is_object()) << gw.output();
    const pid_t program = record["pid"].get<pid_t>();
    struct EndAtExit {
      pid_t pid;
      ~EndAtExit() { ::kill(pid, SIGKILL); }  // should the gateway have missed it
    } leftover{program};

    EXPECT_EQ(gw.stop(signal), 0) << gw.output();
    EXPECT_TRUE(qv::test::dies_soon(program)) << gw.output();
    const std::string log = gw.output();
    EXPECT_NE(log.find("Shutdown signal received (" + name + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Graceful shutdown: control state flushed"), std::string::npos) << log;
    const auto saved = test::saved_world(home.path());
    ASSERT_EQ(saved.external_agent_runs.size(), 1u) << log;
    EXPECT_EQ(saved.external_agent_runs.front().taskId, "t-run");
    // Kept with its session, as a stop by SIGTERM keeps it, for the next start to resume.
    EXPECT_EQ(saved.external_agent_runs.front().metadata.value("sessionId", ""), "sess-1") << log;
  }
}

// A plain TCP connection to the gateway's loopback port; -1 when it is refused.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one request: whether all of it went.
bool ask(int fd) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Reads until the gateway closes the connection: what it answered, or "" when it closed or reset the
// connection without an answer.
std::string read_answer(int fd) {
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

// Connections made before the stop that had not sent their request yet are answered, not dropped as
// idle: the listener stops first, and what then arrives is told the gateway is stopping.
TEST(GatewayLifecycle, AStopAnswersTheConnectionsItHadAccepted) {
  auto gw = GatewayProcess::start();
  // Answered once first, so that the connections below wait for no slow first request: each has the
  // header time-out from its connect on.
  ASSERT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_to(gw.port());
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  // Each is the gateway's once it has answered another request after it: the listener took them in order.
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  ASSERT_EQ(::kill(gw.pid(), SIGTERM), 0);
  bool refused = false;
  for (const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    const int probe = connect_to(gw.port());
    refused = probe < 0;
    if (probe >= 0) ::close(probe);
  }
  ASSERT_TRUE(refused) << "the listener still took connections\n" << gw.output();
  // Every request sent before any answer is read: the stop waits for them only so long.
  std::vector<bool> sent;
  for (const int fd : waiting) sent.push_back(ask(fd));
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(sent[i]);
    const std::string answer = read_answer(waiting[i]);
    ::close(waiting[i]);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer << "\n" << gw.output();
    EXPECT_NE(answer.find("The gateway is stopping"), std::string::npos) << answer;
  }
  EXPECT_EQ(gw.wait_exit(), 0) << gw.output();
}

TEST(GatewayLifecycle, StartSubcommandWithOpenFlagServes) {
  // Stands in for the desktop's opener, so that no real browser is started.
  qv::test::FakeCliOnPath opener({"xdg-open"});
  opener.set_scenario("xdg-open", {{"exit", 0}});
  auto gw = GatewayProcess::start({.args = {"start", "--open"}});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(GatewayLifecycle, GlobalOptionsBeforeTheSubcommandApplyToIt) {
  auto gw = GatewayProcess::start(
      {.args = {"--port", "0", "--config", "~/q.toml", "start"}, .ephemeral_port = false});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_TRUE(std::filesystem::exists(gw.home() / "q.toml"));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(GatewayLifecycle, PortInUseEndsStartUpWithStatusOne) {
  LoopbackPort held;
  GatewayProcess gw({.args = {"--port", std::to_string(held.port())}, .ephemeral_port = false});
  EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
  const std::string err = gw.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(held.port())), std::string::npos) << err;
  EXPECT_NE(err.find("\n\nCaused by:\n    "), std::string::npos) << err;
}

TEST(GatewayLifecycle, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2},          {{"--port"}, 2},         {{"--port", "70000"}, 2},
      {{"--port", "-1"}, 2},     {{"--port", "abc"}, 2},  {{"stop"}, 2},
      {{"start", "--bogus"}, 2}, {{"start", "extra"}, 2}, {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    GatewayProcess gw({.args = c.args, .ephemeral_port = false});
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(gw.wait_exit(), c.status) << joined << "\n" << gw.output();
    if (c.status != 0) {
      EXPECT_FALSE(gw.stderr_text().empty()) << joined;
    }
    EXPECT_EQ(gw.stdout_text().find("listening on"), std::string::npos) << joined;
  }
}

}  // namespace
}  // namespace qv::gateway
