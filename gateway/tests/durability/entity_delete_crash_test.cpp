// Entity deletions cut off by kill -9 under eight clients: after the restart every entity is either
// whole (its tasks, connection and heartbeats there) or gone with all of them, and every deletion that
// was answered 204 is gone. A deletion spans tables that cannot change in one transaction; what makes
// this hold is the deletion's record, written before its first step and finished by the next start.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::delete_crash {
namespace {

constexpr const char* kToken = "delete-crash-operator-token";

test::HeaderList auth() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

Json ok(test::GatewayClient& client, const std::string& method, const std::string& target,
        const std::string& body = "") {
  auto reply = client.request(method, target, body, auth());
  EXPECT_TRUE(reply.status >= 200 && reply.status < 300)
      << method << " " << target << ": " << reply.status << " " << reply.body;
  return reply.body.empty() ? Json() : Json::parse(reply.body, nullptr, false);
}

const Json& items_of(const Json& listed) {
  return listed.is_array() ? listed : listed["items"];
}

TEST(EntityDeleteCrash, ACutOffDeletionLeavesNoPartOfItsEntity) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qv::test::TempDir home;
    test::GatewayOptions options;
    options.home = home.path();
    options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
    std::vector<std::string> ids;
    auto gw = test::GatewayProcess::start(options);
    {
      test::GatewayClient client(gw.port());
      for (int i = 0; i < 48; ++i) {
        const std::string id =
            ok(client, "POST", "/api/entities", Json{{"name", "Doomed " + std::to_string(i)}}.dump())["id"];
        ids.push_back(id);
        ok(client, "POST", "/api/tasks", Json{{"title", "Task of " + id}, {"entity_id", id}}.dump());
        ok(client, "POST", "/api/entities/" + id + "/connections",
           R"({"kind":"crm","provider":"hubspot","label":"CRM","status":"connected"})");
        ok(client, "POST", "/api/heartbeats",
           Json{{"name", "Beat of " + id},
                {"targetKind", "entity"},
                {"targetId", id},
                {"directorId", "operations"},
                {"cadenceSecs", 3600}}
               .dump());
      }
    }

    std::atomic<int> acknowledged{0};
    std::vector<std::atomic<bool>> deleted(ids.size());
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        try {
          test::GatewayClient client(gw.port());
          for (size_t i = static_cast<size_t>(c); i < ids.size(); i += 8) {
            if (client.request("DELETE", "/api/entities/" + ids[i], "", auth()).status == 204) {
              deleted[i] = true;
              ++acknowledged;
            }
          }
        } catch (const std::exception&) {
          // The gateway was killed under this client.
        }
      });
    }
    while (acknowledged < 6 + 4 * round) std::this_thread::yield();
    gw.stop(SIGKILL);
    for (auto& t : clients) t.join();

    auto again = test::GatewayProcess::start(options);
    test::GatewayClient client(again.port());
    const Json beats = ok(client, "GET", "/api/heartbeats");
    std::vector<std::string> connection_owners;
    for (const auto& row : test::db_rows(home.path(), "SELECT data FROM world_entity_connections")) {
      if (const std::string* data = row.text(0))
        connection_owners.push_back(Json::parse(*data).value("entityId", ""));
    }
    int gone = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      const bool present = client.request("GET", "/api/entities/" + id, "", auth()).status == 200;
      if (deleted[i]) {
        EXPECT_FALSE(present) << id << " was answered 204 and is back";
      }
      gone += present ? 0 : 1;
      const Json tasks = ok(client, "GET", "/api/tasks?entity_id=" + id);
      int beat_count = 0;
      for (const auto& b : items_of(beats)) beat_count += b.value("target_id", "") == id ? 1 : 0;
      const long connections = std::count(connection_owners.begin(), connection_owners.end(), id);
      // A new entity gets parts of its own too (an enrichment task, default heartbeats): a whole
      // entity has at least the ones made here, a gone one none at all.
      const auto whole_or_none = [&](long count, const char* part) {
        if (present) {
          EXPECT_GE(count, 1) << id << " is there without its " << part;
        } else {
          EXPECT_EQ(count, 0) << id << " is gone but left its " << part;
        }
      };
      whole_or_none(tasks.value("total", -1), "tasks");
      whole_or_none(connections, "connection");
      whole_or_none(beat_count, "heartbeats");
    }
    EXPECT_GE(gone, acknowledged.load());
    EXPECT_EQ(again.stop(), 0) << again.output();
  }
}

}  // namespace
}  // namespace qv::gateway::delete_crash
