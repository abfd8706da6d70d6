// What the control API acknowledges survives a kill: every mutating route's change is on disk before
// its 2xx, a burst of registrations of one install makes one device, and a database holding an
// install twice (as older releases could leave it) starts cleanly with one device per install.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using config::test::TempDir;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using test::HttpReply;

// The token file is read from here, and the last test puts a database here before the gateway
// first starts.
fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}

// Reads the token from disk at each call, so a gateway must have started on `home` before this is
// called.
HeaderList json_auth(const fs::path& home) {
  return {{"Authorization", "Bearer " + qv::test::read_text_file(data_dir(home) / "gateway_auth_token")},
          {"Content-Type", "application/json"}};
}

// A body that is not JSON gives a discarded value instead of an exception. The helpers below treat
// it like any other wrong type, so the failure shows up as a failed expectation.
Json parsed(const HttpReply& r) {
  return Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

// The text member `key` of `j`, or empty (never throws, whatever the answer was).
std::string text_of(const Json& j, const std::string& key) {
  return j.is_object() && j.contains(key) && j.at(key).is_string() ? j.at(key).get<std::string>()
                                                                   : std::string();
}

// The first element of the array `list` whose `key` is `value`, or null.
Json find_in(const Json& list, const std::string& key, const std::string& value) {
  // A list that is no array and a list without the item both give null. The value is compared as
  // text, so a number in the item does not match its digits.
  if (!list.is_array()) return Json();
  for (const auto& item : list) {
    if (item.is_object() && item.contains(key) && item.at(key) == value) return item;
  }
  return Json();
}

// One change to make and the way to prove it was kept. The test uses the members in order:
// `prepare`, then the request, then a kill and a restart, then `check`.
struct Mutation {
  std::string name;
  // Made before the mutation, in the process that is killed: answers what the mutation refers to.
  std::function<std::string(GatewayClient&, const HeaderList&)> prepare;
  std::string method;
  // The path and body, with "{ref}" replaced by what `prepare` answered.
  std::string path;
  std::string body;
  // Asked of the restarted gateway: the acknowledged change is there.
  std::function<void(GatewayClient&, const HeaderList&, const std::string& ref)> check;
};

// Replaces each "{ref}", whose length is the 5 below: "/api/devices/{ref}" with "d1" gives
// "/api/devices/d1". The search starts again from the front each time, so `ref` must not contain
// "{ref}" itself or the loop would not end.
std::string replace_ref(std::string text, const std::string& ref) {
  for (auto at = text.find("{ref}"); at != std::string::npos; at = text.find("{ref}"))
    text.replace(at, 5, ref);
  return text;
}

// A status other than 200 is reported but does not stop the caller, which still gets whatever the
// body parses to.
Json get_json(GatewayClient& client, const HeaderList& auth, const std::string& path) {
  auto r = client.get(path, auth);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  return parsed(r);
}

// Answers the id the gateway gave, or empty text if the answer has none. `install` goes into the
// JSON unescaped, so it must hold no quotes or backslashes.
std::string register_device(GatewayClient& client, const HeaderList& auth, const std::string& install) {
  auto r =
      client.request("POST", "/api/devices", R"({"platform":"ios","installId":")" + install + R"("})", auth);
  EXPECT_EQ(r.status, 200) << r.body;
  return text_of(parsed(r), "id");
}

// The cron text has six fields with seconds first, so "0 0 9 1 1 *" means 09:00:00 on 1 January.
// `what` is pasted in unescaped, like the install id above.
std::string add_schedule(GatewayClient& client, const HeaderList& auth, const std::string& what) {
  auto r = client.request(
      "POST", "/api/schedule",
      R"({"cronExpression":"0 0 9 1 1 *","agentId":"main","taskDescription":")" + what + R"("})", auth);
  EXPECT_EQ(r.status, 200) << r.body;
  return text_of(parsed(r), "id");
}

// Built once, on the first call. The rows run against one home, so what an earlier row stored is
// still there for later ones; a new row needs names of its own, as phone-a, phone-b and phone-c
// have.
const std::vector<Mutation>& mutations() {
  auto nothing = [](GatewayClient&, const HeaderList&) { return std::string(); };
  static const std::vector<Mutation> list = {
      {"cloud configuration", nothing, "PATCH", "/api/cloud/config", R"({"region":"eu-north-9"})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         EXPECT_EQ(text_of(get_json(c, auth, "/api/cloud/config"), "region"), "eu-north-9");
       }},
      {"storage backend", nothing, "POST", "/api/storage/backends",
       R"({"name":"archive","backend_type":"s3","config":{"bucket":"b1"}})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         Json found = find_in(get_json(c, auth, "/api/storage/backends"), "name", "archive");
         // Leaves the check before the lines below index into `found`: operator[] on a null Json
         // would quietly create the members instead of failing.
         ASSERT_TRUE(found.is_object());
         EXPECT_EQ(found["config"]["bucket"], "b1");
       }},
      {"device", nothing, "POST", "/api/devices", R"({"platform":"ios","installId":"phone-a"})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         EXPECT_TRUE(find_in(get_json(c, auth, "/api/devices"), "installId", "phone-a").is_object());
       }},
      {"device registration", nothing, "POST", "/api/devices/register",
       R"({"platform":"android","installId":"phone-b"})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         EXPECT_TRUE(find_in(get_json(c, auth, "/api/devices"), "installId", "phone-b").is_object());
       }},
      {"device removal",
       [](GatewayClient& c, const HeaderList& auth) { return register_device(c, auth, "phone-c"); }, "DELETE",
       "/api/devices/{ref}", "",
       [](GatewayClient& c, const HeaderList& auth, const std::string& id) {
         // The device was both created and removed in the killed process, so the restarted one
         // must not bring back the id that `prepare` answered.
         EXPECT_TRUE(find_in(get_json(c, auth, "/api/devices"), "id", id).is_null());
       }},
      {"schedule", nothing, "POST", "/api/schedule",
       R"({"cronExpression":"0 0 9 1 1 *","agentId":"main","taskDescription":"kept schedule"})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         EXPECT_TRUE(
             find_in(get_json(c, auth, "/api/schedule"), "taskDescription", "kept schedule").is_object());
       }},
      {"schedule removal",
       [](GatewayClient& c, const HeaderList& auth) { return add_schedule(c, auth, "gone"); }, "DELETE",
       "/api/schedule/{ref}", "",
       [](GatewayClient& c, const HeaderList& auth, const std::string& id) {
         EXPECT_TRUE(find_in(get_json(c, auth, "/api/schedule"), "id", id).is_null());
       }},
      {"workspace", nothing, "POST", "/api/workspaces", R"({"name":"Kept Team"})",
       [](GatewayClient& c, const HeaderList& auth, const std::string&) {
         // The request sends only a name; the id looked up here is the one derived from it, "Kept
         // Team" giving "kept-team".
         EXPECT_TRUE(find_in(get_json(c, auth, "/api/workspaces"), "id", "kept-team").is_object());
       }},
  };
  return list;
}

