// Two sessions changing two different fields of one record at the same moment, through the real
// binary: each change is applied to the record as the other left it, so both are kept, round after
// round, for every kind a client edits (the profile, a canvas node and a director, whose changes read
// the stored record and write it back, and tasks, entities, missions, connections and vault items);
// and a canvas node changed at the moment it is removed stays removed, also after a restart.

#include <barrier>
#include <filesystem>
#include <functional>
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
// One session: its own connection, as the operator.
using Session = test::BearerSession;

// Each round is one chance for the two changes to overlap; the expected version count and the
// number of records made below both follow from this value.
constexpr int kRounds = 40;

// Must run before the gateway starts, which reads this snapshot from its home. The canvas tests
// need the entity e-one, and the director test needs the group "operations".
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  Entity e;
  e.id = "e-one";
  e.name = "One";
  e.status = "active";
  e.owner = "default";
  world->entities.write([&](std::vector<Entity>& v) { v = {e}; });
  world->agent_groups.rewrite_all([](std::vector<AgentGroup>& v) {
    v = {AgentGroup{"operations", "Operations", "o", "Ops"}};
  });
  test::write_world_snapshot(home, *world);
}

// Each test has its own home directory and its own gateway process, so records left by one test
// are not seen by another.
class ConcurrentChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_world(home_.path());
    start();
  }
  // Also restarts the gateway on the same home after a stop. The port and token are taken anew, so
  // sessions made before a restart must not be used after it.
  void start() {
    process_.emplace(test::start_with_static_principals(home_.path()));
    token_ = test::gateway_token(home_.path());
  }
  Session session() { return Session(process_->port(), token_); }

  // Runs `kRounds` rounds in which two sessions send their change at the same moment (`first(i)` and
  // `second(i)`, each expected to answer 200), then asks `kept(i)` of a third whether both are there.
  // Answers how many of the 2 * kRounds acknowledged changes were lost.
  int lost_in_rounds(const std::function<HttpReply(Session&, int)>& first,
                     const std::function<HttpReply(Session&, int)>& second,
                     const std::function<int(Session&, int)>& lost_of_round) {
    // A session is used by one thread only: b belongs to the other thread, while a and the reader
    // stay on this one.
    Session a = session();
    Session b = session();
    Session reader = session();
    // Both threads meet twice a round. The first meeting releases the two changes together; the
    // second waits until both are answered, so the read that follows sees a finished round. The
    // other thread then waits at the next round's first meeting until the read is done. Leaving
    // either loop early would keep the other thread waiting forever.
    std::barrier together(2);
    // Each thread writes only its own vector, and the statuses are judged after the join, so no
    // lock is needed.
    std::vector<int> statuses_a(kRounds), statuses_b(kRounds);
    int lost = 0;
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        together.arrive_and_wait();
        statuses_b[i] = second(b, i).status;
        together.arrive_and_wait();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      together.arrive_and_wait();
      statuses_a[i] = first(a, i).status;
      together.arrive_and_wait();
      // Adds 0, 1 or 2 for the round, so the sum runs from 0 to 80.
      lost += lost_of_round(reader, i);
    }
    other.join();
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(statuses_a[i], 200) << "round " << i;
      EXPECT_EQ(statuses_b[i], 200) << "round " << i;
    }
    return lost;
  }

  qv::test::TempDir home_;
  std::optional<GatewayProcess> process_;
  std::string token_;
};

// A value that is not a string, null for example, reads as empty text. No expected value is empty,
// so such a field counts as lost.
std::string text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

TEST_F(ConcurrentChanges, TwoFieldsOfTheProfileChangedTogetherAreBothKept) {
  // The value carries the round number, so a value left from an earlier round counts as lost too:
  // round 7 expects name-7, and finding name-6 means that its change was overwritten.
  auto set = [](const char* key, const char* prefix) {
    return [=](Session& s, int i) {
      return s.call("PUT", "/api/me/profile", Json{{key, prefix + std::to_string(i)}}.dump());
    };
  };
  const int lost =
      lost_in_rounds(set("displayName", "name-"), set("primaryIntent", "intent-"), [](Session& s, int i) {
        Json me = s.json("GET", "/api/me", "", 200);
        const Json& p = me["profile"];
        return int(text(p["displayName"]) != "name-" + std::to_string(i)) +
               int(text(p["primaryIntent"]) != "intent-" + std::to_string(i));
      });
  EXPECT_EQ(lost, 0);
}

