// The canvas through the real binary: the personal canvas, note and reference nodes with their live
// state (only for records the caller may see), edges within one canvas, node deletion taking its
// edges, and another workspace finding nothing of it; and the canvas read a page at a time.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Drives the canvas API over HTTP against a gateway process started on a temporary home folder.
// The fixture seeds that home with records of two workspaces before a test starts its gateway, so
// the process finds them at startup. Tests then speak as one workspace or the other by the bearer
// they send, and compare statuses, bodies and refusal reasons. The paging test also writes rows
// straight into the home's database while the gateway runs, to get a large canvas with known ids
// and creation times.
constexpr const char* kToken = "e2e-canvas-token-7c41";

// The owner is what places an entity in a workspace: the tests seed "default" and "acme" here and
// expect a caller of one to get 404 for an entity of the other.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// Sets no workspace on the task, only its entity. A task seeded under e-acme therefore counts as
// acme's by way of that entity's owner. The title and status are repeated in the expected live
// state of the reference nodes, so change them together.
Task task(std::string id, std::string entity_id) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = std::move(entity_id);
  t.status = TaskStatus::Completed;
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

// Leaves the status unset; the "planned" expected in a mission node's live state is the default of
// the record.
Mission mission(std::string id, std::string entity_id) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = "Mission " + m.id;
  return m;
}

// Entities, tasks and missions of "default" and of "acme".
void seed_world(const std::filesystem::path& home) {
  // Must run before a gateway is started on this home: the snapshot is written from a separate
  // ControlState in the test process, which the gateway does not share.
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    v = {entity("e-def", "default"), entity("e-other", "default"), entity("e-acme", "acme")};
  });
  world->tasks.write([](std::vector<Task>& v) { v = {task("t-def", "e-def"), task("t-acme", "e-acme")}; });
  world->missions.write([](std::vector<Mission>& v) {
    v = {mission("m-def", "e-def"), mission("m-acme", "e-acme")};
  });
  test::write_world_snapshot(home, *world);
}

// One running gateway and a client for it. The client is built from the port of the process, so
// process_ has to stay declared before client_: members are initialised in declaration order,
// whatever the initialiser list says.
class Gateway {
 public:
  explicit Gateway(const std::filesystem::path& home)
      : process_(GatewayProcess::start(GatewayOptions{
            .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
            .home = home})),
        client_(process_.port()) {}

  // Sends one request and returns the reply unchecked, which suits refusals and calls from another
  // workspace. The workspace selects the caller through the bearer.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // The bare token speaks for "default"; for another workspace its name and a user are appended
    // with dots, so "acme" gives the token followed by ".acme.alice". The gateway is started with
    // static principals switched on for this form.
    const std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  // For calls whose status is known: speaks as "default", and a null body means that no body is
  // sent. A wrong status is a non-fatal failure and yields a null Json, so the test runs on and
  // later expectations may fail as a consequence; the first failure is the one to read.
  Json json(const std::string& method, const std::string& target, const Json& body, int status) {
    HttpReply r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body.dump() << ": " << r.body;
    return r.status == status && !r.body.empty() ? Json::parse(r.body) : Json();
  }
  // Creates a node as "default" and expects 201, so it cannot be used for a refused create or for
  // acme.
  Json node(const Json& body) { return json("POST", "/api/canvas/nodes", body, 201); }

 private:
  GatewayProcess process_;
  GatewayClient client_;
};

// Returns a pointer into the list, or null when no item has the id. The list must outlive the
// pointer, so pass a named value and not a temporary.
const Json* find_id(const Json& list, const Json& id) {
  for (const auto& item : list) {
    if (item["id"] == id) return &item;
  }
  return nullptr;
}

// Each test gets a fixture object of its own, hence a fresh home and no canvas left over from
// another test. The Gateway is a local of the test body and so is destroyed before home_.
class CanvasEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }
  qv::test::TempDir home_;
};

