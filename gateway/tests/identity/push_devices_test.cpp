// Push devices of the mobile app.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/src/identity/push_devices.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using test::value_of;

// Works on the devices table both through the store and, with raw, behind its back, so that rows
// left by other writers can be tested as well.
class PushDevicesTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    // The base class may have skipped or failed the test, and the store must not be built on its
    // database then.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<DeviceStore>(db_, clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  // Builds an enabled device without a cursor. The initialisers go by position, so a change in the
  // order of Device's fields has to be repeated here.
  Device device(std::string id, std::string ws, std::string install, std::optional<std::string> token) {
    return Device{std::move(id),
                  std::move(ws),
                  "ios",
                  std::move(install),
                  std::string("Phone"),
                  std::move(token),
                  true,
                  std::nullopt,
                  "2026-01-01T00:00:00+00:00",
                  "2026-01-01T00:00:00+00:00"};
  }
  // Returns nothing because ASSERT_TRUE needs a void function. A failure ends this helper, not the
  // test that called it.
  void put(const Device& d) {
    auto s = run(store_->upsert(d));
    ASSERT_TRUE(s) << s.error().joined();
  }
  // Fills only three columns, so install_id and enabled stay unset in the row and the store has to
  // manage with the JSON text.
  void raw(const std::string& id, const std::string& ws, const std::string& data) {
    exec("INSERT INTO devices (id, workspace_id, data) VALUES ($1, $2, $3)", {id, ws, data});
  }
  // A failed list comes out as an empty one, which then differs from the ids the callers expect.
  std::vector<std::string> ids(const Result<std::vector<Device>>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const auto& d : *list) out.push_back(d.id);
    }
    std::sort(out.begin(), out.end());  // the database's order is no contract
    return out;
  }
  std::unique_ptr<DeviceStore> store_;
};

TEST_P(PushDevicesTest, OnlyEnabledDevicesWithATokenArePushable) {
  put(device("d1", "ws", "i1", std::string("tok")));
  put(device("d2", "ws", "i2", std::string("")));
  put(device("d3", "ws", "i3", std::nullopt));
  auto off = device("d4", "ws", "i4", std::string("tok"));
  off.enabled = false;
  put(off);
  put(device("d5", "other", "i5", std::string("tok")));
  // Written by an older client: no `enabled` key reads as enabled.
  raw("d6", "ws",
      R"({"workspaceId":"ws","platform":"android","installId":"i6","pushToken":"t",)"
      R"("createdAt":"2026-01-01T00:00:00Z","lastSeenAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(ids(run(store_->list_by_workspace("ws"))),
            (std::vector<std::string>{"d1", "d2", "d3", "d4", "d6"}));
  // The empty token of d2 counts as a token; only a missing one, as in d3, rules a device out. d4
  // is disabled and d5 belongs to another workspace. d6 has no enabled value in its column either,
  // so a query on that column must let unset values through.
  EXPECT_EQ(ids(run(store_->list_pushable("ws"))), (std::vector<std::string>{"d1", "d2", "d6"}));
}

TEST_P(PushDevicesTest, UnreadableRecordsAreDroppedNotFatal) {
  put(device("good", "ws", "i1", std::string("tok")));
  raw("no-created", "ws", R"({"workspaceId":"ws","platform":"ios","installId":"i2","lastSeenAt":"x"})");
  raw("bad-type", "ws",
      R"({"workspaceId":"ws","platform":7,"installId":"i3","createdAt":"x","lastSeenAt":"x"})");
  // A repeated key makes the record unreadable even though both values agree.
  raw("twice", "ws",
      R"({"workspaceId":"ws","workspaceId":"ws","platform":"ios","installId":"i4","createdAt":"x","lastSeenAt":"x"})");
  EXPECT_EQ(ids(run(store_->list_by_workspace("ws"))), (std::vector<std::string>{"good"}));
  // An unreadable record and an id that does not exist give the same answer: success without a
  // device. Callers cannot tell the two apart.
  for (const char* id : {"no-created", "bad-type", "twice", "missing"}) {
    auto got = run(store_->get(id));
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, std::nullopt) << id;
  }
}

