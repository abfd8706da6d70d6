// A full disk under load, then freed: every refusal is a 503 that says so, nothing refused shows up
// afterwards (nor after a restart), every 2xx is kept, and writes go on once there is room again.
//
// The gateway's data folder is a small file system of the test's own (tmpfs, which needs root: the
// test is skipped otherwise), filled to the last byte by a file that is then removed.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/small_disk.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::disk_full {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "disk-full-operator-token";

test::HeaderList auth() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

struct Write {
  std::string kind;  // "rule" or "task"
  std::string tag;
  int status = 0;
  std::string body;
};

std::set<std::string> rule_tags(test::GatewayClient& client) {
  std::set<std::string> tags;
  auto reply = client.get("/api/orchestration/rules", auth());
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return tags;
  for (const auto& rule : Json::parse(reply.body)) {
    if (rule.contains("match_tag") && rule["match_tag"].is_string())
      tags.insert(rule["match_tag"].get<std::string>());
  }
  return tags;
}

std::set<std::string> task_titles(test::GatewayClient& client) {
  std::set<std::string> titles;
  for (int offset = 0;; offset += 200) {
    auto reply = client.get("/api/tasks?limit=200&offset=" + std::to_string(offset), auth());
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return titles;
    const Json page = Json::parse(reply.body);
    for (const auto& t : page["items"]) titles.insert(t["title"].get<std::string>());
    if (!page.value("hasMore", false)) return titles;
  }
}

TEST(DiskFull, AFullDiskRefusesWith503AndKeepsNothingItRefused) {
  qv::test::TempDir home;
  test::SmallDisk data(home.path() / ".quorvessan-world", "48m");
  if (!data.mounted()) GTEST_SKIP() << data.why_not();
  test::GatewayOptions options;
  options.home = home.path();
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  auto gw = test::GatewayProcess::start(options);

  // One kind of write at a time: the journal's rows (rules) and the task table's rows (tasks).
  std::mutex mutex;
  std::vector<Write> writes;
  const auto filler = data.at() / "filler";
  for (const char* kind : {"rule", "task"}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> full{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        test::GatewayClient client(gw.port());
        for (int n = 0; !stop; ++n) {
          Write write{kind, std::string(kind) + "-w" + std::to_string(w) + "-" + std::to_string(n), 0, {}};
          try {
            auto reply =
                write.kind == "rule"
                    ? client.request("POST", "/api/orchestration/rules",
                                     R"({"match_tag":")" + write.tag + R"("})", auth())
                    : client.request("POST", "/api/tasks", R"({"title":")" + write.tag + R"("})", auth());
            write.status = reply.status;
            write.body = reply.body;
          } catch (const std::exception& e) {
            write.body = e.what();
          }
          {
            std::lock_guard lock(mutex);
            writes.push_back(std::move(write));
          }
          if (!full) std::this_thread::sleep_for(5ms);
        }
      });
    }
    // Each phase lasts until it has shown what it is for: the writes answered since the write
    // numbered `from`, kept (2xx) or not, and by how many writers.
    auto answered_since = [&](size_t from, bool kept) {
      std::lock_guard lock(mutex);
      std::set<std::string> by;
      size_t n = 0;
      for (size_t i = from; i < writes.size(); ++i) {
        const Write& w = writes[i];
        if (w.kind != kind || (w.status >= 200 && w.status < 300) != kept) continue;
        ++n;
        by.insert(w.tag.substr(0, w.tag.rfind('-')));
      }
      return std::make_pair(n, by.size());
    };
    auto written = [&] {
      std::lock_guard lock(mutex);
      return writes.size();
    };
    struct StopWriters {
      std::atomic<bool>& stop;
      std::vector<std::thread>& writers;
      ~StopWriters() {
        stop = true;
        for (auto& t : writers) {
          if (t.joinable()) t.join();
        }
      }
    } stop_writers{stop, writers};
    // Writes are kept; then the disk fills and every writer is refused; then, with room again,
    // every writer's writes are kept again.
    const size_t before = written();
    ASSERT_TRUE(qv::test::eventually([&] { return answered_since(before, true).first >= 16; }))
        << kind << gw.output();
    ASSERT_TRUE(test::fill_to_the_last_byte(filler));
    const size_t filled = written();
    full = true;
    ASSERT_TRUE(qv::test::eventually([&] { return answered_since(filled, false).second == 8; }))
        << kind << ": the full disk did not refuse every writer\n"
        << gw.output();
    std::filesystem::remove(filler);
    const size_t freed = written();
    full = false;
    ASSERT_TRUE(qv::test::eventually([&] { return answered_since(freed, true).second == 8; }))
        << kind << ": writes did not go on once there was room\n"
        << gw.output();
  }

  std::set<std::string> kept;
  std::set<std::string> refused;
  for (const auto& w : writes) {
    if (w.status >= 200 && w.status < 300) {
      kept.insert(w.tag);
      continue;
    }
    if (w.status != 0) refused.insert(w.tag);
    EXPECT_EQ(w.status, 503) << w.kind << " " << w.body;
    EXPECT_NE(w.body.find("\"error\""), std::string::npos) << w.body;
    if (w.kind == "rule") {
      EXPECT_NE(w.body.find("no space left on the disk"), std::string::npos) << w.body;
    }
  }
  std::printf("disk full: %zu writes, %zu kept, %zu refused\n", writes.size(), kept.size(), refused.size());
  EXPECT_GT(refused.size(), 0u) << "the full disk refused nothing";

  // Every 2xx is there; no refused change is, once the disk was freed and after a restart.
  auto check = [&](test::GatewayClient& client, const char* when) {
    const std::set<std::string> rules = rule_tags(client);
    const std::set<std::string> tasks = task_titles(client);
    for (const auto& w : writes) {
      const bool there = w.kind == "rule" ? rules.contains(w.tag) : tasks.contains(w.tag);
      if (kept.contains(w.tag)) {
        EXPECT_TRUE(there) << w.tag << " answered 2xx but is not there " << when;
      }
      if (refused.contains(w.tag)) {
        EXPECT_FALSE(there) << w.tag << " was refused but is there " << when;
      }
    }
  };
  {
    test::GatewayClient client(gw.port());
    // Writes go on once there is room.
    EXPECT_EQ(client.request("POST", "/api/orchestration/rules", R"({"match_tag":"after"})", auth()).status,
              200);
    check(client, "once the disk was freed");
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(options);
  test::GatewayClient client(again.port());
  check(client, "after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace
}  // namespace qv::gateway::disk_full