TEST_F(CanvasEndToEnd, NodesEdgesAndLiveStateOfWhatTheCallerMaySee) {
  Gateway gw(home_.path());

  // Without an entity: the caller's own personal space, created on demand and empty.
  Json personal = gw.json("GET", "/api/canvas", nullptr, 200);
  // Only the prefix is fixed here; the whole id is compared further down, when a node created
  // without an entity must land on this same canvas.
  EXPECT_TRUE(personal["entityId"].get<std::string>().starts_with("personal_default_")) << personal.dump();
  EXPECT_EQ(personal["items"], Json::array());
  EXPECT_EQ(personal["total"], 0);
  EXPECT_EQ(personal["edges"], Json::array());

  // The spaces and the capital are deliberate input: " e-def " must come back as "e-def" and "
  // Note " as "note".
  Json note =
      gw.node({{"entityId", " e-def "}, {"kind", " Note "}, {"label", "Idea"}, {"x", 1.5}, {"y", -2}});
  EXPECT_TRUE(std::regex_match(note["id"].get<std::string>(), std::regex("cnode_[0-9a-f]{32}")))
      << note.dump();
  EXPECT_EQ(note["kind"], "note");
  EXPECT_EQ(note["entityId"], "e-def");
  EXPECT_EQ(note["workspaceId"], "default");
  EXPECT_EQ(note["x"], 1.5);
  EXPECT_EQ(note["createdAt"], note["updatedAt"]);
  EXPECT_FALSE(note["createdBy"].get<std::string>().empty());
  // Optional fields that were not given are left out of the answer, not sent as null; live state
  // belongs to reference nodes, so a note has none.
  EXPECT_FALSE(note.contains("live"));
  EXPECT_FALSE(note.contains("w"));
  EXPECT_FALSE(note.contains("refId"));

  // Reference nodes: live state for what the caller may see; another workspace's task, mission or
  // entity reads exactly like one that does not exist.
  struct Ref {
    std::string kind, ref;
    Json live;
  };
  // The one answer for a record that is missing and for one of another workspace. Both are
  // compared with this same value, so a difference that gave away a hidden record would fail the
  // test.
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
    // Each create must succeed with 201 even when the reference leads nowhere: the node is made
    // and only its live state says "deleted".
    Json n = gw.node({{"entityId", "e-def"}, {"kind", r.kind}, {"refId", r.ref}, {"x", 0}, {"y", 0}});
    EXPECT_EQ(n["live"], r.live) << r.kind << " " << r.ref;
    if (r.ref == "t-def") task_node = n;
  }

  // Refusals of the create.
  struct Bad {
    Json body;
    int status;
  };
  // 400 is for a value that is present but not acceptable, or a reference node without a usable
  // refId; 422 is for a missing coordinate. An entity of acme and one that does not exist both
  // give 404.
  const std::vector<Bad> bad{
      {{{"entityId", "e-def"}, {"kind", "circle"}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "task"}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "task"}, {"refId", "  "}, {"x", 0}, {"y", 0}}, 400},
      {{{"entityId", "e-def"}, {"kind", "note"}, {"y", 0}}, 422},
      {{{"entityId", "e-acme"}, {"kind", "note"}, {"x", 0}, {"y", 0}}, 404},
      {{{"entityId", "e-missing"}, {"kind", "note"}, {"x", 0}, {"y", 0}}, 404},
  };
  for (const auto& b : bad)
    EXPECT_EQ(gw.call("POST", "/api/canvas/nodes", b.body.dump()).status, b.status) << b.body.dump();

  // Edges join nodes of one canvas only.
  Json edge =
      gw.json("POST", "/api/canvas/edges",
              {{"fromNode", note["id"]}, {"toNode", task_node["id"]}, {"label", nullptr}, {"extra", 1}}, 201);
  EXPECT_TRUE(std::regex_match(edge["id"].get<std::string>(), std::regex("cedge_[0-9a-f]{32}")))
      << edge.dump();
  // The request names no entity; the edge takes its canvas from the nodes it joins. The null label
  // and the unknown "extra" field do not cause a refusal, and the label is then absent from the
  // answer.
  EXPECT_EQ(edge["entityId"], "e-def");
  EXPECT_EQ(edge["fromNode"], note["id"]);
  EXPECT_FALSE(edge.contains("label"));
  // Made without an entityId, so it goes to the personal canvas. That gives a node the caller may
  // see but on another canvas, which is why joining it to the note is a 400 and not a 404.
  Json loose = gw.node({{"kind", "shape"}, {"x", 5}, {"y", 5}});
  EXPECT_EQ(loose["entityId"], personal["entityId"]);
  EXPECT_EQ(
      gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}, {"toNode", loose["id"]}}.dump())
          .status,
      400);
  EXPECT_EQ(
      gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}, {"toNode", "cnode_none"}}.dump())
          .status,
      404);
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges", Json{{"fromNode", note["id"]}}.dump()).status, 422);
  // An edge from a node to itself is allowed. It is kept for the deletion step, where it must
  // vanish with the note although both its ends are the same node.
  Json note_to_note =
      gw.json("POST", "/api/canvas/edges", {{"fromNode", note["id"]}, {"toNode", note["id"]}}, 201);

  Json canvas = gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200);
  EXPECT_EQ(canvas["entityId"], "e-def");
  // The note plus the seven reference nodes make 8; the loose node is on the personal canvas and
  // must not be counted.
  EXPECT_EQ(canvas["items"].size(), 1 + refs.size());
  EXPECT_EQ(canvas["edges"].size(), 2u);
  // Fatal on purpose, since the next line dereferences the result.
  ASSERT_NE(find_id(canvas["items"], task_node["id"]), nullptr);
  EXPECT_EQ((*find_id(canvas["items"], task_node["id"]))["live"]["exists"], true);
  // A repeated parameter is refused even when both values agree.
  EXPECT_EQ(gw.call("GET", "/api/canvas?entity_id=e-def&entity_id=e-def").status, 400);

  // An update changes what it carries and leaves the rest.
  Json changed = gw.json("PATCH", "/api/canvas/nodes/" + note["id"].get<std::string>(),
                         {{"label", nullptr}, {"w", 120}, {"kind", "task"}}, 200);
  // A null in an update means "leave as it is", so the label stays "Idea". The kind cannot be
  // changed: sending one is ignored without an error.
  EXPECT_EQ(changed["label"], "Idea");
  EXPECT_EQ(changed["w"], 120.0);
  EXPECT_EQ(changed["kind"], "note");
  EXPECT_EQ(changed["createdAt"], note["createdAt"]);

  // Another workspace reaches nothing of it, and learns nothing of what exists.
  const std::string note_path = "/api/canvas/nodes/" + note["id"].get<std::string>();
  const std::string edge_path = "/api/canvas/edges/" + edge["id"].get<std::string>();
  EXPECT_EQ(gw.call("GET", "/api/canvas?entity_id=e-def", "", "acme").status, 404);
  // An empty update would change nothing, yet still gets 404, so the refusal comes from the node's
  // workspace and not from the content.
  EXPECT_EQ(gw.call("PATCH", note_path, "{}", "acme").status, 404);
  EXPECT_EQ(gw.call("DELETE", note_path, "", "acme").status, 404);
  EXPECT_EQ(gw.call("DELETE", edge_path, "", "acme").status, 404);
  EXPECT_EQ(gw.call("POST", "/api/canvas/edges",
                    Json{{"fromNode", note["id"]}, {"toNode", note["id"]}}.dump(), "acme")
                .status,
            404);
  // A node on acme's own canvas naming default's task shows nothing of it.
  HttpReply peek = gw.call(
      "POST", "/api/canvas/nodes",
      Json{{"entityId", "e-acme"}, {"kind", "task"}, {"refId", "t-def"}, {"x", 0}, {"y", 0}}.dump(), "acme");
  // Creating the node is permitted, because the canvas is acme's own; the protection lies in the
  // live state, which must equal that of a task that does not exist.
  ASSERT_EQ(peek.status, 201) << peek.body;
  EXPECT_EQ(Json::parse(peek.body)["live"], gone);
  EXPECT_EQ(Json::parse(gw.call("GET", "/api/canvas?entity_id=e-acme", "", "acme").body)["items"].size(), 1u);

  // Deleting a node takes every edge touching it; other nodes stay.
  EXPECT_EQ(gw.call("DELETE", note_path).status, 204);
  // The second delete finds nothing and answers 404, and so do both edges of the note, which shows
  // they went with it and were not merely hidden from the canvas.
  EXPECT_EQ(gw.call("DELETE", note_path).status, 404);
  EXPECT_EQ(gw.call("DELETE", edge_path).status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + note_to_note["id"].get<std::string>()).status, 404);
  canvas = gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200);
  EXPECT_EQ(canvas["items"].size(), refs.size());
  EXPECT_EQ(canvas["edges"], Json::array());

  // An edge deleted on its own leaves its nodes.
  Json last =
      gw.json("POST", "/api/canvas/edges", {{"fromNode", task_node["id"]}, {"toNode", task_node["id"]}}, 201);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + last["id"].get<std::string>()).status, 204);
  EXPECT_EQ(gw.call("DELETE", "/api/canvas/edges/" + last["id"].get<std::string>()).status, 404);
  EXPECT_EQ(gw.json("GET", "/api/canvas?entity_id=e-def", nullptr, 200)["items"].size(), refs.size());
}

