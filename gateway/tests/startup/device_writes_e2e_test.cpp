// Device registrations through the real binary under concurrent load: each answered registration is
// durable, so a kill -9 in the middle of the load loses none of them.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayProcess;
using test::HeaderList;

HeaderList auth_of(const fs::path& home) {
  const std::string token = qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token");
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

TEST(DeviceWritesEndToEnd, EveryAcknowledgedRegistrationSurvivesAKillDuringTheLoad) {
  qv::test::TempDir home;
  auto gw = GatewayProcess::start({.home = home.path()});
  const HeaderList auth = auth_of(home.path());

  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      try {
        GatewayClient client(gw.port());
        for (int n = 0;; ++n) {
          const std::string install = "crash-" + std::to_string(t) + "-" + std::to_string(n);
          auto r = client.request("POST", "/api/devices",
                                  R"({"platform":"ios","installId":")" + install + R"("})", auth);
          if (r.status != 200) continue;
          std::lock_guard lock(mutex);
          acknowledged.push_back(install);
        }
      } catch (const std::exception&) {
        // The gateway was killed under this client.
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 300) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gw.stop(SIGKILL);
  for (auto& c : clients) c.join();
  ASSERT_GE(acknowledged.size(), 300u) << gw.output();

  auto again = GatewayProcess::start({.home = home.path()});
  GatewayClient client(again.port());
  auto listed = client.get("/api/devices", auth);
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json devices = Json::parse(listed.body);
  std::set<std::string> found;
  for (const auto& d : devices) found.insert(d.at("installId").get<std::string>());
  for (const auto& install : acknowledged) EXPECT_TRUE(found.count(install)) << install << " was lost";
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace
}  // namespace qv::gateway
