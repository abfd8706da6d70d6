#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "architect/audit.hpp"
#include "common/blocking_pools.hpp"
#include "gateway/src/api/system/activity_api.hpp"
#include "gateway/src/heartbeat/activity.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway {
namespace {

using activity::ActivityQuery;
using activity::build_activity;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

std::string at(int second) {
  return fmt::format("2026-03-01T12:{:02}:{:02}+00:00", second / 60, second % 60);
}

Entity entity(std::string id, std::string owner, std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  return e;
}

// A team entity, Alice's and Bob's personal spaces, and a deleted entity, all of the acme workspace.
std::vector<Entity> team_and_two_personal_spaces() {
  Entity alice_space = entity("e-alice", "acme");
  alice_space.is_personal = true;
  alice_space.personal_user_id = "alice";
  Entity bob_space = alice_space;
  bob_space.id = "e-bob";
  bob_space.personal_user_id = "bob";
  return {entity("e-team", "acme"), alice_space, bob_space, entity("e-gone", "acme", "deleted")};
}

OperatorFeedEvent feed(std::string id, int second, std::optional<std::string> entity_id) {
  OperatorFeedEvent e;
  e.id = std::move(id);
  e.timestamp = at(second);
  e.title = "event " + e.id;
  e.entityId = std::move(entity_id);
  return e;
}

RawCapture capture(std::string id, int second, std::string workspace) {
  RawCapture c;
  c.id = std::move(id);
  c.workspace_id = std::move(workspace);
  c.source = "chat";
  c.raw_text = "note " + c.id;
  c.created_at = at(0);
  c.updated_at = at(second);
  return c;
}

ExternalAgentRun run(std::string id, std::string workspace, std::string started,
                     std::optional<std::string> completed = std::nullopt) {
  ExternalAgentRun r;
  r.id = std::move(id);
  r.workspaceId = std::move(workspace);
  r.entityId = "e9";
  r.provider = "codex";
  r.status = completed ? "completed" : "running";
  r.startedAt = std::move(started);
  r.completedAt = std::move(completed);
  return r;
}

VerificationRun verification(std::string id, std::string workspace, std::string kind, std::string created,
                             std::optional<std::string> completed = std::nullopt) {
  VerificationRun v;
  v.id = std::move(id);
  v.workspaceId = std::move(workspace);
  v.kind = std::move(kind);
  v.status = completed ? "passed" : "running";
  v.createdAt = std::move(created);
  v.completedAt = std::move(completed);
  return v;
}

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

architect::AuditEvent audit_event(int second, std::optional<std::string> workspace) {
  architect::AuditEvent e;
  e.turn_id = fmt::format("turn-{}", second);
  e.trigger = "chat";
  e.workspace_id = std::move(workspace);
  e.step = "inspect";
  e.status = "ok";
  e.payload = Json::object();
  e.occurred_at = at(second);
  return e;
}

boost::asio::awaitable<bool> appended(std::shared_ptr<architect::AuditStore> store, architect::AuditEvent e) {
  co_await store->append(std::move(e));
  co_return true;
}

// A world of three workspaces. Timestamps (seconds) are distinct so the expected order is plain.
class ActivityApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& es) {
      es = {entity("e1", "acme"), entity("e2", ""), entity("e3", "beta"), entity("e4", "acme", "DELETED")};
    });
    world_->operator_feed.unlocked() = {feed("f1", 10, std::nullopt), feed("f2", 11, "e1"),
                                        feed("f3", 12, "e2"), feed("f4", 13, "e4")};
    world_->raw_captures.write([](std::vector<RawCapture>& cs) {
      cs = {capture("c1", 14, "acme"), capture("c2", 15, "default"), capture("c3", 16, "beta")};
      cs[0].entity_id = "e1";
    });
    world_->external_agent_runs.rewrite_all([](std::vector<ExternalAgentRun>& rs) {
      rs = {run("r1", "acme", at(1), at(17)), run("r2", "Default", at(18))};
    });
    world_->verifications.write([](std::vector<VerificationRun>& vs) {
      vs = {verification("v1", "acme", "command", at(2), at(19)),
            verification("v2", "default", "url", at(20))};
      vs[0].entityId = "e1";
      vs[0].missionId = "m1";
    });
    state_.control_state = world_;
    api::ApiRouter api(router_);
    api::register_activity_routes(api, state_);
  }

  Response get(const AuthContext& caller, const std::string& target) {
    return call(router_, caller, "GET", target);
  }

  std::shared_ptr<ControlState> world_;
  ServerState state_;
  Router router_;
};

