// The port of a gateway that is still loading its world refuses connections instead of taking them
// and leaving them unanswered, through the real binary. The world is held half-loaded by a snapshot
// file that is a named pipe: the gateway waits on it until the test writes the snapshot. And a
// program the gateway started, left running when the gateway is killed, does not keep the port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::LoopbackPort;

// The errno of a plain connect to the loopback port; 0 when the connection was made.
int connect_error(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Opens the pipe for writing once the gateway has opened it for reading (a writer that would wait
// for a reader is refused at once with ENXIO); -1 when the gateway ended first or never got there.
int writer_once_read(const fs::path& pipe, GatewayProcess& gw) {
  const auto give_up = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < give_up && gw.running()) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(StartupListener, APortWhoseWorldIsStillLoadingRefusesAndThenServes) {
  qv::test::TempDir home;
  const fs::path data = home.path() / ".quorvessan-world";
  fs::create_directories(data);
  const fs::path snapshot = data / "control_state.json";
  ASSERT_EQ(::mkfifo(snapshot.c_str(), 0600), 0) << std::strerror(errno);

  LoopbackPort reserved(false);
  GatewayOptions options;
  options.args = {"--port", reserved.text()};
  options.ephemeral_port = false;
  options.home = home.path();
  GatewayProcess gw(options);

  const int pipe = writer_once_read(snapshot, gw);
  ASSERT_GE(pipe, 0) << "the gateway never read its snapshot\n" << gw.output();
  // The port is the gateway's by now (it is bound before the world is read), and refuses.
  EXPECT_EQ(connect_error(reserved.port()), ECONNREFUSED);
  EXPECT_THROW(GatewayClient(reserved.port()).get("/health"), std::runtime_error);
  EXPECT_EQ(gw.stdout_text().find("listening on"), std::string::npos) << gw.output();

  ControlState world;
  world.tasks.write([](std::vector<Task>& tasks) {
    Task t;
    t.id = "from-the-snapshot";
    t.title = "Loaded before serving";
    t.created_at = "2026-03-01T10:00:00+00:00";
    tasks.push_back(t);
  });
  const std::string text = json::to_json_pretty(qv::test::run_coro(world.snapshot()));
  ASSERT_NE(::fcntl(pipe, F_SETFL, 0), -1);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(pipe, text.data() + done, text.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  ::close(pipe);

  ASSERT_EQ(gw.wait_listening(), reserved.port()) << gw.output();
  GatewayClient client(reserved.port());
  EXPECT_EQ(client.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  // The world it went on with is the one the pipe gave it.
  EXPECT_NE(gw.stdout_text().find("Loaded control state from disk"), std::string::npos) << gw.output();
}

// The sockets among the descriptors of process `pid`.
std::vector<std::string> sockets_of(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) {
      found.push_back(entry.path().filename().string() + " -> " + target.string());
    }
  }
  return found;
}

// The parent of `pid` and whether it has stopped, as /proc/PID/stat shows them.
pid_t parent_process_of(pid_t pid) {
  const std::string stat = qv::test::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 4 > stat.size() ? 0 : std::atoi(stat.c_str() + close + 4);
}
bool stops_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = qv::test::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StartupListener, AProgramLeftRunningByAKilledGatewayDoesNotHoldItsPort) {
  using Json = nlohmann::ordered_json;
  // The start-up check of the configured brain runs `claude`; its test prompt never ends.
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"record", fake.record_path("claude").string()},
                               {"steps", {{{"hang", true}}}},
                               {"cases", {{{"when_arg", "--version"}, {"steps", {{{"out", "1.0.0\n"}}}}}}}});
  qv::test::TempDir dir;
  LoopbackPort reserved(false);
  GatewayOptions options;
  options.args = {"--port", reserved.text(), "--config",
                  dir.write("quorvessan_world.toml", "[llm]\nprovider = \"claude-code\"\n")};
  options.ephemeral_port = false;
  // A sandbox ends its program with the gateway whatever is stopped; only where none can be made (no
  // bwrap on the gateway's PATH) does a keeper stand between them, and a stopped keeper can leave it.
  qv::test::TempDir no_sandbox;
  for (const char* folder : {"/usr/bin", "/bin"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename();
      std::error_code made;
      if (name != "bwrap") std::filesystem::create_symlink(it->path(), no_sandbox.path() / name, made);
    }
  }
  options.env = {{"PATH", fake.dir().string() + ":" + no_sandbox.path().string()}};

  // The program's keeper would end it with the gateway; stopped, it cannot, and the program is left
  // running as it would be if its keeper had been killed. Meanwhile this process takes in orphans, so
  // that the kernel does not wake the stopped keeper (a process group left orphaned with a stopped
  // member is sent SIGHUP and SIGCONT).
  pid_t program = -1;
  pid_t keeper = -1;
  struct EndProgram {
    pid_t& pid;
    pid_t& keeper;
    EndProgram(pid_t& p, pid_t& k) : pid(p), keeper(k) { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~EndProgram() {
      if (pid > 0) ::kill(pid, SIGKILL);
      if (keeper > 0) ::kill(keeper, SIGKILL);
      ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
      if (keeper > 0) ::waitpid(keeper, nullptr, 0);
    }
  } end_program{program, keeper};
  {
    GatewayProcess first(options);
    ASSERT_EQ(first.wait_listening(), reserved.port()) << first.output();
    const Json run = fake.wait_for_run("claude", "-p", GatewayProcess::kWait);
    ASSERT_FALSE(run.is_null()) << first.output();
    program = run["pid"].get<pid_t>();
    // Its standard input is the null device and its outputs are pipes: no socket is its own, nor its
    // keeper's.
    EXPECT_EQ(sockets_of(program), std::vector<std::string>{});
    keeper = parent_process_of(program);
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(sockets_of(keeper), std::vector<std::string>{});
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(stops_soon(keeper));
    EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_FALSE(qv::test::process_dead(program)) << "the program went with the gateway; nothing was shown";

  // The next gateway on the same port, at once, while the old program still runs.
  fake.set_scenario("claude", {{"steps", {{{"out", "OK\n"}}}}});
  GatewayProcess second(options);
  ASSERT_EQ(second.wait_listening(), reserved.port()) << second.output();
  EXPECT_EQ(GatewayClient(reserved.port()).get("/health").status, 200) << second.output();
  EXPECT_FALSE(qv::test::process_dead(program));
  EXPECT_EQ(second.stop(), 0) << second.output();
}

}  // namespace
}  // namespace qv::gateway
