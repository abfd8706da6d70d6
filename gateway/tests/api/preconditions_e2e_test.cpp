// Preconditions as HTTP has them, through the real binary, for every kind of record a client edits:
// the ETag of a record on its GET and on the answers that return it, a change under a stale If-Match
// refused 412 with the record as it is now (and changing nothing), `*` and no header taking any
// record, and a whole-object field changed by two tabs at once keeping both edits when each merges
// its edit into the copy it read and sends it under If-Match.

#include <barrier>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/static_principals.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayProcess;
using test::HttpReply;
using Client = test::BearerSession;

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->agent_groups.rewrite_all([](std::vector<AgentGroup>& v) {
    v = {AgentGroup{"operations", "Operations", "o", "Ops"}};
  });
  test::write_world_snapshot(home, *world);
}

class Preconditions : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_world(home_.path());
    process_.emplace(test::start_with_static_principals(home_.path()));
    token_ = test::gateway_token(home_.path());
  }
  Client client() { return Client(process_->port(), token_); }

  qv::test::TempDir home_;
  std::optional<GatewayProcess> process_;
  std::string token_;
};

// One kind of record: where one lives, how it is changed (a body that sets its field to a value),
// whether its path has a GET, whether it can be deleted there, and how its field reads in the record.
struct Kind {
  std::string name;
  std::string method;                        // of the change
  std::function<std::string(Client&)> make;  // answers the record's path
  std::function<std::string(const std::string&)> change;
  std::function<std::string(const Json&)> field;
  bool has_get = true;
  bool deletes = false;
};

std::string text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::vector<Kind> kinds() {
  auto made_id = [](Client& c, const std::string& target, const std::string& body, int status) {
    HttpReply r = c.call("POST", target, body);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    const Json made = Json::parse(r.body);
    // The answer that returns the new record carries its ETag, the one its GET gives.
    if (made.size() > 1) {
      EXPECT_TRUE(r.has_header("ETag")) << target;
    }
    return text(made["id"]);
  };
  auto entity = [made_id](Client& c) { return made_id(c, "/api/entities", R"({"name":"Bakery"})", 200); };
  return {
      {"task", "PATCH",
       [made_id](Client& c) { return "/api/tasks/" + made_id(c, "/api/tasks", R"({"title":"t"})", 200); },
       [](const std::string& v) {
         return Json{{"title", v}}.dump();
       },
       [](const Json& r) { return text(r["title"]); }},
      {"entity", "PATCH", [entity](Client& c) { return "/api/entities/" + entity(c); },
       [](const std::string& v) {
         return Json{{"description", v}}.dump();
       },
       [](const Json& r) { return text(r["description"]); }, true, true},
      {"mission", "PATCH",
       [entity, made_id](Client& c) {
         const std::string e = entity(c);
         return "/api/missions/" +
                made_id(c, "/api/missions", Json{{"title", "m"}, {"entity_id", e}}.dump(), 200);
       },
       [](const std::string& v) {
         return Json{{"summary", v}}.dump();
       },
       [](const Json& r) { return text(r["summary"]); }},
      {"connection", "PATCH",
       [entity, made_id](Client& c) {
         const std::string e = entity(c);
         const std::string base = "/api/entities/" + e + "/connections";
         return base + "/" + made_id(c, base, R"({"kind":"api_service","provider":"plain"})", 200);
       },
       [](const std::string& v) {
         return Json{{"label", v}}.dump();
       },
       [](const Json& r) { return text(r["label"]); }, false, true},
      {"director", "PATCH", [](Client&) { return std::string("/api/directors/operations"); },
       [](const std::string& v) {
         return Json{{"prompt", v}}.dump();
       },
       [](const Json& r) { return text(r["prompt"]); }, false},
      {"vault item", "PUT",
       [made_id](Client& c) {
         EXPECT_EQ(
             c.call("POST", "/api/vault/init", R"({"masterPassword":"correct horse battery staple 12"})")
                 .status,
             200);
         return "/api/vault/items/" + made_id(c, "/api/vault/items",
                                              R"({"kind":"login","name":"Bank","secret":{"username":"me"}})",
                                              201);
       },
       [](const std::string& v) {
         return Json{{"username", "me"}, {"password", v}}.dump();
       },
       [](const Json& r) { return text(r["password"]); }, true, true},
  };
}

