// GET /api/daily-review of the real binary while the task list changes through the gateway's own
// routes: each create, completion, reopening and due date moved shows in the next review, a task of
// another workspace or of a deleted entity never does, and deleting an entity takes its tasks out.
// After all of it, a gateway started again on the same home (reading every task afresh) gives the
// same task sections. The gateway's local zone is chosen so that it is about noon there when the
// test starts: "later today" and "tomorrow" are then hours away from any local midnight.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace daily_review_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::workspace_call;
using test::workspace_json;
using OrderedJson = nlohmann::ordered_json;

// A POSIX zone whose local time is about 12:00 at `now`.
std::string zone_at_noon(Timestamp now) {
  using namespace std::chrono;
  const auto since_midnight = duration_cast<minutes>(now - floor<days>(now)).count();
  int64_t ahead = 12 * 60 - since_midnight;  // minutes the zone is ahead of UTC, within ±12 hours
  // POSIX offsets count west of UTC: "QVT-09:00" is nine hours ahead.
  return fmt::format("QVT{}{:02}:{:02}", ahead >= 0 ? "-" : "+", std::abs(ahead) / 60, std::abs(ahead) % 60);
}

Entity entity(std::string id, std::string owner, std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  return e;
}

Task task(std::string id, std::string entity_id, Timestamp due) {
  Task t;
  t.id = std::move(id);
  t.title = "Title of " + t.id;
  t.dept = "General";
  t.entity_id = std::move(entity_id);
  t.due_at = format_rfc3339(due);
  t.created_at = format_rfc3339(due - 24h);
  return t;
}

std::vector<std::string> ids(const OrderedJson& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at("id").get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

TEST(DailyReviewEndToEnd, FollowsTheTaskListThroughTheGatewaysOwnChanges) {
  const Timestamp start = system_clock()->now();
  const std::string zone = zone_at_noon(start);
  auto at = [&](std::chrono::minutes from_start) { return format_rfc3339(start + from_start); };

  qv::test::TempDir home;
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([](std::vector<Entity>& v) {
      v = {entity("e-def", "default"), entity("e-temp", "default"), entity("e-acme", "acme"),
           entity("e-gone", "default", "Deleted")};
    });
    world->tasks.write([&](std::vector<Task>& v) {
      v = {task("temp-late", "e-temp", start - 3h), task("acme-late", "e-acme", start - 2h),
           task("gone-late", "e-gone", start - 5h)};
    });
    test::write_world_snapshot(home.path(), *world);
  }
  const test::GatewayOptions options{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"TZ", zone}},
                                     .home = home.path()};
  auto gw = std::make_unique<test::GatewayProcess>(test::GatewayProcess::start(options));
  auto review = [&](const std::string& workspace = "default") {
    return workspace_json(*gw, "GET", "/api/daily-review", "", workspace);
  };
  auto create = [&](const std::string& id, const std::string& entity_id, std::chrono::minutes due,
                    const std::string& workspace = "default") {
    const OrderedJson made = workspace_json(
        *gw, "POST", "/api/tasks",
        fmt::format(R"({{"title":"Title of {}","entity_id":"{}","due_at":"{}"}})", id, entity_id, at(due)),
        workspace);
    return made.value("id", std::string());
  };
  auto patch = [&](const std::string& id, const std::string& body) {
    EXPECT_EQ(workspace_call(*gw, "PATCH", "/api/tasks/" + id, body).status, 200) << body;
  };

  OrderedJson r = review();
  EXPECT_EQ(ids(r["overdue"]), Ids{"temp-late"});
  EXPECT_EQ(ids(review("acme")["overdue"]), Ids{"acme-late"});

  // Created: placed by the due instant, among the tasks already there.
  const std::string late = create("late", "e-def", -90min);
  const std::string tonight = create("tonight", "e-def", 2h);
  const std::string tomorrow = create("tomorrow", "e-def", 14h);
  const std::string acme_soon = create("acme-soon", "e-acme", 1h, "acme");
  r = review();
  EXPECT_EQ(ids(r["overdue"]), (Ids{"temp-late", late}));
  EXPECT_EQ(r["overdue"][1]["overdueHours"], 1);
  EXPECT_EQ(r["overdue"][1]["entityName"], "Entity e-def");
  EXPECT_EQ(ids(r["dueToday"]), Ids{tonight});
  EXPECT_EQ(r["streak"]["completedToday"], 0);
  EXPECT_EQ(ids(review("acme")["dueToday"]), Ids{acme_soon});

  // Completed: out of the sections, into the streak.
  patch(late, R"({"status":"completed"})");
  r = review();
  EXPECT_EQ(ids(r["overdue"]), Ids{"temp-late"});
  EXPECT_EQ(r["streak"].dump(),
            R"({"currentStreakDays":1,"completedToday":1,"completedLast7":1,"completedLast30":1})");

  // Reopened: overdue again; the completion it once had still counts.
  patch(late, R"({"status":"backlog"})");
  r = review();
  EXPECT_EQ(ids(r["overdue"]), (Ids{"temp-late", late}));
  EXPECT_EQ(r["streak"]["completedToday"], 1);

  // Due dates moved: from tomorrow to later today, and from tonight to four hours ago.
  patch(tomorrow, fmt::format(R"({{"due_at":"{}"}})", at(3h)));
  patch(tonight, fmt::format(R"({{"due_at":"{}"}})", at(-4h)));
  r = review();
  EXPECT_EQ(ids(r["overdue"]), (Ids{tonight, "temp-late", late}));
  EXPECT_EQ(r["overdue"][0]["overdueHours"], 4);
  EXPECT_EQ(ids(r["dueToday"]), Ids{tomorrow});
  EXPECT_EQ(ids(r["suggestedFocus"]), (Ids{tonight, "temp-late", late}));

  // An entity deleted takes its tasks with it.
  EXPECT_EQ(workspace_call(*gw, "DELETE", "/api/entities/e-temp").status, 204);
  r = review();
  EXPECT_EQ(ids(r["overdue"]), (Ids{tonight, late}));
  EXPECT_EQ(ids(r["suggestedFocus"]), (Ids{tonight, late, tomorrow}));

  // The other workspace saw none of it, and sees its own.
  const OrderedJson acme = review("acme");
  EXPECT_EQ(ids(acme["overdue"]), Ids{"acme-late"});
  EXPECT_EQ(ids(acme["dueToday"]), Ids{acme_soon});
  EXPECT_EQ(acme["streak"]["completedLast30"], 0);

  // A gateway reading the same home afresh answers the same.
  auto sections = [](const OrderedJson& review) {
    OrderedJson out = OrderedJson::object();
    for (const char* key : {"overdue", "dueToday", "streak", "suggestedFocus"}) out[key] = review[key];
    return out.dump();
  };
  const std::string followed = sections(r);
  const std::string followed_acme = sections(acme);
  ASSERT_EQ(gw->stop(), 0) << gw->output();
  gw = std::make_unique<test::GatewayProcess>(test::GatewayProcess::start(options));
  EXPECT_EQ(sections(review()), followed);
  EXPECT_EQ(sections(review("acme")), followed_acme);
}

}  // namespace
}  // namespace daily_review_e2e_test
}  // namespace qv::gateway
