// Through the real gateway, the programs of runs are sealed in a sandbox of their own: a shell check of
// a workspace allowed on the host reads neither the gateway's token nor its credential store nor
// another workspace's files; a step of many shells stopped by any signal of the gateway runs none of
// its next commands; a program that kills every parent it can see and hides programs leaves nothing.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/sandbox.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/processes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace run_sandbox_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GatewayOptions;
using test::GatewayProcess;

// A command line no other process on the machine has.
std::string mark() {
  return "300." + std::to_string(std::stoull(random_hex(3), nullptr, 16));
}

bool none_left(const std::string& mark) {
  return qv::test::eventually([&] { return qv::test::processes_with(mark).empty(); }, 10s);
}

test::HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                     const Json& body, const std::string& bearer = "") {
  test::HeaderList headers{{"Content-Type", "application/json"}};
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  return test::GatewayClient(gw.port()).request(method, target, body.is_null() ? "" : body.dump(), headers);
}

// A self-registered account whose workspace the operator allowed on the host, with an entity whose
// folder is under the operator's run roots.
class RunSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = sandbox::missing()) GTEST_SKIP() << *missing;
    work_ = fs::canonical(root_.path()) / "work";
    fs::create_directories(work_);
    {
      auto gw = GatewayProcess::start(GatewayOptions{.home = home_.path()});
      const auto made = call(gw, "POST", "/api/auth/register",
                             {{"username", "bob"}, {"password", "a long passphrase here"}});
      ASSERT_EQ(made.status, 200) << made.body;
      bob_ = Json::parse(made.body).value("token", "");
      const auto me = call(gw, "GET", "/api/auth/me", nullptr, bob_);
      workspace_ = Json::parse(me.body).value("workspaceId", "");
      ASSERT_FALSE(workspace_.empty()) << me.body;
      EXPECT_EQ(gw.stop(), 0);
    }
    config_ = root_.write("quorvessan_world.toml", "[host]\nallowed_workspaces = [\"" + workspace_ +
                                                       "\"]\nrun_roots = [\"" + work_.string() + "\"]\n");
  }

  GatewayProcess start() {
    auto gw = GatewayProcess::start(GatewayOptions{.args = {"--config", config_}, .home = home_.path()});
    if (entity_.empty()) {
      const auto made =
          call(gw, "POST", "/api/entities", {{"name", "Anvils"}, {"localPath", work_.string()}}, bob_);
      EXPECT_EQ(made.status, 200) << made.body << gw.output();
      if (made.status == 200) entity_ = Json::parse(made.body).value("id", "");
    }
    return gw;
  }
  fs::path data() const { return home_.path() / ".quorvessan-world"; }
  std::string token() const { return qv::test::read_text_file(data() / "gateway_auth_token"); }
  // A shell check of bob's entity, as bob.
  test::HttpReply verify(GatewayProcess& gw, const std::string& command) {
    return call(gw, "POST", "/api/verifications",
                {{"kind", "shell"}, {"command", command}, {"entity_id", entity_}}, bob_);
  }

  qv::test::TempDir home_;
  qv::test::TempDir root_;
  fs::path work_;
  std::string config_;
  std::string bob_;
  std::string workspace_;
  std::string entity_;
};