TEST_F(Preconditions, AStaleIfMatchIsRefused412WithTheRecordAsItIsAndChangesNothing) {
  Client c = client();
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string path = k.make(c);
    ASSERT_FALSE(path.ends_with("/")) << "could not make the record";
    // The record as it is now and its tag: its GET's, or (a kind without one) what a change under a
    // tag that never matches answers, without changing it.
    if (!k.has_get) {
      ASSERT_EQ(c.call(k.method, path, k.change("first")).status, 200);
    }
    auto current = [&]() -> std::pair<std::string, Json> {
      HttpReply r = k.has_get ? c.call("GET", path) : c.call(k.method, path, k.change("never"), "\"none\"");
      EXPECT_EQ(r.status, k.has_get ? 200 : 412) << r.body;
      EXPECT_TRUE(r.has_header("ETag")) << r.body;
      return {r.header("ETag"), r.body.empty() ? Json() : Json::parse(r.body)};
    };
    const auto [first_tag, first] = current();
    EXPECT_EQ(current().first, first_tag) << "an unchanged record keeps its tag";

    HttpReply changed = c.call(k.method, path, k.change("second"), first_tag);
    ASSERT_TRUE(changed.status == 200 || changed.status == 204) << changed.status << " " << changed.body;
    const auto [second_tag, second] = current();
    EXPECT_NE(second_tag, first_tag);
    if (changed.status == 200) {
      EXPECT_EQ(changed.header("ETag"), second_tag) << "the change's answer tags the record";
    }
    EXPECT_EQ(k.field(second), "second");

    HttpReply stale = c.call(k.method, path, k.change("lost"), first_tag);
    EXPECT_EQ(stale.status, 412) << stale.body;
    EXPECT_EQ(stale.header("ETag"), second_tag);
    EXPECT_EQ(k.field(Json::parse(stale.body)), "second")
        << "412 answers the record as it is now: " << stale.body;
    EXPECT_EQ(k.field(current().second), "second") << "a refused change changed the record";
    // A weak tag never matches; one of a list that does is enough; `*` takes any record.
    EXPECT_EQ(c.call(k.method, path, k.change("weak"), "W/" + second_tag).status, 412);
    const int listed = c.call(k.method, path, k.change("listed"), first_tag + ", " + second_tag).status;
    EXPECT_TRUE(listed == 200 || listed == 204) << listed;
    const int any = c.call(k.method, path, k.change("any"), std::string("*")).status;
    EXPECT_TRUE(any == 200 || any == 204) << any;
    const int plain = c.call(k.method, path, k.change("plain")).status;
    EXPECT_TRUE(plain == 200 || plain == 204) << plain;
    EXPECT_EQ(k.field(current().second), "plain");

    if (!k.deletes) continue;
    const std::string now_tag = current().first;
    EXPECT_EQ(c.call("DELETE", path, "", second_tag).status, 412) << "a stale removal";
    EXPECT_EQ(k.field(current().second), "plain") << "a refused removal removed the record";
    EXPECT_EQ(c.call("DELETE", path, "", now_tag).status, 204);
    EXPECT_EQ(c.call(k.method, path, k.change("after"), std::string("*")).status, 404)
        << "a change of a removed record";
  }
}

// Two tabs answer two set-up questions of one entity at the same moment: each merges its answer into
// the `setup` it read and sends it under If-Match, reading again after a 412. Both answers are kept.
TEST_F(Preconditions, TwoTabsAnsweringTwoSetupQuestionsBothKeepTheirAnswer) {
  Client c = client();
  const std::string id = text(c.json("POST", "/api/entities", R"({"name":"Shop"})", 200)["id"]);
  const std::string path = "/api/entities/" + id;
  constexpr int kRounds = 20;
  std::barrier together(2);
  auto tab = [&](const std::string& question) {
    Client t = client();
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
      together.arrive_and_wait();
      for (int attempt = 0; attempt < 50; ++attempt) {
        HttpReply read = t.call("GET", path);
        if (read.status != 200) {
          ADD_FAILURE() << read.body;
          break;
        }
        Json setup = Json::parse(read.body).value("setup", Json::object());
        setup[question] = question + "-" + std::to_string(i);
        HttpReply sent = t.call("PATCH", path, Json{{"setup", setup}}.dump(), read.header("ETag"));
        if (sent.status == 412) {
          ++refused;
          continue;
        }
        EXPECT_EQ(sent.status, 200) << sent.body;
        break;
      }
      together.arrive_and_wait();
      if (question != "whatItIs") continue;
      // Both tabs are done with this round: both answers are there.
      const Json now = Json::parse(t.call("GET", path).body).value("setup", Json::object());
      EXPECT_EQ(text(now["whatItIs"]), "whatItIs-" + std::to_string(i)) << now.dump();
      EXPECT_EQ(text(now["primaryGoal"]), "primaryGoal-" + std::to_string(i)) << now.dump();
    }
    RecordProperty(question + "_refused", refused);
  };
  std::thread other([&] { tab("primaryGoal"); });
  tab("whatItIs");
  other.join();
  const Json setup = c.json("GET", path, "", 200)["setup"];
  EXPECT_EQ(text(setup["whatItIs"]), "whatItIs-" + std::to_string(kRounds - 1)) << setup.dump();
  EXPECT_EQ(text(setup["primaryGoal"]), "primaryGoal-" + std::to_string(kRounds - 1)) << setup.dump();
}

}  // namespace
}  // namespace qv::gateway
