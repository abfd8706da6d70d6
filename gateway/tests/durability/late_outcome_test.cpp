// The gateway on a PostgreSQL server through a relay the test controls, for what a commit whose answer
// is lost leaves behind: a create whose commit the server kept while it stayed out of reach past the
// look-up is answered as not known, and shows in the world as soon as the server answers again, for
// tasks, entities and missions alike; and an entity deletion over a path gone silent is answered within
// the bound the docs give.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::late_outcome_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "late-outcome-operator-token";
// What the docs promise for any request over a silent path.
constexpr auto kSilentPathBound = 15s;

struct RelayedHome {
  qv::test::TempDir dir;
  std::unique_ptr<qv::test::TcpRelay> relay;
  std::filesystem::path home;

  test::GatewayOptions options() const {
    test::GatewayOptions o;
    o.home = home;
    o.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
    return o;
  }
};

std::unique_ptr<RelayedHome> relayed_home(std::string* why) {
  auto* server = qv::test::PostgresServer::shared(why);
  if (!server) return nullptr;
  auto out = std::make_unique<RelayedHome>();
  const std::string url = server->fresh_schema_url();
  const auto port = qv::test::url_port(url);
  if (!port) {
    *why = "the server's URL names no port";
    return nullptr;
  }
  out->relay = std::make_unique<qv::test::TcpRelay>(*port);
  out->home = out->dir.path() / "home";
  std::filesystem::create_directories(out->home);
  test::use_database_server(out->home, qv::test::with_port(url, out->relay->port()));
  return out;
}

test::HeaderList operator_headers() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

test::HttpReply send(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body) {
  try {
    test::GatewayClient client(port);
    return client.request(method, target, body, operator_headers());
  } catch (const std::exception& e) {
    test::HttpReply none;
    none.body = e.what();
    return none;
  }
}

bool ok(int status) {
  return status >= 200 && status < 300;
}

// How many records of a paged listing have `field` equal to `value`.
size_t listed_with(std::uint16_t port, const std::string& path, const char* field, const std::string& value) {
  size_t found = 0;
  for (int offset = 0;; offset += 200) {
    auto reply = send(port, "GET", path + "?limit=200&offset=" + std::to_string(offset), "");
    if (reply.status != 200) return found;
    const Json page = Json::parse(reply.body);
    if (!page.is_object() || !page.contains("items") || page["items"].empty()) return found;
    for (const auto& item : page["items"]) {
      if (item.contains(field) && item[field] == value) ++found;
    }
  }
}

struct Kind {
  std::string name;
  std::string path;   // where it is created and listed
  const char* field;  // the field the tag is written to and found by
  std::string table;  // the table its row is in
};

TEST(LateOutcome, ACreateTheServerKeptPastTheLookUpShowsInTheWorldWhenTheServerAnswers) {
  std::string why;
  auto h = relayed_home(&why);
  if (!h) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  auto gw = test::GatewayProcess::start(h->options());
  auto made = send(gw.port(), "POST", "/api/entities", R"({"name":"Late Co"})");
  ASSERT_TRUE(ok(made.status)) << made.body;
  const std::string entity = Json::parse(made.body)["id"].get<std::string>();

  const Kind kinds[] = {
      {"task", "/api/tasks", "title", "control_tasks"},
      {"entity", "/api/entities", "name", "entities"},
      {"mission", "/api/missions", "title", "missions"},
  };
  int cuts = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string tag = "kept-late-" + kind.name;
    Json body = Json::object({{kind.field, tag}});
    if (kind.name == "mission") body["entity_id"] = entity;
    // The commit reaches the server, its answer is lost, and the server stays out of reach past the
    // look-up: the gateway cannot know it was kept.
    h->relay->cut_at_commit(tag, true, true);
    auto reply = send(gw.port(), "POST", kind.path, body.dump());
    ASSERT_EQ(h->relay->cuts(), ++cuts) << "the relay never saw the create's commit\n" << gw.output();
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_NE(reply.body.find("may have been saved"), std::string::npos) << reply.body;

    const auto back = Clock::now();
    h->relay->pass();
    EXPECT_TRUE(qv::test::eventually([&] { return listed_with(gw.port(), kind.path, kind.field, tag) == 1; },
                                     qv::test::patience(), 50ms))
        << "a create the server kept is not in the world after its return\n"
        << gw.output();
    std::printf("late outcome: the %s kept by the server is in the world %lld ms after its return\n",
                kind.name.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
    const auto rows = test::db_rows(h->home, "SELECT data FROM " + kind.table);
    size_t stored = 0;
    for (const auto& row : rows) {
      if (const std::string* data = row.text(0); data && data->find(tag) != std::string::npos) ++stored;
    }
    EXPECT_EQ(stored, 1u) << "the table does not hold the create once";
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(h->options());
  for (const auto& kind : kinds) {
    EXPECT_EQ(listed_with(again.port(), kind.path, kind.field, "kept-late-" + kind.name), 1u)
        << kind.name << " after a restart";
  }
  EXPECT_EQ(again.stop(), 0) << again.output();
}

TEST(SilentPath, AnEntityDeletionIsAnsweredWithinTheBound) {
  std::string why;
  auto h = relayed_home(&why);
  if (!h) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  const std::string session = test::signed_in_user(h->home);
  ASSERT_FALSE(session.empty());
  auto gw = test::GatewayProcess::start(h->options());
  auto made = send(gw.port(), "POST", "/api/entities", R"({"name":"Silent Co"})");
  ASSERT_TRUE(ok(made.status)) << made.body;
  const std::string entity = Json::parse(made.body)["id"].get<std::string>();
  ASSERT_TRUE(ok(send(gw.port(), "POST", "/api/tasks",
                      Json::object({{"title", "silent task"}, {"entity_id", entity}}).dump())
                     .status));

  h->relay->silence();
  const auto from = Clock::now();
  test::HttpReply reply;
  try {
    reply = test::GatewayClient(gw.port()).request("DELETE", "/api/entities/" + entity, "",
                                                   {{"Authorization", "Bearer " + session}});
  } catch (const std::exception& e) {
    reply.body = e.what();
  }
  const auto took = Clock::now() - from;
  std::printf("silent path: the entity deletion was answered %d after %lld ms\n", reply.status,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kSilentPathBound) << reply.body << "\n" << gw.output();
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_NE(reply.body.find("does not answer"), std::string::npos) << reply.body;

  h->relay->pass();
  // Whatever the deletion had done when the path went silent, the entity is either still there or
  // gone for good: after a restart the world says the same as the running gateway.
  ASSERT_TRUE(qv::test::eventually(
      [&] {
        return ok(send(gw.port(), "POST", "/api/orchestration/rules", R"({"match_tag":"back"})").status);
      },
      qv::test::patience(), 100ms))
      << "writes did not come back with the path\n"
      << gw.output();
  const bool listed = listed_with(gw.port(), "/api/entities", "name", "Silent Co") == 1;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(h->options());
  EXPECT_EQ(listed_with(again.port(), "/api/entities", "name", "Silent Co") == 1, listed)
      << "the world after a restart differs from the running gateway's";
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace qv::gateway::late_outcome_test
