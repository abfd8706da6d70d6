// What a start repairs after a stop that cut writes short, through the real binary: the temporary
// files of cut-short writes in the gateway's own folders go (nothing else does), and the mirror's
// task notes missing since its mark are written again, while a clean stop leaves nothing to look at.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::startup_repairs_e2e_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "startup-repairs-token";

test::GatewayOptions options_for(const fs::path& home) {
  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  return options;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StartupRepairs, TheTemporaryFilesOfCutShortWritesGoAndNothingElse) {
  qv::test::TempDir home;
  const fs::path data = home.path() / ".quorvessan-world";
  const std::vector<fs::path> left = {
      data / (".control_state.json." + new_uuid() + ".tmp"),
      data / "vaults" / (".bearer.json." + new_uuid() + ".tmp"),
      data / "secrets" / (".store.json." + new_uuid() + ".tmp"),
      data / "creation_sessions" / (".s1.json." + new_uuid() + ".tmp"),
      data / "uploads" / "chat" / "default" / "s1" / (".upload-" + new_uuid() + ".tmp"),
  };
  // Alike in name, not the writers' own, or in a folder the gateway does not write that way.
  const std::vector<fs::path> kept = {
      data / "notes.tmp",
      data / ".control_state.json.tmp",
      data / "uploads" / "chat" / "default" / "s1" / "report (2).tmp",
      home.path() / (".elsewhere." + new_uuid() + ".tmp"),
  };
  for (const auto& p : left) write_bytes(p, "cut short");
  for (const auto& p : kept) write_bytes(p, "mine");

  auto gw = test::GatewayProcess::start(options_for(home.path()));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_NE(gw.output().find("removed 5 temporary files that cut-short writes left"), std::string::npos)
      << gw.output();
  EXPECT_EQ(gw.stop(), 0);
}

TEST(StartupRepairs, TaskNotesMissingSinceTheMirrorsMarkAreWrittenAgain) {
  qv::test::TempDir home;
  const fs::path tasks =
      home.path() / ".quorvessan-world" / "vault" / "workspaces" / "default" / "inbox" / "tasks";
  auto start = [&] { return test::GatewayProcess::start(options_for(home.path())); };
  std::string id;
  {
    auto gw = start();
    test::GatewayClient client(gw.port());
    auto made = client.request(
        "POST", "/api/tasks", R"({"title":"Kept note"})",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
    ASSERT_EQ(made.status, 200) << made.body;
    id = Json::parse(made.body).value("id", "");
    ASSERT_EQ(gw.stop(), 0);
  }
  fs::path note;
  for (const auto& entry : fs::directory_iterator(tasks)) {
    if (entry.path().filename().string().ends_with("-kept-note.md")) note = entry.path();
  }
  ASSERT_FALSE(note.empty());
  const std::string text = [&] {
    std::ifstream in(note, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(text.find("id: \"" + id + "\""), std::string::npos) << text;

  // A clean stop marked every note written: a start looks at nothing, and a note removed by hand
  // stays removed.
  fs::remove(note);
  {
    auto gw = start();
    EXPECT_EQ(gw.stop(), 0);
    EXPECT_EQ(gw.output().find("wrote again what the mirror lacked"), std::string::npos) << gw.output();
  }
  EXPECT_FALSE(fs::exists(note));

  // What a stop that cut writes off leaves: a mark from before the task. Its note is written again.
  // The repair runs once the gateway serves: its report is in the output by the end of the run.
  write_bytes(home.path() / ".quorvessan-world" / "vault" / ".notes-written", "2000-01-01T00:00:00Z\n");
  {
    auto gw = start();
    EXPECT_TRUE(gw.wait_for_output("wrote again what the mirror lacked task_notes=1")) << gw.output();
    EXPECT_EQ(gw.stop(), 0);
  }
  EXPECT_TRUE(fs::exists(note));
}

TEST(StartupRepairs, AMirrorWithoutItsMarkIsRepairedAcrossStopsAndEveryNoteComesBack) {
  qv::test::TempDir home;
  const fs::path vault = home.path() / ".quorvessan-world" / "vault";
  const fs::path tasks = vault / "workspaces" / "default" / "inbox" / "tasks";
  auto start = [&] { return test::GatewayProcess::start(options_for(home.path())); };
  constexpr int kTasks = 600;  // with their feed events, more than two batches
  {
    auto gw = start();
    test::GatewayClient client(gw.port());
    for (int i = 0; i < kTasks; ++i) {
      auto made = client.request(
          "POST", "/api/tasks", R"({"title":"Task )" + std::to_string(i) + R"("})",
          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
      ASSERT_EQ(made.status, 200) << made.body;
    }
    ASSERT_EQ(gw.stop(), 0);
  }
  // The mirror moved away, its mark with it; a read-me emptied by a cut.
  fs::remove_all(vault);
  write_bytes(vault / "workspaces" / "default" / "README.md", "");

  // A stop right after the start ends the repair where it is; the next start goes on, and between
  // them every note is back, none twice.
  size_t written = 0;
  auto count_written = [](const std::string& output) {
    size_t total = 0;
    const std::string key = "wrote again what the mirror lacked task_notes=";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
      total += std::stoul(output.substr(at + key.size()));
    }
    return total;
  };
  auto notes = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); ++it) {
      n += it->path().extension() == ".md" ? 1 : 0;
    }
    return n;
  };
  {
    auto gw = start();
    EXPECT_EQ(gw.stop(), 0);
    written += count_written(gw.output());
  }
  {
    auto gw = start();
    const auto until = std::chrono::steady_clock::now() + test::GatewayProcess::kWait;
    while (notes() < static_cast<size_t>(kTasks) && std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(gw.running()) << gw.output();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the first run left is reported once written.
    if (written < static_cast<size_t>(kTasks)) {
      EXPECT_TRUE(gw.wait_for_output("wrote again what the mirror lacked")) << gw.output();
    }
    EXPECT_EQ(gw.stop(), 0);
    written += count_written(gw.output());
  }
  EXPECT_EQ(written, static_cast<size_t>(kTasks));
  EXPECT_EQ(notes(), static_cast<size_t>(kTasks));
  EXPECT_GT(fs::file_size(vault / "workspaces" / "default" / "README.md"), 0u);
  EXPECT_TRUE(fs::exists(vault / ".notes-written"));
}

}  // namespace
}  // namespace qv::gateway::startup_repairs_e2e_test