TEST_F(RunSandbox, ACheckOfAnAllowedWorkspaceReadsNoneOfTheGatewaysFiles) {
  auto gw = start();
  // The credential store and another workspace's notes and project, as the gateway keeps them.
  const std::vector<fs::path> secrets = {data() / "gateway_auth_token",
                                         data() / "secrets" / "store.json",
                                         data() / "secrets" / "store.key",
                                         data() / "vault" / "workspaces" / "default" / "note.md",
                                         data() / "projects" / "default" / "site" / "plan.md",
                                         data() / "db" / "quorvessan.sqlite3"};
  for (const auto& s : secrets) {
    if (fs::exists(s)) continue;
    fs::create_directories(s.parent_path());
    std::ofstream(s) << "secret of the gateway";
  }
  std::string command;
  for (const auto& s : secrets) command += "cat '" + s.string() + "' 2>&1; ";
  command += "echo made > made.txt; pwd";
  const auto r = verify(gw, command);
  ASSERT_EQ(r.status, 200) << r.body << gw.output();
  const Json run = Json::parse(r.body);
  const std::string logs = run.value("logs", "");
  EXPECT_EQ(logs.find("secret of the gateway"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(token()), std::string::npos) << logs;
  size_t refused = 0;
  for (size_t at = 0; (at = logs.find("No such file or directory", at)) != std::string::npos; ++at) ++refused;
  for (size_t at = 0; (at = logs.find("Permission denied", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, secrets.size()) << logs;
  // Its own folder it writes, wherever it lies (the entity's notes, inside the data folder, bound in alone).
  const std::string folder = logs.substr(logs.rfind('\n') + 1);
  EXPECT_EQ(qv::test::read_text_file(fs::path(folder) / "made.txt"), "made\n") << logs;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Forty checks each wait in `sleep` before their next command; the gateway is ended by `signal`.
class ManyShells : public RunSandbox, public ::testing::WithParamInterface<int> {};

TEST_P(ManyShells, AStoppedGatewayRunsNoNextCommand) {
  constexpr int kShells = 40;
  const std::string sleep = mark();
  auto gw = start();
  std::vector<std::thread> clients;
  for (int i = 0; i < kShells; ++i) {
    clients.emplace_back([&, i] {
      try {
        verify(gw, "sleep " + sleep + "; echo i > M" + std::to_string(i) + ".txt");
      } catch (const std::exception&) {
        // The gateway went before it answered.
      }
    });
  }
  // Every shell waits in its sleep: all forty have started.
  const std::string sleeping = std::string("sleep") + '\0' + sleep + '\0';
  auto asleep = [&] {
    int n = 0;
    for (const auto& p : qv::test::processes_with(sleep)) n += p.cmdline == sleeping ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(qv::test::eventually([&] { return asleep() == kShells; }, 60s)) << asleep() << gw.output();
  gw.stop(GetParam());
  for (auto& c : clients) c.join();
  EXPECT_TRUE(none_left(sleep)) << qv::test::processes_with(sleep).size() << " left\n" << gw.output();
  int written = 0;
  for (const auto& entry : fs::directory_iterator(work_))
    written += entry.path().extension() == ".txt" ? 1 : 0;
  EXPECT_EQ(written, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ManyShells, ::testing::Values(SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A check kills every parent it can see (`kill -9 $PPID` and up), then hides programs in a session of
// their own with an empty environment and in the background: once it ends, nothing of it is alive, and
// nothing either when the gateway is killed while it runs, nor after the next start.
TEST_F(RunSandbox, AProgramThatKillsItsParentsLeavesNothing) {
  const std::string script_of =
      "p=$PPID; while [ \"$p\" -gt 0 ] 2>/dev/null; do n=$(cut -d' ' -f4 /proc/$p/stat); "
      "kill -9 $p; p=$n; done; ";
  {
    auto gw = start();
    const std::string sleep = mark();
    const auto r = verify(gw, script_of + "setsid env -i sh -c 'sleep " + sleep + " &'; nohup sleep " +
                                  sleep + " >/dev/null 2>&1 & echo hid");
    ASSERT_EQ(r.status, 200) << r.body << gw.output();
    EXPECT_EQ(Json::parse(r.body).value("logs", ""), "hid") << r.body;
    EXPECT_TRUE(none_left(sleep)) << gw.output();

    const std::string held = mark();
    std::thread client([&] {
      try {
        verify(gw, script_of + "setsid env -i sh -c 'sleep " + held + " &'; nohup sleep " + held +
                       " >/dev/null 2>&1 & sleep " + held);
      } catch (const std::exception&) {
        // The gateway went before it answered.
      }
    });
    ASSERT_TRUE(qv::test::eventually([&] { return qv::test::processes_with("sleep " + held).size() >= 3; }))
        << gw.output();
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
    client.join();
    EXPECT_TRUE(none_left(held));
    auto next = start();
    EXPECT_TRUE(qv::test::processes_with(held).empty());
    EXPECT_EQ(next.stop(), 0) << next.output();
  }
}

// Where no sandbox can be made (here: no bwrap on the gateway's PATH), the allowed workspace's check is
// refused with what is missing, and the operator's runs, with a warning that names it.
TEST_F(RunSandbox, WithoutASandboxOnlyTheOperatorRunsAndIsWarned) {
  qv::test::TempDir bin;
  for (const char* program : {"sh", "cat", "echo"}) {
    fs::create_symlink(fs::path("/bin") / program, bin.path() / program);
  }
  auto gw = GatewayProcess::start(
      GatewayOptions{.args = {"--config", config_},
                     .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"PATH", bin.path().string()}},
                     .home = home_.path()});
  const auto refused =
      call(gw, "POST", "/api/verifications", {{"kind", "shell"}, {"command", "echo ran"}}, bob_);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("bubblewrap"), std::string::npos) << refused.body;
  const auto ran =
      call(gw, "POST", "/api/verifications", {{"kind", "shell"}, {"command", "echo ran"}}, token());
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(Json::parse(ran.body).value("logs", ""), "ran");
  EXPECT_EQ(gw.stop(), 0);
  EXPECT_NE(gw.output().find("not sealed in a sandbox (bubblewrap (the bwrap program) is not installed)"),
            std::string::npos)
      << gw.output();
  EXPECT_NE(gw.output().find("runs outside a sandbox"), std::string::npos) << gw.output();
}

}  // namespace run_sandbox_e2e_test
}  // namespace qv::gateway