TEST_P(PushDevicesTest, TheRecordKeyIsTheIdAndTheWholeContentIsReplaced) {
  // The id inside the JSON differs from the key of the row, and the key has to win.
  raw("dev-1", "ws",
      R"({"id":"spoofed","workspaceId":"ws","platform":"ios","installId":"i1","label":"Old","createdAt":"c","lastSeenAt":"l"})");
  auto got = run(store_->get("dev-1"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, "dev-1");
  Device d = **got;
  d.label.reset();
  put(d);
  // The exact text shows three rules: the id is not stored in the data, the removed label is gone
  // and not merged back from the old row, and enabled is written out although the old row lacked
  // it.
  EXPECT_EQ(
      text("SELECT data FROM devices WHERE id = 'dev-1'"),
      R"({"workspaceId":"ws","platform":"ios","installId":"i1","enabled":true,"createdAt":"c","lastSeenAt":"l"})");
}

TEST_P(PushDevicesTest, InstallLookupStaysInsideTheWorkspace) {
  put(device("d1", "ws", "install-1", std::string("tok")));
  auto found = run(store_->find_by_install("ws", "install-1"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "d1");
  // The same install id in another workspace is no match, and that is an empty result, not an
  // error.
  EXPECT_EQ(*run(store_->find_by_install("other", "install-1")), std::nullopt);
}

TEST_P(PushDevicesTest, CursorAndTokenChangesTouchOnlyExistingDevices) {
  put(device("d1", "ws", "i1", std::string("tok")));
  clock_->advance(std::chrono::minutes(3));
  ASSERT_TRUE(run(store_->set_cursor("d1", "feed-42")));
  auto d = *run(store_->get("d1"));
  EXPECT_EQ(d->last_seen_feed_event_id, std::optional<std::string>("feed-42"));
  // Moving the cursor also counts as a sign of life, so the last-seen time becomes the current
  // one.
  EXPECT_EQ(d->last_seen_at, format_rfc3339(clock_->now()));
  // Clears the token and switches the device off in one step.
  ASSERT_TRUE(run(store_->disable_token("d1")));
  d = *run(store_->get("d1"));
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->push_token, std::nullopt);

  // Changing or removing an unknown device succeeds and does nothing. The row count below shows
  // that no "ghost" row was created along the way.
  for (auto s : {run(store_->set_cursor("ghost", "x")), run(store_->disable_token("ghost")),
                 run(store_->remove("ghost"))}) {
    EXPECT_TRUE(s) << s.error().joined();
  }
  EXPECT_EQ(rows("SELECT id FROM devices").size(), 1u);
  ASSERT_TRUE(run(store_->remove("d1")));
  EXPECT_TRUE(rows("SELECT id FROM devices").empty());
}

TEST_P(PushDevicesTest, RegistrationKeepsTheDeviceOfAnInstallAndReplacesAnUnreadableOne) {
  auto first = run(store_->register_install({"ws", "i1", "ios", std::string("Phone"), std::string("tok")}));
  ASSERT_TRUE(first) << first.error().joined();
  clock_->advance(std::chrono::minutes(5));
  // Sets a cursor so that the second registration has something to preserve.
  ASSERT_TRUE(run(store_->set_cursor(first->id, "feed-1")));
  // The two absent values are treated differently: without a label the old "Phone" stays, without
  // a token the old token is cleared.
  auto again = run(store_->register_install({"ws", "i1", "android", std::nullopt, std::nullopt}));
  ASSERT_TRUE(again) << again.error().joined();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(again->last_seen_at, format_rfc3339(clock_->now()));
  EXPECT_EQ(again->platform, "android");
  EXPECT_EQ(again->label, std::optional<std::string>("Phone"));
  EXPECT_EQ(again->push_token, std::nullopt);
  EXPECT_EQ(again->last_seen_feed_event_id, std::optional<std::string>("feed-1"));
  // What the call returned has to be what was stored, field by field.
  EXPECT_EQ(*run(store_->get(first->id)), again.value());

  // A row of the install that no longer reads is taken over under its own id, not duplicated.
  exec(
      "INSERT INTO devices (id, workspace_id, install_id, data) VALUES ('broken', 'ws', 'i2', "
      "'{\"platform\":7}')");
  // Looks up the install by its column, since the JSON of that row cannot be read.
  auto taken = run(store_->register_install({"ws", "i2", "ios", std::nullopt, std::nullopt}));
  ASSERT_TRUE(taken) << taken.error().joined();
  EXPECT_EQ(taken->id, "broken");
  EXPECT_EQ(rows("SELECT id FROM devices WHERE install_id = 'i2'").size(), 1u);
  ASSERT_TRUE(run(store_->get("broken")).value());
}

TEST_P(PushDevicesTest, ListAnswerIsTheListedDevicesAndFollowsEveryChangeThroughTheStore) {
  // A second dereference is needed because the result holds a pointer to the text. The placeholder
  // for a failure is no JSON, so it cannot be mistaken for an empty list.
  auto answer = [&](const std::string& ws) {
    auto text = run(store_->list_json(ws));
    EXPECT_TRUE(text) << text.error().joined();
    return text ? **text : std::string("<failed>");
  };
  // The reference: the same list, serialised from devices that were read one by one. Comparing
  // with it catches a text that copies stored JSON unchanged, such as the id "spoofed" in d3.
  auto listed = [&](const std::string& ws) {
    return json::to_json(value_of(run(store_->list_by_workspace(ws))));
  };
  put(device("d1", "ws", "i1", std::string("tok")));
  // Rows as other writers left them: no `enabled`, a stored id, escapes, spaces, and one that does not read.
  raw("d2", "ws",
      R"({"workspaceId":"ws","platform":"android","installId":"i2","createdAt":"c","lastSeenAt":"l"})");
  raw("d3", "ws",
      R"({ "id":"spoofed", "workspaceId":"ws","platform":"i\u006fs","installId":"i3","label":"Tab \"A\"\n\u00e9",)"
      R"("pushToken":null,"createdAt":"c","lastSeenAt":"l","extra":[1]})");
  raw("bad", "ws", R"({"workspaceId":"ws","platform":7})");
  put(device("o1", "other", "i1", std::nullopt));
  EXPECT_EQ(answer("ws"), listed("ws"));
  // Three of the four rows count, as the unreadable one is left out.
  EXPECT_EQ(json::parse_text(answer("ws")).size(), 3u);
  EXPECT_EQ(answer("other"), listed("other"));
  EXPECT_EQ(answer("nobody"), "[]");

  std::string registered_id;
  // The order matters: the second step needs the install made by the first, and the last one
  // removes the id the first has noted.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"register a new install",
       [&] {
         registered_id =
             value_of(run(store_->register_install({"ws", "i9", "ios", std::nullopt, std::nullopt}))).id;
       }},
      {"register it again",
       [&] {
         value_of(run(store_->register_install({"ws", "i9", "web", std::string("L"), std::nullopt})));
       }},
      {"replace a device", [&] { put(device("d1", "ws", "i1", std::string("other-token"))); }},
      {"move a cursor", [&] { ASSERT_TRUE(run(store_->set_cursor("d2", "feed-7"))); }},
      {"disable a token", [&] { ASSERT_TRUE(run(store_->disable_token("d1"))); }},
      {"remove a device", [&] { ASSERT_TRUE(run(store_->remove(registered_id))); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string before = answer("ws");
    const std::string untouched = answer("other");
    // Lets changes that set the last-seen time produce a different value.
    clock_->advance(std::chrono::seconds(1));
    change();
    // Comparing with the listed devices alone would also pass if the change had done nothing, so
    // the answer must differ from the one before.
    EXPECT_NE(answer("ws"), before);
    EXPECT_EQ(answer("ws"), listed("ws"));
    // A change in one workspace must not alter the answer for another.
    EXPECT_EQ(answer("other"), untouched);
  }
}