// Keeps the order of the list, which the paging test relies on to check creation order.
std::vector<std::string> ids_in(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"]);
  return out;
}

// Pads to three digits, so 7 gives "cnode_bulk_007". The inserts and the expected pages both build
// their ids here and so cannot drift apart.
std::string bulk_id(int i) {
  return fmt::format("cnode_bulk_{:03}", i);
}

// Pages in creation order, cut to 200, with the edges touching each page's nodes; nodes of the same
// entity id under another workspace neither show nor count.
TEST_F(CanvasEndToEnd, ThePagesOfALargeCanvas) {
  Gateway gw(home_.path());
  ASSERT_EQ(gw.call("GET", "/api/canvas?entity_id=e-def").status, 200);
  // 203 nodes made before the ones below, written straight to the table in one statement, and one
  // of another workspace filed under the same entity id.
  std::string sql = "INSERT INTO canvas_nodes (id, workspace_id, entity_id, data, created_at) VALUES ";
  memory::DbParams params;
  // 204 rows: 0 to 202 belong to "default", and the last, 203, to acme. With the two nodes made
  // through the API later, "default" must see 205.
  for (int i = 0; i <= 203; ++i) {
    const std::string workspace = i < 203 ? "default" : "acme";
    const std::string id = i < 203 ? bulk_id(i) : "cnode_acme";
    // One second apart, so the creation order is unambiguous: i = 125 gives 00:02:05.
    const std::string created = fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
    Json doc{{"workspaceId", workspace},
             {"entityId", "e-def"},
             {"kind", "note"},
             {"label", id},
             {"x", i},
             {"y", 0},
             {"createdBy", "test"},
             {"createdAt", created},
             {"updatedAt", created}};
    // Taken before this row's values are added, so the placeholders continue from the previous
    // row: the first row uses $1 to $4, the second $5 to $8. The four values must be inserted in
    // the order of the columns, skipping the literal entity id.
    const size_t at = params.size();
    sql += fmt::format("{}(${}, ${}, 'e-def', ${}, ${})", i ? ", " : "", at + 1, at + 2, at + 3, at + 4);
    params.insert(params.end(), {id, workspace, doc.dump(), created});
  }
  // The gateway is already running and has answered for this canvas, so the pages below can only
  // be right if it reads the nodes from the database and not from a copy kept since then.
  test::db_execute(home_.path(), sql, std::move(params));
  Json first = gw.node({{"entityId", "e-def"}, {"kind", "note"}, {"label", "first"}, {"x", 0}, {"y", 0}});
  Json second = gw.node({{"entityId", "e-def"}, {"kind", "note"}, {"label", "second"}, {"x", 0}, {"y", 0}});
  Json between =
      gw.json("POST", "/api/canvas/edges", {{"fromNode", first["id"]}, {"toNode", second["id"]}}, 201);
  // Joins the oldest node, at position 0, to one at position 203, so its ends fall on different
  // pages. The edge must show on a page that holds either of them.
  Json across =
      gw.json("POST", "/api/canvas/edges", {{"fromNode", bulk_id(0)}, {"toNode", first["id"]}}, 201);

  // Expected limit and offset are those echoed in the answer, which can differ from the query:
  // "&limit=500" comes back as 200.
  struct Case {
    std::string query;
    uint64_t limit, offset;
    bool has_more;
    std::vector<std::string> nodes;  // all of them, or the first and the last
    std::vector<std::string> edges;
  };
  const std::string a = first["id"], b = second["id"], ab = between["id"], zero_a = across["id"];
  // hasMore is false once the page reaches the total: 203 + 2 = 205 leaves nothing. The largest
  // offset guards against overflow, as adding 50 to it in 64 bits wraps to 49, which would look
  // like there was more. A limit of 0 gives an empty page with more to come.
  const std::vector<Case> cases{
      {"", 50, 0, true, {bulk_id(0), bulk_id(49)}, {zero_a}},
      {"&limit=1", 1, 0, true, {bulk_id(0)}, {zero_a}},
      {"&limit=500", 200, 0, true, {bulk_id(0), bulk_id(199)}, {zero_a}},
      {"&limit=200&offset=200",
       200,
       200,
       false,
       {bulk_id(200), bulk_id(201), bulk_id(202), a, b},
       {ab, zero_a}},
      {"&limit=2&offset=203", 2, 203, false, {a, b}, {ab, zero_a}},
      {"&limit=1&offset=204", 1, 204, false, {b}, {ab}},
      {"&offset=205", 50, 205, false, {}, {}},
      {"&offset=18446744073709551615", 50, 18446744073709551615ull, false, {}, {}},
      {"&limit=0", 0, 0, true, {}, {}},
  };
  for (const auto& c : cases) {
    Json page = gw.json("GET", "/api/canvas?entity_id=e-def" + c.query, nullptr, 200);
    std::vector<std::string> keys;
    for (const auto& [key, _] : page.items()) keys.push_back(key);
    // Compares the sequence as well as the names, so reordering the fields of the answer fails
    // here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "total", "limit", "offset", "hasMore", "entityId", "edges"}))
        << c.query;
    EXPECT_EQ(page["total"], 205) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
    EXPECT_EQ(page["hasMore"], c.has_more) << c.query;
    EXPECT_EQ(page["entityId"], "e-def") << c.query;
    std::vector<std::string> nodes = ids_in(page["items"]);
    // A long page is reduced to its two ends to match a case that lists only those. For the
    // default page that leaves bulk ids 0 and 49, and the size check that follows makes sure 50
    // nodes came.
    if (c.nodes.size() == 2 && nodes.size() > 2) nodes = {nodes.front(), nodes.back()};
    EXPECT_EQ(nodes, c.nodes) << c.query;
    if (c.nodes.size() == 2 && c.limit > 2) {
      EXPECT_EQ(page["items"].size(), c.limit) << c.query;
    }
    std::vector<std::string> edges = ids_in(page["edges"]);
    // Edge ids are random, so both sides are sorted; the order of the edges within a page is not
    // checked.
    std::sort(edges.begin(), edges.end());
    std::vector<std::string> expected = c.edges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(edges, expected) << c.query;
  }
  // A negative number, a non-number and a repeated parameter are refused, whereas a limit that is
  // merely too large is cut.
  for (const char* bad : {"&limit=-1", "&offset=x", "&limit=1&limit=2"}) {
    EXPECT_EQ(gw.call("GET", std::string("/api/canvas?entity_id=e-def") + bad).status, 400) << bad;
  }
}