TEST_F(ConcurrentChanges, TwoFieldsOfACanvasNodeChangedTogetherAreBothKept) {
  Session s = session();
  // One node is made up front and changed in all rounds, so every pair of changes meets on the
  // same record.
  Json node = s.json("POST", "/api/canvas/nodes", R"({"entityId":"e-one","kind":"note","x":0,"y":0})", 201);
  const std::string path = "/api/canvas/nodes/" + text(node["id"]);
  auto set = [&](const char* key, const char* prefix) {
    return [=](Session& c, int i) {
      return c.call("PATCH", path, Json{{key, prefix + std::to_string(i)}}.dump());
    };
  };
  const int lost = lost_in_rounds(set("label", "label-"), set("content", "content-"), [&](Session& c, int i) {
    Json canvas = c.json("GET", "/api/canvas?entity_id=e-one", "", 200);
    // The canvas is read as a list, so the node is looked up by its id. If it is not there, the
    // round fails and counts both changes as lost.
    for (const auto& n : canvas["items"]) {
      if (n["id"] != node["id"]) continue;
      return int(text(n["label"]) != "label-" + std::to_string(i)) +
             int(text(n["content"]) != "content-" + std::to_string(i));
    }
    ADD_FAILURE() << "the node is gone: " << canvas.dump();
    return 2;
  });
  EXPECT_EQ(lost, 0);
}

TEST_F(ConcurrentChanges, TwoFieldsOfADirectorChangedTogetherAreBothKeptAndEachRaisesItsVersion) {
  Session s = session();
  // An empty change is used as a read: it answers the whole director, at the price of one version
  // raise, which the count at the end must include.
  Json start = s.json("PATCH", "/api/directors/operations", "{}", 200);
  ASSERT_TRUE(start.contains("version")) << start.dump();
  const auto first_version = start["version"].get<long long>();
  auto set = [](const char* key, const char* prefix) {
    return [=](Session& c, int i) {
      return c.call("PATCH", "/api/directors/operations", Json{{key, prefix + std::to_string(i)}}.dump());
    };
  };
  const int lost =
      lost_in_rounds(set("prompt", "prompt-"), set("modelName", "model-"), [](Session& c, int i) {
        // An empty change answers the director as it stands (and raises its version once more).
        Json d = c.json("PATCH", "/api/directors/operations", "{}", 200);
        return int(text(d["prompt"]) != "prompt-" + std::to_string(i)) +
               int(text(d["model_name"]) != "model-" + std::to_string(i));
      });
  EXPECT_EQ(lost, 0);
  Json end = s.json("PATCH", "/api/directors/operations", "{}", 200);
  // Each round raises the version three times, twice by the changes and once by the read, and this
  // last empty change adds one. With 40 rounds that makes 121 above the first version. A lost
  // raise shows here even when both texts were kept.
  EXPECT_EQ(end["version"].get<long long>(), first_version + 3 * kRounds + 1)
      << "a change's version raise was lost";
}