TEST_P(PushDevicesTest, ListAnswerStartedAfterAnAnsweredRegistrationHoldsIt) {
  constexpr int kWrites = 40;
  std::atomic<int> answered{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (answered.load() < kWrites && !stale.load()) {
        // Read before the list is requested, so these registrations were answered before it began.
        // With 5 answered, a list of 5 or more is right, since writes may land meanwhile, while a
        // list of 4 is stale.
        const int before = answered.load();
        auto text = qv::test::run_coro(store_->list_json("ws"));
        // A failed read says nothing about staleness, so the reader tries again.
        if (!text) continue;
        if (static_cast<int>(json::parse_text(**text).size()) < before) stale = true;
      }
    });
  }
  for (int i = 0; i < kWrites && !stale.load(); ++i) {
    auto d =
        run(store_->register_install({"ws", "i" + std::to_string(i), "ios", std::nullopt, std::nullopt}));
    // ASSERT would return from the test with the readers still joinable, and destroying a joinable
    // thread ends the program. Hence the recorded failure and the break.
    if (!d) {
      ADD_FAILURE() << d.error().joined();
      break;
    }
    // Raised only after the registration has returned, as the readers take this number for writes
    // already answered.
    answered = i + 1;
  }
  // Releases the readers if the loop ended early; they would otherwise wait for a count that never
  // comes, and join would hang.
  answered = kWrites;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(stale.load()) << "a list started after a registration was answered missed it";
  EXPECT_EQ(json::parse_text(*value_of(run(store_->list_json("ws")))).size(), static_cast<size_t>(kWrites));
}