TEST_F(CanvasEndToEnd, EveryRefusalSaysWhy) {
  Gateway gw(home_.path());
  const std::string mine = gw.node({{"entityId", "e-def"}, {"kind", "note"}, {"x", 0}, {"y", 0}})["id"];
  const std::string other = gw.node({{"entityId", "e-other"}, {"kind", "note"}, {"x", 0}, {"y", 0}})["id"];
  // Goes through call because node speaks only as "default". A refused create would leave the id
  // empty, and the fatal check after it stops the test before the paths below are built from
  // nothing.
  const std::string theirs = Json::parse(gw.call("POST", "/api/canvas/nodes",
                                                 R"({"entityId":"e-acme","kind":"note","x":0,"y":0})", "acme")
                                             .body)
                                 .value("id", "");
  ASSERT_FALSE(theirs.empty());
  struct Refused {
    std::string method, target;
    Json body;
    int status;
    std::string reason;
  };
  const std::string no_entity = "No entity with this id in your workspace";
  const std::string no_node = "No canvas node with this id in your workspace";
  // Each edge case has one thing wrong, so the reason shows which end is at fault. The node of
  // e-other is visible to the caller, so pairing it with the one of e-def gets the 400 about the
  // canvas, while acme's node gets a 404.
  const std::vector<Refused> refusals{
      {"GET", "/api/canvas?entity_id=e-acme", nullptr, 404, no_entity},
      {"POST",
       "/api/canvas/nodes",
       {{"kind", "circle"}, {"x", 0}, {"y", 0}},
       400,
       "kind must be one of note, text, link, shape, task, mission or entity"},
      {"POST",
       "/api/canvas/nodes",
       {{"kind", "task"}, {"refId", "  "}, {"x", 0}, {"y", 0}},
       400,
       "refId is required for a task, mission or entity node"},
      {"POST",
       "/api/canvas/nodes",
       {{"entityId", "e-acme"}, {"kind", "note"}, {"x", 0}, {"y", 0}},
       404,
       no_entity},
      // Another workspace's node reads like one that does not exist.
      {"PATCH", "/api/canvas/nodes/" + theirs, {{"label", "x"}}, 404, no_node},
      {"DELETE", "/api/canvas/nodes/nope", nullptr, 404, no_node},
      {"POST",
       "/api/canvas/edges",
       {{"fromNode", "nope"}, {"toNode", mine}},
       404,
       "fromNode names no canvas node in your workspace"},
      {"POST",
       "/api/canvas/edges",
       {{"fromNode", mine}, {"toNode", theirs}},
       404,
       "toNode names no canvas node in your workspace"},
      {"POST",
       "/api/canvas/edges",
       {{"fromNode", mine}, {"toNode", other}},
       400,
       "fromNode and toNode must lie on the same canvas"},
      {"DELETE", "/api/canvas/edges/nope", nullptr, 404, "No canvas edge with this id in your workspace"},
  };
  for (const Refused& r : refusals) {
    HttpReply reply = gw.call(r.method, r.target, r.body.is_null() ? "" : r.body.dump());
    EXPECT_EQ(reply.status, r.status)
        << r.method << " " << r.target << " " << r.body.dump() << ": " << reply.body;
    // Compared as a whole text, not searched for a part, so rewording a refusal in the gateway
    // means changing it here too.
    EXPECT_EQ(test::refusal_reason(reply.body), r.reason)
        << r.method << " " << r.target << ": " << reply.body;
  }
}

}  // namespace
}  // namespace qv::gateway
