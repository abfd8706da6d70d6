// The canvas through the real binary: the personal canvas, note and reference nodes with their live
// state (only for records the caller may see), edges within one canvas, node deletion taking its
// edges, and another workspace finding nothing of it.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;
using test::GatewayClient;
using test::HttpReply;

// Seeds a home directory with records of two workspaces, starts the gateway on it and checks the
// canvas endpoints over HTTP. The seeding has to come before the process starts. One long test
// builds up a single canvas: ids returned by earlier creates feed later edges, updates and
// deletes, and the node and edge counts depend on everything done before them. Calls act as
// "default" unless they name "acme", which must see nothing of default's records.
constexpr const char* kToken = "e2e-canvas-token-7c41";

// The owner is the workspace the entity belongs to. The name is built from the id, so "e-other"
// gives the live title "Entity e-other".
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// A task names no workspace itself; it belongs to one through its entity, so "t-acme" is acme's
// because "e-acme" is.
Task task(std::string id, std::string entity_id) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = std::move(entity_id);
  t.status = TaskStatus::Completed;
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

// The status is left at its default, which the live state is expected to show as "planned".
Mission mission(std::string id, std::string entity_id) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = "Mission " + m.id;
  return m;
}

// Entities, tasks and missions of "default" and of "acme".
void seed_world(const std::filesystem::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    // Assigning the whole vector replaces whatever the fresh state holds, so these are the only
    // entities in the seeded world.
    v = {entity("e-def", "default"), entity("e-other", "default"), entity("e-acme", "acme")};
  });
  world->tasks.write([](std::vector<Task>& v) { v = {task("t-def", "e-def"), task("t-acme", "e-acme")}; });
  world->missions.write([](std::vector<Mission>& v) { v = {mission("m-def", "e-def"), mission("m-acme", "e-acme")}; });
  test::write_world_snapshot(home, *world);
}

// process_ is declared before client_ because members are initialised in that order and the client
// needs the port of the started process.
class Gateway {
 public:
  explicit Gateway(const std::filesystem::path& home)
      : process_(GatewayProcess::start(GatewayOptions{
            .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}}, .home = home})),
        client_(process_.port()) {}

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // For "default" the bearer is the bare token; for "acme" it is the token followed by
    // ".acme.alice", which puts the caller in that workspace.
    const std::string bearer = workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  // Acts as "default" only; calls for another workspace go through call().
  Json json(const std::string& method, const std::string& target, const Json& body, int status) {
    HttpReply r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body.dump() << ": " << r.body;
    // Anything but the expected status, and any empty body, gives a null Json, so an error body is
    // never taken for a record.
    return r.status == status && !r.body.empty() ? Json::parse(r.body) : Json();
  }
  Json node(const Json& body) { return json("POST", "/api/canvas/nodes", body, 201); }

 private:
  GatewayProcess process_;
  GatewayClient client_;
};

// The pointer refers into `list` and is valid only while that list lives unchanged; it is null
// when no item has the id.
const Json* find_id(const Json& list, const Json& id) {
  for (const auto& item : list) {
    if (item["id"] == id) return &item;
  }
  return nullptr;
}

class CanvasEndToEnd : public ::testing::Test {
 protected:
  // SetUp runs before the test body, so the snapshot is in place when the body starts the gateway.
  // The gateway is a local there and is destroyed before home_.
  void SetUp() override { seed_world(home_.path()); }
  qv::test::TempDir home_;
};