// A database written before an install could be kept only once.
class DeviceSchemaUpgradeTest : public test::IdentityDbTest {
 protected:
  // The index on workspace and install is not unique here, which is how several rows of one
  // install could come about.
  void old_table() {
    exec(
        "CREATE TABLE devices (id TEXT PRIMARY KEY, workspace_id TEXT, install_id TEXT, enabled INTEGER, "
        "data TEXT NOT NULL)");
    exec("CREATE INDEX devices_install_idx ON devices (workspace_id, install_id)");
  }
  // Writes the columns and the JSON from the same values, as a regular writer would have left
  // them.
  void old_row(const std::string& id, const std::string& ws, const std::string& install,
               const std::string& created, const std::string& seen, const std::string& label = "Phone") {
    Device d{id, ws, "ios", install, label, std::nullopt, true, std::nullopt, created, seen};
    exec("INSERT INTO devices (id, workspace_id, install_id, enabled, data) VALUES ($1, $2, $3, 1, $4)",
         {id, ws, install, device_to_upsert_body(d).dump()});
  }
};

TEST_P(DeviceSchemaUpgradeTest, RepeatedInstallsAreMergedToTheNewestBeforeTheKeyIsMade) {
  old_table();
  old_row("a-old", "ws", "i1", "2026-01-02T00:00:00+00:00", "2026-01-02T00:00:00+00:00", "Old");
  // Last seen half a second after a-mid, so this row wins, and fractions of a second have to
  // count.
  old_row("a-new", "ws", "i1", "2026-01-03T00:00:00+00:00", "2026-01-05T00:00:00.5+00:00", "New");
  old_row("a-mid", "ws", "i1", "2026-01-01T00:00:00Z", "2026-01-05T00:00:00+00:00", "Mid");
  exec("INSERT INTO devices (id, workspace_id, install_id, data) VALUES ('a-bad', 'ws', 'i1', 'not json')");
  old_row("b-1", "ws", "i2", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  old_row("b-other", "other", "i2", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  // Only unreadable rows: one of them stays.
  exec(
      "INSERT INTO devices (id, workspace_id, install_id, data) VALUES ('c-1', 'ws', 'i3', 'x'), ('c-2', "
      "'ws', 'i3', 'y')");

  DeviceStore store(db_, clock_);
  // The schema setup has to be repeatable: the second pass meets an upgraded table and must leave
  // the rows as they are.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto upgraded = run(store.init_schema());
    ASSERT_TRUE(upgraded) << upgraded.error().joined();
    std::vector<std::string> ids;
    for (const auto& r : rows("SELECT id FROM devices ORDER BY id")) ids.push_back(*r.text(0));
    // The b rows share an install id but not a workspace, so both stay. The unreadable a-bad
    // yields to readable rows.
    EXPECT_EQ(ids, (std::vector<std::string>{"a-new", "b-1", "b-other", "c-2"}));
    auto kept = run(store.get("a-new"));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->label, std::optional<std::string>("New"));
    // The surviving row takes over the earliest creation time of its group, here from a-mid, while
    // its label stays its own.
    EXPECT_EQ((*kept)->created_at, "2026-01-01T00:00:00Z");
  }
  // The key is in place: the database itself refuses a second row of an install.
  auto twice = run(db_->execute(
      "INSERT INTO devices (id, workspace_id, install_id, data) VALUES ('z', 'ws', 'i1', '{}')"));
  EXPECT_FALSE(twice);
  // The old index must be gone. Each engine keeps its list of indexes in a catalogue of its own,
  // hence the two queries.
  EXPECT_TRUE(rows(GetParam() == qv::test::kSqliteEngine
                       ? "SELECT name FROM sqlite_master WHERE name = 'devices_install_idx'"
                       : "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                         "indexname = 'devices_install_idx'")
                  .empty());
  // Registering the install again has to find the merged device and keep its id.
  auto registered = run(store.register_install({"ws", "i1", "ios", std::nullopt, std::nullopt}));
  ASSERT_TRUE(registered) << registered.error().joined();
  EXPECT_EQ(registered->id, "a-new");
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Engines, PushDevicesTest, qv::test::database_engines(), qv::test::engine_name);
// A parameterised fixture needs its own instantiation, or its tests would not run.
INSTANTIATE_TEST_SUITE_P(Engines, DeviceSchemaUpgradeTest, qv::test::database_engines(),
                         qv::test::engine_name);

}  // namespace qv::gateway::identity