// The other kinds a client edits, each with two of its fields and where both are read back.
TEST_F(ConcurrentChanges, TwoFieldsOfEveryOtherKindChangedTogetherAreBothKept) {
  Session s = session();
  // Creates a record, checks the status that its kind answers with, and returns the new id.
  auto made = [&](const std::string& target, const std::string& body, int status) {
    return text(s.json("POST", target, body, status)["id"]);
  };
  // The entity comes first because the mission and the connection are made under its id.
  const std::string entity = made("/api/entities", R"({"name":"Kinds"})", 200);
  const std::string task = made("/api/tasks", R"({"title":"t"})", 200);
  const std::string mission = made("/api/missions", Json{{"title", "m"}, {"entity_id", entity}}.dump(), 200);
  const std::string connections = "/api/entities/" + entity + "/connections";
  const std::string connection = made(connections, R"({"kind":"api_service","provider":"plain"})", 200);
  // The vault must be set up before an item can be put into it.
  ASSERT_EQ(
      s.call("POST", "/api/vault/init", R"({"masterPassword":"correct horse battery staple 12"})").status,
      200);
  const std::string item = made("/api/vault/items", R"({"kind":"login","name":"Bank"})", 201);

  // A record as its kind's read shows it.
  auto one = [](Session& c, const std::string& target) { return c.json("GET", target, "", 200); };
  // Some lists come as a bare array and others as an object with "items"; both are accepted here.
  auto listed = [](Session& c, const std::string& target, const std::string& id) {
    Json list = c.json("GET", target, "", 200);
    const Json items = list.is_array() ? list : list.value("items", Json::array());
    for (const auto& r : items) {
      if (text(r["id"]) == id) return r;
    }
    return Json();
  };
  // The two field names serve as keys in the change and in the record read back, so each must be
  // spelled the same in both. They also form the value, such as title-7 in round 7.
  struct Kind {
    std::string name, method, path, first, second;
    std::function<Json(Session&)> read;
  };
  // The read functions refer to the ids and helpers above by reference, so the table must not
  // outlive this test's body. Connections and vault items are read through their lists, the others
  // by their own path.
  const std::vector<Kind> kinds{
      {"task", "PATCH", "/api/tasks/" + task, "title", "result",
       [&](Session& c) { return one(c, "/api/tasks/" + task); }},
      {"entity", "PATCH", "/api/entities/" + entity, "goals", "notes",
       [&](Session& c) { return one(c, "/api/entities/" + entity); }},
      {"mission", "PATCH", "/api/missions/" + mission, "title", "summary",
       [&](Session& c) { return one(c, "/api/missions/" + mission); }},
      {"connection", "PATCH", connections + "/" + connection, "label", "externalHandle",
       [&](Session& c) { return listed(c, connections, connection); }},
      {"vault item", "PUT", "/api/vault/items/" + item + "/metadata", "name", "folder",
       [&](Session& c) { return listed(c, "/api/vault/items", item); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto set = [&](const std::string& key) {
      return [&k, key](Session& c, int i) {
        // The status is rewritten because lost_in_rounds accepts nothing but 200.
        HttpReply r = c.call(k.method, k.path, Json{{key, key + "-" + std::to_string(i)}}.dump());
        // A change answered without a body is still a change made.
        if (r.status == 204) r.status = 200;
        return r;
      };
    };
    const int lost = lost_in_rounds(set(k.first), set(k.second), [&](Session& c, int i) {
      const Json r = k.read(c);
      return int(text(r.value(k.first, Json())) != k.first + "-" + std::to_string(i)) +
             int(text(r.value(k.second, Json())) != k.second + "-" + std::to_string(i));
    });
    EXPECT_EQ(lost, 0);
  }
}

TEST_F(ConcurrentChanges, ACanvasNodeChangedWhileItIsRemovedStaysRemoved) {
  Session s = session();
  // A removed node cannot serve twice, so each round has its own, made before the race starts.
  std::vector<std::string> paths;
  for (int i = 0; i < kRounds; ++i) {
    Json node = s.json("POST", "/api/canvas/nodes", R"({"entityId":"e-one","kind":"note","x":0,"y":0})", 201);
    paths.push_back("/api/canvas/nodes/" + text(node["id"]));
  }
  Session a = session();
  Session b = session();
  // One meeting a round is enough here, as nothing is read between rounds. A thread reaches the
  // next meeting only after its request was answered, so the rounds do not overlap.
  std::barrier together(2);
  std::vector<int> patched(kRounds), removed(kRounds);
  std::thread remover([&] {
    for (int i = 0; i < kRounds; ++i) {
      together.arrive_and_wait();
      removed[i] = b.call("DELETE", paths[i]).status;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    together.arrive_and_wait();
    patched[i] = a.call("PATCH", paths[i], R"({"label":"changed"})").status;
  }
  remover.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(removed[i], 204) << "round " << i;
    // Either order is right: the change came first and was answered 200, or the node was already
    // gone and it got 404. The removal must succeed in both.
    EXPECT_TRUE(patched[i] == 200 || patched[i] == 404) << "round " << i << ": " << patched[i];
  }
  auto listed = [&](Session& c) {
    // The limit is well above the 40 nodes made, so one that survived could not hide on a second
    // page.
    Json canvas = c.json("GET", "/api/canvas?entity_id=e-one&limit=200", "", 200);
    return canvas["items"].size();
  };
  EXPECT_EQ(listed(s), 0u) << "removed nodes came back";
  // The first process must have ended cleanly before another starts on the same home. What the new
  // one lists then comes from what was stored, not from the memory of the old one.
  ASSERT_EQ(process_->stop(), 0);
  start();
  Session after = session();
  EXPECT_EQ(listed(after), 0u) << "removed nodes came back after a restart";
}

// A connection and a file made under an entity at the moment it is deleted: each is made and then
// goes with the entity, or is refused 404; none is left in its table without its entity, then or
// after a restart.
TEST_F(ConcurrentChanges, WhatIsMadeUnderAnEntityAsItIsDeletedGoesWithIt) {
  Session s = session();
  // One entity per round, since each is deleted in its round.
  std::vector<std::string> entities;
  for (int i = 0; i < kRounds; ++i)
    entities.push_back(text(
        s.json("POST", "/api/entities", Json{{"name", "Doomed " + std::to_string(i)}}.dump(), 200)["id"]));
  Session connector = session();
  Session deleter = session();
  // The upload needs its own content type, so it goes through a plain client and carries the
  // bearer token itself.
  test::GatewayClient uploader(process_->port());
  const std::string boundary = "RaceForm";
  // In the body each delimiter is the boundary with two dashes before it, and the closing one has
  // two more after it. The Content-Type header must name the same boundary, without the dashes.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"race.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nbytes\r\n--" +
                           boundary + "--\r\n";
  // Three threads meet, so all three loops must run the same number of rounds; one that stopped
  // early would leave the other two waiting.
  std::barrier together(3);
  std::vector<int> connected(kRounds), uploaded(kRounds), deleted(kRounds);
  std::thread connecting([&] {
    for (int i = 0; i < kRounds; ++i) {
      together.arrive_and_wait();
      connected[i] = connector
                         .call("POST", "/api/entities/" + entities[i] + "/connections",
                               R"({"kind":"email","provider":"racemail"})")
                         .status;
    }
  });
  std::thread uploading([&] {
    for (int i = 0; i < kRounds; ++i) {
      together.arrive_and_wait();
      uploaded[i] = uploader
                        .request("POST", "/api/entities/" + entities[i] + "/files", form,
                                 {{"Authorization", "Bearer " + token_},
                                  {"Content-Type", "multipart/form-data; boundary=" + boundary}})
                        .status;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    together.arrive_and_wait();
    deleted[i] = deleter.call("DELETE", "/api/entities/" + entities[i]).status;
  }
  connecting.join();
  uploading.join();
  for (int i = 0; i < kRounds; ++i) {
    // Any 2xx answer counts as deleted.
    EXPECT_EQ(deleted[i] / 100, 2) << "round " << i;
    // A 200 here does not mean that the connection still exists: it may have been made just before
    // the deletion took it along.
    EXPECT_TRUE(connected[i] == 200 || connected[i] == 404) << "round " << i << ": " << connected[i];
    EXPECT_TRUE(uploaded[i] == 200 || uploaded[i] == 201 || uploaded[i] == 404)
        << "round " << i << ": " << uploaded[i];
  }
  // Reads the tables directly, because the API reaches these records through the path of an entity
  // that is now gone. A record counts when its data contains the id of a deleted entity anywhere;
  // a null column reads as empty text.
  const auto left_behind = [&] {
    size_t n = 0;
    for (const char* table : {"world_entity_connections", "world_entity_files"}) {
      for (const auto& row : test::db_rows(home_.path(), std::string("SELECT data FROM ") + table)) {
        const std::string data = row.text(0) ? *row.text(0) : std::string();
        for (const auto& id : entities) n += data.find(id) != std::string::npos;
      }
    }
    return n;
  };
  EXPECT_EQ(left_behind(), 0u) << "records left without their entity";
  ASSERT_EQ(process_->stop(), 0);
  // Counted again once the process has ended, so a record written back during the shutdown would
  // be found as well.
  EXPECT_EQ(left_behind(), 0u) << "records left without their entity after the stop";
}

}  // namespace
}  // namespace qv::gateway