TEST_F(CanvasEndToEnd, NodesEdgesAndLiveStateOfWhatTheCallerMaySee) {
  Gateway gw(home_.path());

  // Without an entity: the caller's own personal space, created on demand and empty.
  Json personal = gw.json("GET", "/api/canvas", nullptr, 200);
  EXPECT_TRUE(personal["entityId"].get<std::string>().starts_with("personal_default_")) << personal.dump();
  EXPECT_EQ(personal["nodes"], Json::array());
  EXPECT_EQ(personal["edges"], Json::array());

  // The padded entity id and the padded, capitalised kind come back as "e-def" and "note" in the
  // checks below.
  Json note = gw.node({{"entityId", " e-def "}, {"kind", " Note "}, {"label", "Idea"}, {"x", 1.5}, {"y", -2}});
  EXPECT_TRUE(std::regex_match(note["id"].get<std::string>(), std::regex("cnode_[0-9a-f]{32}"))) << note.dump();
  EXPECT_EQ(note["kind"], "note");
  EXPECT_EQ(note["entityId"], "e-def");
  EXPECT_EQ(note["workspaceId"], "default");
  EXPECT_EQ(note["x"], 1.5);
  EXPECT_EQ(note["createdAt"], note["updatedAt"]);
  EXPECT_FALSE(note["createdBy"].get<std::string>().empty());
  // Fields that do not apply or were not given are left out of the answer, not sent as null.
  EXPECT_FALSE(note.contains("live"));
  EXPECT_FALSE(note.contains("w"));
  EXPECT_FALSE(note.contains("refId"));

  // Reference nodes: live state for what the caller may see; another workspace's task, mission or
  // entity reads exactly like one that does not exist.
  struct Ref {
    std::string kind, ref;
    Json live;
  };
  // Compared as a whole object, so an answer for a hidden record may not carry even one extra
  // field that sets it apart from a missing one.
  const Json gone = {{"title", ""}, {"status", "deleted"}, {"exists", false}};
  const std::vector<Ref> refs{
      {"task", "t-def", {{"title", "Task t-def"}, {"status", "completed"}, {"exists", true}}},
      {"task", "t-acme", gone},
      {"task", "t-none", gone},
      {"mission", "m-def", {{"title", "Mission m-def"}, {"status", "planned"}, {"exists", true}}},
      {"mission", "m-acme", gone},
      {"entity", "e-other", {{"title", "Entity e-other"}, {"status", "active"}, {"exists", true}}},
      {"entity", "e-acme", gone},
  };
  Json task_node;
  for (const auto& r : refs) {
    // The create succeeds even when the reference leads nowhere; only the live state tells. All
    // seven nodes therefore count in the canvas totals later.
    Json n = gw.node({{"entityId", "e-def"}, {"kind", r.kind}, {"refId", r.ref}, {"x", 0}, {"y", 0}});
    EXPECT_EQ(n["live"], r.live) << r.kind << " " << r.ref;
    if (r.ref == "t-def") task_node = n;
  }

  // Refusals of the create.
  struct Bad {
    Json body;
    int status;
  };
  // A bad value, or a reference node with a missing or blank refId, is 400; a missing coordinate
  // is 422. Acme's entity and one that does not exist both answer 404.
  const std::vector<Bad> bad{
      {{{"entityId", "e-def"}, {"kind", "circle"}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "task"}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "task"}, {"refId", "  "}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "note"}, {"y", 0}}, 422},
      {{{"entityId", "e-acme"}, {"kind", "note"}, {"x", 0}, {"y", 0}}, 404},
      {{{"entityId", "e-missing"}, {"kind", "note"}, {"x", 0}, {"y", 0}}, 404},
  };
  for (const auto& b : bad) EXPECT_EQ(gw.call("POST", "/api/canvas/nodes", b.body.dump()).status, b.status) << b.body.dump();

  // Edges join nodes of one canvas only.
  Json edge = gw.json("POST", "/api/canvas/edges",
                      {{"fromNode", note["id"]}, {"toNode", task_node["id"]}, {"label", nullptr}, {"extra", 1}}, 201);
  EXPECT_TRUE(std::regex_match(edge["id"].get<std::string>(), std::regex("cedge_[0-9a-f]{32}"))) << edge.dump();
  // The request named no entity; the edge takes it from the nodes it joins.
  EXPECT_EQ(edge["entityId"], "e-def");
  EXPECT_EQ(edge["fromNode"], note["id"]);
  // A null label counts as not given, and the unknown "extra" field did not stop the create.
  EXPECT_FALSE(edge.contains("label"));
  Json loose = gw.node({{"kind", "shape"}, {"x", 5}, {"y", 5}});
  // A node without an entity lands on the same personal canvas that the first read created.
  EXPECT_EQ(loose["entityId"], personal["entityId"]);
  // Both nodes exist and are visible to the caller, so this is 400 for joining two canvases; an
  // unknown node is 404 and a missing end is 422.
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}, {"toNode", loose["id"]}}.dump()).status, 400);
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}, {"toNode", "cnode_none"}}.dump()).status, 404);
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}}.dump()).status, 422);
  // A node may be joined to itself. This edge later checks that deletion also handles an edge with
  // both ends on the deleted node.
  Json note_to_note = gw.json("POST", "/api/canvas/edges", {{"fromNode", note["id"]}, {"toNode", note["id"]}}, 201);

  Json canvas = gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200);
  EXPECT_EQ(canvas["entityId"], "e-def");
  // One note and seven reference nodes make 8: the refused creates left nothing behind, and the
  // loose node is on the personal canvas.
  EXPECT_EQ(canvas["nodes"].size(), 1 + refs.size());
  EXPECT_EQ(canvas["edges"].size(), 2u);
  // Fatal, because the next line dereferences the result.
  ASSERT_NE(find_id(canvas["nodes"], task_node["id"]), nullptr);
  EXPECT_EQ((*find_id(canvas["nodes"], task_node["id"]))["live"]["exists"], true);
  // A repeated parameter is refused even when both values agree.
  EXPECT_EQ(gw.call("GET", "/api/canvas?entity_id=e-def&entity_id=e-def").status, 400);

  // An update changes what it carries and leaves the rest.
  Json changed = gw.json("PATCH", "/api/canvas/nodes/" + note["id"].get<std::string>(),
                         {{"label", nullptr}, {"w", 120}, {"kind", "task"}}, 200);
  // Null leaves the label as it was instead of clearing it, and the kind sent along is ignored:
  // the node stays a note.
  EXPECT_EQ(changed["label"], "Idea");
  EXPECT_EQ(changed["w"], 120.0);
  EXPECT_EQ(changed["kind"], "note");
  EXPECT_EQ(changed["createdAt"], note["createdAt"]);

  // Another workspace reaches nothing of it, and learns nothing of what exists.
  const std::string note_path = "/api/canvas/nodes/" + note["id"].get<std::string>();
  const std::string edge_path = "/api/canvas/edges/" + edge["id"].get<std::string>();
  // Each refusal to acme is 404, the answer for something that does not exist.
  EXPECT_EQ(gw.call("GET", "/api/canvas?entity_id=e-def", "", "acme").status, 404);
  EXPECT_EQ(gw.call("PATCH", note_path, "{}", "acme").status, 404);
  EXPECT_EQ(gw.call("DELETE", note_path, "", "acme").status, 404);
  EXPECT_EQ(gw.call("DELETE", edge_path, "", "acme").status, 404);
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}, {"toNode", note["id"]}}.dump(), "acme").status,
            404);
  // A node on acme's own canvas naming default's task shows nothing of it.
  HttpReply peek = gw.call("POST", "/api/canvas/nodes",
                           Json{{"entityId", "e-acme"}, {"kind", "task"}, {"refId", "t-def"}, {"x", 0}, {"y", 0}}.dump(),
                           "acme");
  ASSERT_EQ(peek.status, 201) << peek.body;
  EXPECT_EQ(Json::parse(peek.body)["live"], gone);
  // Only the node just made is there, so default's earlier refused create on "e-acme" added
  // nothing.
  EXPECT_EQ(Json::parse(gw.call("GET", "/api/canvas?entity_id=e-acme", "", "acme").body)["nodes"].size(), 1u);

  // Deleting a node takes every edge touching it; other nodes stay.
  EXPECT_EQ(gw.call("DELETE", note_path).status, 204);
  EXPECT_EQ(gw.call("DELETE", note_path).status, 404);
  // Both edges went with the note: this one touched it at one end, the next at both.
  EXPECT_EQ(gw.call("DELETE", edge_path).status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + note_to_note["id"].get<std::string>()).status, 404);
  canvas = gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200);
  // 8 nodes less the note leaves 7; the task node at the other end of the deleted edge stays.
  EXPECT_EQ(canvas["nodes"].size(), refs.size());
  EXPECT_EQ(canvas["edges"], Json::array());

  // An edge deleted on its own leaves its nodes.
  Json last = gw.json("POST", "/api/canvas/edges", {{"fromNode", task_node["id"]}, {"toNode", task_node["id"]}}, 201);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + last["id"].get<std::string>()).status, 204);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + last["id"].get<std::string>()).status, 404);
  EXPECT_EQ(gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200)["nodes"].size(), refs.size());
}

}  // namespace
}  // namespace qv::gateway