TEST_F(ActivityApiTest, TimelineHoldsOnlyTheCallersWorkspaceNewestFirst) {
  struct Case {
    AuthContext caller;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      // Other workspaces' captures and runs stay out also for the operator; a feed event without an
      // entity belongs to "default" alone; the deleted entity's event is nobody's.
      {operator_caller(), {"verification:v2", "capture:c2", "feed:f3", "feed:f1"}},
      {account_in("acme"), {"verification:v1", "run:r1", "capture:c1", "feed:f2"}},
      {account_in("beta"), {"capture:c3"}},
      {account_in("Default"), {"run:r2"}},
      {account_in("nowhere"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id);
    auto r = get(c.caller, "/api/activity");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(body_json(r)), c.ids);
  }
}

TEST_F(ActivityApiTest, QueryFiltersAndRefusals) {
  struct Case {
    AuthContext caller;
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {account_in("acme"), "status=passed", {"verification:v1"}},
      {account_in("acme"), "status=PASSED", {}},
      {operator_caller(), "status=raw", {"capture:c2"}},  // feed items carry no status
      {account_in("acme"), "source=agent_run", {"run:r1"}},
      {account_in("acme"), "kind=verification_command", {"verification:v1"}},
      {account_in("acme"), "kind=+verification_command", {}},
      {account_in("acme"), "mission_id=m1", {"verification:v1"}},
      {account_in("acme"), "entity_id=e1", {"verification:v1", "capture:c1", "feed:f2"}},
      {account_in("acme"), "entity_id=e1&source=feed", {"feed:f2"}},
      {account_in("acme"), "limit=2", {"verification:v1", "run:r1"}},
      {account_in("acme"), "limit=2&offset=1", {"verification:v1", "run:r1"}},
      {account_in("acme"), "limit=0", {}},
      {account_in("acme"), "unknown=x&limit=500", {"verification:v1", "run:r1", "capture:c1", "feed:f2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(c.caller, "/api/activity?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(body_json(r)), c.ids);
  }
  for (const char* bad :
       {"limit=abc", "limit=-1", "limit=", "limit=1.5", "limit=1&limit=2", "source=a&source=b"}) {
    SCOPED_TRACE(bad);
    auto r = get(operator_caller(), std::string("/api/activity?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

TEST_F(ActivityApiTest, LimitDefaultsToOneHundredAndIsNeverCutDown) {
  {
    auto& events = world_->operator_feed.unlocked();
    for (int i = 0; i < 300; ++i) events.push_back(feed(fmt::format("bulk{}", i), 100 + i, std::nullopt));
  }
  struct Case {
    std::string query;
    size_t count;
  };
  const Case cases[] = {{"", 100}, {"?limit=500", 304}, {"?limit=250", 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json list = body_json(get(operator_caller(), "/api/activity" + c.query));
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list[0]["id"], "feed:bulk299");
  }
}

// Another account's personal space keeps its captures out of the timeline, as out of the capture list,
// also when they are the newest: the page fills from what the caller may see.
TEST_F(ActivityApiTest, CapturesAboutAnEntityFollowItsVisibility) {
  auto world = std::make_shared<ControlState>();
  world->entities.write([](std::vector<Entity>& list) { list = team_and_two_personal_spaces(); });
  world->raw_captures.write([](std::vector<RawCapture>& cs) {
    auto about = [](std::string id, int second, std::optional<std::string> entity_id) {
      RawCapture c = capture(std::move(id), second, "acme");
      c.entity_id = std::move(entity_id);
      return c;
    };
    cs = {about("team", 1, "e-team"), about("loose", 2, std::nullopt), about("mine", 3, "e-alice"),
          about("gone", 4, "e-gone")};
    for (int s = 5; s < 30; ++s) cs.push_back(about(fmt::format("bob{}", s), s, "e-bob"));
  });
  Router router;
  api::ApiRouter api(router);
  api::register_activity_routes(api, state_.with_control_state(world));
  auto listed = [&](const AuthContext& caller, const std::string& query) {
    auto r = call(router, caller, "GET", "/api/activity" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return ids(body_json(r));
  };
  EXPECT_EQ(listed(account_in("acme", "alice"), "?limit=3"),
            (std::vector<std::string>{"capture:mine", "capture:loose", "capture:team"}));
  const auto bob = listed(account_in("acme", "bob"), "?limit=3");
  EXPECT_EQ(bob, (std::vector<std::string>{"capture:bob29", "capture:bob28", "capture:bob27"}));
  const auto all_of_bob = listed(account_in("acme", "bob"), "");
  EXPECT_EQ(std::count(all_of_bob.begin(), all_of_bob.end(), "capture:mine"), 0);
  EXPECT_EQ(std::count(all_of_bob.begin(), all_of_bob.end(), "capture:gone"), 0);
  EXPECT_EQ(all_of_bob.size(), 27u);  // bob's 25, the team's and the one about no entity
}

TEST_F(ActivityApiTest, WithoutWorldAnswers503) {
  Router router;
  api::ApiRouter api(router);
  api::register_activity_routes(api, ServerState{});
  auto r = call(router, operator_caller(), "GET", "/api/activity");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"The world state is not loaded yet"})");
  // Without an audit store the trail is simply empty.
  r = call(router, operator_caller(), "GET", "/api/audit/recent");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST(ActivityItems, EachSourceBecomesOneItem) {
  OperatorFeedEvent f = feed("f", 5, "e1");
  f.kind = OperatorFeedKind::TaskCompleted;
  f.detail = "done";
  f.missionId = "m";
  f.taskId = "t";
  RawCapture c = capture("c", 5, "w");
  c.provider = "mail";
  c.status = RawCaptureStatus::PromotedToTask;
  c.promoted_task_id = "t2";
  ExternalAgentRun r = run("r", "w", at(5));
  r.error = "boom";
  r.taskId = "t3";
  VerificationRun v = verification("v", "w", "url", at(5));
  v.url = "https://example.test/";
  v.logs = "ok\r\nsecond line";
  auto items = build_activity({f}, {c}, {r}, {v}, ActivityQuery{});
  std::vector<std::string> json_items;
  for (const auto& item : items) json_items.push_back(json::to_json(item));
  // Equal timestamps keep the order feed, capture, run, verification.
  EXPECT_EQ(
      json_items,
      (std::vector<std::string>{
          R"({"id":"feed:f","timestamp":"2026-03-01T12:00:05+00:00","source":"feed","kind":"task_completed",)"
          R"("title":"event f","detail":"done","entityId":"e1","missionId":"m","taskId":"t","refId":"f"})",
          R"({"id":"capture:c","timestamp":"2026-03-01T12:00:05+00:00","source":"capture","kind":"capture",)"
          R"("title":"note c","detail":"mail","status":"promoted_to_task","taskId":"t2","refId":"c"})",
          R"({"id":"run:r","timestamp":"2026-03-01T12:00:05+00:00","source":"agent_run","kind":"agent_run",)"
          R"("title":"codex agent run","detail":"boom","status":"running","entityId":"e9","taskId":"t3",)"
          R"("refId":"r"})",
          R"({"id":"verification:v","timestamp":"2026-03-01T12:00:05+00:00","source":"verification",)"
          R"("kind":"verification_url","title":"url check: https://example.test/","detail":"ok",)"
          R"("status":"running","refId":"v"})",
      }));
}

// A page taken from the newest end of long lists is the head of the whole timeline sorted: many
// equal timestamps, lists in rising, falling and mixed order, filters that drop most records.
TEST(ActivityItems, APageIsTheHeadOfTheWholeSortedTimeline) {
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % n);
  };
  std::vector<OperatorFeedEvent> events;
  std::vector<RawCapture> captures;
  std::vector<ExternalAgentRun> runs;
  for (int i = 0; i < 400; ++i) {
    events.push_back(
        feed("f" + std::to_string(i), i / 8, i % 3 == 0 ? std::optional<std::string>("e1") : std::nullopt));
  }
  for (int i = 0; i < 300; ++i) {
    RawCapture c = capture("c" + std::to_string(i), next(60), "w");
    if (i % 5 == 0) c.entity_id = "e1";
    captures.push_back(std::move(c));
  }
  for (int i = 0; i < 120; ++i) runs.push_back(run("r" + std::to_string(i), "w", at(59 - i / 4)));
  struct Case {
    const char* name;
    ActivityQuery query;
  };
  auto query = [](auto set) {
    ActivityQuery q;
    set(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"no filter", {}},
      {"one entity", query([](ActivityQuery& q) { q.entity_id = "e1"; })},
      {"captures only", query([](ActivityQuery& q) { q.source = "capture"; })},
      {"runs by status", query([](ActivityQuery& q) { q.status = "running"; })},
      {"nothing matches", query([](ActivityQuery& q) { q.kind = "nope"; })},
  };
  for (const Case& c : cases) {
    ActivityQuery everything = c.query;
    everything.limit = 100000;
    const auto whole = build_activity(events, captures, runs, {}, everything);
    for (size_t i = 1; i < whole.size(); ++i) {
      ASSERT_GE(whole[i - 1].timestamp, whole[i].timestamp) << c.name << " at " << i;
    }
    for (uint64_t limit : {0u, 1u, 7u, 100u, 250u, 5000u}) {
      ActivityQuery page = c.query;
      page.limit = limit;
      const auto got = build_activity(events, captures, runs, {}, page);
      const std::vector<activity::ActivityItem> want(whole.begin(),
                                                     whole.begin() + std::min<size_t>(limit, whole.size()));
      EXPECT_EQ(got, want) << c.name << " limit " << limit;
    }
  }
  // Ties keep each list's own order: the feed's events of one second come in the order they were added.
  const ActivityQuery feed_only = query([](ActivityQuery& q) {
    q.source = "feed";
    q.limit = 3;
  });
  const auto tied = build_activity(events, {}, {}, {}, feed_only);
  ASSERT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied[0].refId, "f392");
  EXPECT_EQ(tied[2].refId, "f394");
}

// Each later list makes only the items that can still make the page after the lists before it: one
// that falls between the earlier lists' last items still makes it, one at the same time as the last
// of a full page does not (ties go to the earlier list).
TEST(ActivityItems, LaterListsStillFillThePageBetweenEarlierItems) {
  struct Case {
    const char* name;
    std::vector<int> feed, captures, runs, verifications;
    uint64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a capture before the feed's last", {10, 8, 6}, {7}, {}, {}, 3, {"feed:f10", "feed:f8", "capture:c7"}},
      {"a capture at the feed's last", {10, 8, 6}, {6}, {}, {}, 3, {"feed:f10", "feed:f8", "feed:f6"}},
      {"a run tied with a capture", {10, 8}, {9, 7}, {9, 8}, {}, 3, {"feed:f10", "capture:c9", "run:r9"}},
      {"a run at the page's last", {10, 8}, {9, 7}, {8}, {}, 3, {"feed:f10", "capture:c9", "feed:f8"}},
      {"verifications around the rest",
       {10},
       {9},
       {8},
       {7, 11},
       3,
       {"verification:v11", "feed:f10", "capture:c9"}},
      {"fewer than a page", {10}, {9}, {8}, {7}, 5, {"feed:f10", "capture:c9", "run:r8", "verification:v7"}},
  };
  for (const Case& c : cases) {
    std::vector<OperatorFeedEvent> events;
    std::vector<RawCapture> captures;
    std::vector<ExternalAgentRun> runs;
    std::vector<VerificationRun> verifications;
    for (int t : c.feed) events.push_back(feed("f" + std::to_string(t), t, std::nullopt));
    for (int t : c.captures) captures.push_back(capture("c" + std::to_string(t), t, "w"));
    for (int t : c.runs) runs.push_back(run("r" + std::to_string(t), "w", at(t)));
    for (int t : c.verifications)
      verifications.push_back(verification("v" + std::to_string(t), "w", "url", at(t)));
    ActivityQuery page;
    page.limit = c.limit;
    std::vector<std::string> got;
    for (const auto& item : build_activity(events, captures, runs, verifications, page))
      got.push_back(item.id);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ActivityItems, CaptureTitlesAndVerificationDetails) {
  struct TitleCase {
    std::optional<std::string> summary;
    std::string raw_text;
    std::string title;
  };
  const std::string long_text = std::string(118, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // 121 characters
  const TitleCase titles[] = {
      {std::nullopt, "\n\n  Buy milk  \nand eggs", "Buy milk"},
      {"   ", "from raw", "from raw"},
      {" Summary first \r\nrest", "raw", "Summary first"},
      {std::nullopt, "", "Raw capture"},
      {"", " \n ", "Raw capture"},
      {std::nullopt, long_text, std::string(118, 'a') + "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& t : titles) {
    SCOPED_TRACE(t.raw_text);
    RawCapture c = capture("c", 1, "w");
    c.summary = t.summary;
    c.raw_text = t.raw_text;
    EXPECT_EQ(build_activity({}, {c}, {}, {}, {}).at(0).title, t.title);
  }

  struct VerificationCase {
    std::optional<std::string> command;
    std::optional<std::string> url;
    std::string logs;
    std::string title;
    std::optional<std::string> detail;
  };
  const VerificationCase verifications[] = {
      {"make test", "https://ignored.test", "  first  \nsecond", "command check: make test", "  first  "},
      {std::nullopt, std::nullopt, "only line", "command check: ", "only line"},
      {std::nullopt, std::nullopt, " \n\t ", "command check: ", std::nullopt},
      {std::nullopt, std::nullopt, "", "command check: ", std::nullopt},
  };
  for (const auto& t : verifications) {
    SCOPED_TRACE(t.logs);
    VerificationRun v = verification("v", "w", "command", at(1), at(2));
    v.command = t.command;
    v.url = t.url;
    v.logs = t.logs;
    auto item = build_activity({}, {}, {}, {v}, {}).at(0);
    EXPECT_EQ(item.title, t.title);
    EXPECT_EQ(item.detail, t.detail);
    EXPECT_EQ(item.timestamp, at(2));  // completion wins over creation
  }
}

// The audit trail over a real database: the operator reads every workspace, anyone else only its own.
class AuditApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *memory::open_database("memory", pools_.io());
    store_ = std::make_shared<architect::AuditStore>(db_);
    state_ = state_.with_audit_store(store_);
    api::ApiRouter api(router_);
    api::register_activity_routes(api, state_);
  }
  std::vector<std::string> turns(const AuthContext& caller) {
    auto r = call(router_, caller, "GET", "/api/audit/recent");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& e : body_json(r)) out.push_back(e["turn_id"].get<std::string>());
    return out;
  }

  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<architect::AuditStore> store_;
  ServerState state_;
  Router router_;
};

TEST_F(AuditApiTest, OperatorSeesTheLatestFiftyOfAllOthersTheirOwn) {
  ASSERT_TRUE(qv::test::run_coro(store_->init_schema()));
  EXPECT_TRUE(turns(operator_caller()).empty());
  // 120 entries: even seconds acme, odd ones beta, every tenth without a workspace.
  for (int s = 0; s < 120; ++s) {
    std::optional<std::string> ws =
        s % 10 == 9 ? std::nullopt : std::optional<std::string>(s % 2 ? "beta" : "acme");
    qv::test::run_coro(appended(store_, audit_event(s, ws)));
  }
  std::vector<std::string> all, acme;
  for (int s = 119; s >= 70; --s) all.push_back(fmt::format("turn-{}", s));
  for (int s = 118; s >= 20; s -= 2) acme.push_back(fmt::format("turn-{}", s));
  EXPECT_EQ(turns(operator_caller()), all);
  EXPECT_EQ(turns(account_in("acme")), acme);
  EXPECT_TRUE(turns(account_in("gamma")).empty());

  auto r = call(router_, operator_caller(), "GET", "/api/audit/recent");
  EXPECT_EQ(body_json(r)[0].dump(),
            R"({"turn_id":"turn-119","trigger":"chat","workspace_id":null,"entity_id":null,"step":"inspect",)"
            R"("status":"ok","payload":{},"occurred_at":"2026-03-01T12:01:59+00:00"})");
}

TEST_F(AuditApiTest, RowsAboutAnEntityFollowItsVisibility) {
  ASSERT_TRUE(qv::test::run_coro(store_->init_schema()));
  auto world = std::make_shared<ControlState>();
  world->entities.write([](std::vector<Entity>& list) { list = team_and_two_personal_spaces(); });
  Router router;
  api::ApiRouter api(router);
  api::register_activity_routes(api, state_.with_control_state(world));
  auto listed = [&](const AuthContext& caller) {
    auto r = call(router, caller, "GET", "/api/audit/recent");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& e : body_json(r)) out.push_back(e["turn_id"].get<std::string>());
    return out;
  };
  // Oldest first: 60 rows about the team entity, then one row each without entity, about an unknown
  // id and about a deleted entity, then 60 about bob's personal space, the newest.
  auto add = [&](int second, std::optional<std::string> entity_id) {
    auto e = audit_event(second, "acme");
    e.entity_id = std::move(entity_id);
    qv::test::run_coro(appended(store_, std::move(e)));
  };
  for (int s = 0; s < 60; ++s) add(s, "e-team");
  add(60, std::nullopt);
  add(61, "e-unknown");
  add(62, "e-gone");
  for (int s = 63; s < 123; ++s) add(s, "e-bob");

  // Alice reads past bob's rows to fill her 50: the row without entity, then the team's newest.
  std::vector<std::string> alice{"turn-60"};
  for (int s = 59; s >= 11; --s) alice.push_back(fmt::format("turn-{}", s));
  EXPECT_EQ(listed(account_in("acme", "alice")), alice);
  std::vector<std::string> bob;
  for (int s = 122; s >= 73; --s) bob.push_back(fmt::format("turn-{}", s));
  EXPECT_EQ(listed(account_in("acme", "bob")), bob);
  // The operator sees every row, as before.
  EXPECT_EQ(listed(operator_caller()), bob);
  // Without a world to check against, no row about an entity is shown outside "default".
  EXPECT_EQ(turns(account_in("acme", "alice")), (std::vector<std::string>{"turn-60"}));
  // Few visible rows: all of them, however far back they lie.
  auto few = std::make_shared<ControlState>();
  few->entities.write([](std::vector<Entity>& list) { list = {entity("e-team", "beta")}; });
  for (int s = 200; s < 203; ++s) {
    auto e = audit_event(s, "beta");
    e.entity_id = s == 200 ? "e-team" : "e-secret";
    qv::test::run_coro(appended(store_, std::move(e)));
  }
  Router beta_router;
  api::ApiRouter beta_api(beta_router);
  api::register_activity_routes(beta_api, state_.with_control_state(few));
  auto r = call(beta_router, account_in("beta"), "GET", "/api/audit/recent");
  ASSERT_EQ(body_json(r).size(), 1u) << r.body;
  EXPECT_EQ(body_json(r)[0]["turn_id"], "turn-200");
}

TEST_F(AuditApiTest, AFailedQueryAnswers503AndKeepsTheStoresTextInTheLog) {
  feed_test::LogCapture warnings("quorvessan_world::server");
  // The table was never defined, so the query fails.
  for (const auto& caller : {operator_caller(), account_in("acme")}) {
    auto r = call(router_, caller, "GET", "/api/audit/recent");
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"The audit trail could not be read: )")) << r.body;
    EXPECT_EQ(r.body.find("recent audit query"), std::string::npos) << r.body;
  }
  auto lines = warnings.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("a read was refused by the store what=audit trail error=recent audit query: "))
      << lines[0];
}

}  // namespace
}  // namespace qv::gateway