// SIGKILL cannot be caught, so no shutdown code gets a chance to write anything. What the next
// process finds in the same home is what was stored while the first one ran.
TEST(ControlApiDurability, EveryAcknowledgedChangeSurvivesAKillRightAfterItsAnswer) {
  TempDir home;
  // Each case is acknowledged by one process, killed at once, and checked by the next one.
  for (const auto& m : mutations()) {
    SCOPED_TRACE(m.name);
    std::string ref;
    {
      // The inner scope ends this process and its client before the second gateway opens the same
      // home; `ref` lives outside it because the check needs it.
      auto gw = GatewayProcess::start({.home = home.path()});
      GatewayClient client{gw.port()};
      const auto auth = json_auth(home.path());
      ref = m.prepare(client, auth);
      auto r = client.request(m.method, replace_ref(m.path, ref), replace_ref(m.body, ref), auth);
      EXPECT_GE(r.status, 200) << r.body;
      EXPECT_LT(r.status, 300) << r.body;
      // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any other
      // value means the gateway had already ended in some other way.
      EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
    }
    auto gw = GatewayProcess::start({.home = home.path()});
    GatewayClient client{gw.port()};
    m.check(client, json_auth(home.path()), ref);
    // The checking process is killed as well, so each later row also starts from a home that was
    // never shut down in order.
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
}

TEST(ControlApiDurability, ParallelRegistrationsOfOneInstallMakeOneDevice) {
  auto gw = GatewayProcess::start();
  const auto auth = json_auth(gw.home());
  constexpr int kClients = 32;
  // Each thread writes only the element at its own index, so the vectors need no lock; they are
  // read after the joins.
  std::vector<std::string> ids(kClients);
  std::vector<int> statuses(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is copied because the loop changes it. The rest is captured by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, i] {
      GatewayClient client{gw.port()};
      client.get("/health");  // connected before the burst, so the requests really overlap
      // Each thread counts itself in and then spins until all 32 have arrived. A thread that never
      // got here would leave the others spinning forever.
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      // Even indexes use one route and odd ones the other, 16 requests each, so the two routes
      // must agree on the device as well.
      auto r = client.request("POST", i % 2 == 0 ? "/api/devices" : "/api/devices/register",
                              R"({"platform":"ios","installId":"same-install"})", auth);
      statuses[i] = r.status;
      ids[i] = text_of(parsed(r), "id");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << i;
  // 32 failed requests would also leave a single id, the empty one. The status checks above and
  // the comparison with the stored device below rule that out.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  GatewayClient client{gw.port()};
  Json devices = get_json(client, auth, "/api/devices");
  ASSERT_TRUE(devices.is_array());
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["id"], ids[0]);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(ControlApiDurability, ADatabaseHoldingAnInstallTwiceStartsWithOneDevicePerInstall) {
  TempDir home;
  {
    // Declared before the database that uses it, so it is destroyed after it. The scope closes
    // both before the gateway opens the same files.
    BlockingPools pools;
    auto db = memory::open_database("file://" + (data_dir(home.path()) / "db").string(), pools.io());
    ASSERT_TRUE(db) << db.error().joined();
    // A failed ASSERT returns only from this lambda: the failure is recorded, but the statements
    // after the call still run.
    auto exec = [&](const std::string& sql, memory::DbParams params = {}) {
      auto done = qv::test::run_coro((*db)->execute(sql, std::move(params)));
      ASSERT_TRUE(done) << sql << ": " << done.error().joined();
    };
    // The table and index as an older release made them.
    exec(
        "CREATE TABLE devices (id TEXT PRIMARY KEY, workspace_id TEXT, install_id TEXT, enabled INTEGER, "
        "data TEXT NOT NULL)");
    // The index is not unique, which is what lets the three "tablet" rows below exist side by
    // side.
    exec("CREATE INDEX devices_install_idx ON devices (workspace_id, install_id)");
    // The install id is stored both in its column and inside the JSON, while the last-seen time is
    // only in the JSON.
    auto row = [&](const std::string& id, const std::string& install, const std::string& seen) {
      const std::string data = R"({"workspaceId":"default","platform":"ios","installId":")" + install +
                               R"(","label":")" + id +
                               R"(","enabled":true,"createdAt":"2026-01-01T00:00:00+00:00",)" +
                               R"("lastSeenAt":")" + seen + R"("})";
      exec(
          "INSERT INTO devices (id, workspace_id, install_id, enabled, data) VALUES ($1, 'default', $2, 1, "
          "$3)",
          {id, install, data});
    };
    // The most recently seen device is neither the first nor the last one inserted, so keeping a
    // row by insertion order would pick the wrong one. The "watch" row has no duplicate and must
    // come through untouched.
    row("dev-older", "tablet", "2026-01-02T00:00:00+00:00");
    row("dev-newest", "tablet", "2026-03-01T00:00:00+00:00");
    row("dev-middle", "tablet", "2026-02-01T00:00:00+00:00");
    row("dev-single", "watch", "2026-01-05T00:00:00+00:00");
  }
  auto gw = GatewayProcess::start({.home = home.path()});
  const auto auth = json_auth(home.path());
  GatewayClient client{gw.port()};
  Json devices = get_json(client, auth, "/api/devices");
  ASSERT_TRUE(devices.is_array());
  std::set<std::string> ids;
  for (const auto& d : devices) ids.insert(text_of(d, "id"));
  EXPECT_EQ(ids, (std::set<std::string>{"dev-newest", "dev-single"})) << devices.dump();
  // Registering the install again lands on the device that was kept.
  EXPECT_EQ(register_device(client, auth, "tablet"), "dev-newest");
  // Still two devices, so registering "tablet" again added none.
  EXPECT_EQ(get_json(client, auth, "/api/devices").size(), 2u);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  // Looked for after the stop, when the output is complete.
  EXPECT_EQ(gw.output().find("DeviceStore schema"), std::string::npos) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
