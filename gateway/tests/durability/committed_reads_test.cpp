// Other readers are shown a record as committed while a change of it is still on its way to the
// database, through the real binary on PostgreSQL: a trigger of the test's own holds the change's row
// write inside the server until the test opens its gate (and refuses it when asked), while four more
// clients read the record and the list it is in. Until the change answers they see the old value;
// after a refusal the old value stays; after the commit they see the new one. The same for a record
// made (not listed or counted before its commit), an entity deleted with its task and mission (all
// shown until the deletion's record commits), and a change that moves a record out of a listing's
// filter (counted and paged where it was until it commits).

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/row_gate.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::committed_reads {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "committed-reads-operator-token";
constexpr int kReaders = 4;
constexpr int kReadsEach = 6;

// The row gate (support/row_gate.hpp) lets a word in to refuse when it says "refuse-". For a row that
// holds no text of the test's choosing (a deletion's record holds the entity's id alone): a row
// holding a marked id waits for the mark's word, and is refused when the word says so.
constexpr const char* kMarksTable = "CREATE TABLE test_marks (id TEXT NOT NULL, word TEXT NOT NULL)";
constexpr const char* kMarkedFunction = R"(CREATE FUNCTION test_gate_hold_marked() RETURNS trigger AS $$
DECLARE w TEXT;
BEGIN
  SELECT m.word INTO w FROM test_marks m WHERE position(m.id in row_to_json(NEW)::text) > 0 LIMIT 1;
  IF w IS NOT NULL THEN
    WHILE NOT EXISTS (SELECT 1 FROM test_gate g WHERE g.word = w) LOOP
      PERFORM pg_sleep(0.01);
    END LOOP;
    IF position('refuse-' in w) > 0 THEN
      RAISE EXCEPTION 'refused by the test';
    END IF;
  END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql)";

struct Kind {
  const char* name;
  const char* table;
  const char* collection;  // the routes' path
  const char* field;       // the field changed and read, named so in the create too
  bool of_entity;          // made under an entity ("entity_id")
  bool held_create;        // a record made is not shown before it is committed
  const char* other_list;  // another route that lists them whole, as an array; none: ""
};

const Kind kKinds[] = {
    {"task", "control_tasks", "/api/tasks", "title", false, true, "/api/compat/tasks"},
    {"entity", "entities", "/api/entities", "name", false, true, ""},
    {"mission", "missions", "/api/missions", "title", true, true, ""},
};

test::HeaderList headers(bool json) {
  test::HeaderList h{{"Authorization", std::string("Bearer ") + kToken}};
  if (json) h.emplace_back("Content-Type", "application/json");
  return h;
}

// What one read of each route showed of the field: the record's own GET, its list and the other
// list (empty: not there).
std::vector<std::string> read_all(std::uint16_t port, const Kind& kind, const std::string& id) {
  std::vector<std::string> seen;
  test::GatewayClient client(port);
  auto one = client.get(std::string(kind.collection) + "/" + id, headers(false));
  seen.push_back(one.status == 200 ? Json::parse(one.body, nullptr, false).value(kind.field, std::string())
                                   : std::string());
  const auto listed = [&](const std::string& route, bool paged) {
    auto list = client.get(route, headers(false));
    const Json body = list.status == 200 ? Json::parse(list.body, nullptr, false) : Json::array();
    const Json items = paged ? body.value("items", Json::array()) : body;
    std::string value;
    for (const auto& item : items) {
      if (item.value("id", std::string()) == id) value = item.value(kind.field, std::string());
    }
    seen.push_back(value);
  };
  listed(std::string(kind.collection) + "?limit=200", true);
  if (*kind.other_list) listed(kind.other_list, false);
  return seen;
}

class CommittedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << why;
    home_ = dir_.path() / "home";
    gw_.emplace(test::start_on_postgres(home_, server->fresh_schema_url(), kToken));
    ASSERT_EQ(test::GatewayClient(gateway().port()).get("/api/tasks", headers(false)).status, 200)
        << gateway().output();
    auto home_entity =
        test::GatewayClient(gateway().port())
            .request("POST", "/api/entities", Json{{"name", "missions' home"}}.dump(), headers(true));
    ASSERT_EQ(home_entity.status, 200) << home_entity.body;
    entity_id_ = Json::parse(home_entity.body, nullptr, false).value("id", std::string());
    std::vector<std::string> tables;
    for (const Kind& kind : kKinds) tables.emplace_back(kind.table);
    test::install_row_gate(home_, tables);
    test::db_execute(home_, kMarksTable, {});
    test::db_execute(home_, kMarkedFunction, {});
    test::db_execute(home_,
                     "CREATE TRIGGER test_gate_hold_marked BEFORE INSERT OR UPDATE ON entity_deletions "
                     "FOR EACH ROW EXECUTE FUNCTION test_gate_hold_marked()",
                     {});
  }

  // Lets `word` in: its rows pass, or are refused when it says "refuse-".
  void open_gate(const std::string& word) {
    test::db_execute(home_, test::kRowGateOpen,
                     {word, std::string(word.find("refuse-") != std::string::npos ? "true" : "false")});
  }

  test::GatewayProcess& gateway() {
    if (!gw_) throw std::logic_error("the gateway was not started");
    return *gw_;
  }

  // Makes a record, holds a change of it at the gate while the readers read, then opens the gate:
  // every read until the answer shows the old value; the answer is 200, or 503 for a refused one.
  void change_while_others_read(const Kind& kind, bool refused) {
    const std::uint16_t port = gateway().port();
    test::GatewayClient maker(port);
    const std::string old_value = std::string("old-") + kind.name + (refused ? "-r" : "-k");
    Json create{{kind.field, old_value}};
    if (kind.of_entity) create["entity_id"] = entity_id_;
    auto made = maker.request("POST", kind.collection, create.dump(), headers(true));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = Json::parse(made.body, nullptr, false).value("id", std::string());
    ASSERT_FALSE(id.empty()) << made.body;

    const std::string word = std::string("hold-") + (refused ? "refuse-" : "keep-") + kind.name;
    std::atomic<int> status{-1};
    std::string answer;
    std::thread writer([&] {
      test::GatewayClient client(port);
      auto r = client.request("PATCH", std::string(kind.collection) + "/" + id,
                              Json{{kind.field, word}}.dump(), headers(true));
      answer = r.body;
      status = r.status;
    });
    // The change is in the gateway's memory: its row write waits inside the server.
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();

    std::vector<std::thread> readers;
    std::atomic<int> shown_new{0};
    std::atomic<int> shown_old{0};
    std::atomic<int> reads{0};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        for (int n = 0; n < kReadsEach; ++n) {
          for (const std::string& value : read_all(port, kind, id)) {
            shown_new += value == word;
            shown_old += value == old_value;
            ++reads;
          }
        }
      });
    }
    for (auto& t : readers) t.join();
    // Still held: every read above was made while the change was pending.
    EXPECT_EQ(status.load(), -1) << "the change answered before the reads ended: " << answer;
    EXPECT_EQ(shown_new.load(), 0) << kind.name << ": a change not yet committed was shown to others";
    EXPECT_EQ(shown_old.load(), reads.load()) << kind.name;

    open_gate(word);
    writer.join();
    if (refused) {
      EXPECT_EQ(status.load(), 503) << answer;
      EXPECT_NE(answer.find("othing was changed"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(status.load(), 200) << answer;
    }
    const std::string expected = refused ? old_value : word;
    for (const std::string& value : read_all(port, kind, id)) EXPECT_EQ(value, expected) << kind.name;
  }

  // Makes a record whose row waits at the gate while the readers list the collection: none of them
  // is shown it before its create answers; kept, every list shows it after; refused, none.
  void make_while_others_list(const Kind& kind, bool refused) {
    const std::uint16_t port = gateway().port();
    const std::string word = std::string("hold-") + (refused ? "refuse-" : "keep-") + "made-" + kind.name;
    // The paged list's count, which a record not yet committed is not in either.
    const auto counted = [&] {
      auto list = test::GatewayClient(port).get(std::string(kind.collection) + "?limit=1", headers(false));
      return Json::parse(list.body, nullptr, false).value("total", uint64_t{0});
    };
    const uint64_t total = counted();
    std::atomic<int> status{-1};
    std::string answer;
    std::thread maker([&] {
      Json create{{kind.field, word}};
      if (kind.of_entity) create["entity_id"] = entity_id_;
      auto r = test::GatewayClient(port).request("POST", kind.collection, create.dump(), headers(true));
      answer = r.body;
      status = r.status;
    });
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();
    // How many of the collection's lists show a record with the held value.
    const auto listings = [&] {
      test::GatewayClient client(port);
      int found = 0;
      std::vector<std::pair<std::string, bool>> routes{{std::string(kind.collection) + "?limit=200", true}};
      if (*kind.other_list) routes.emplace_back(kind.other_list, false);
      for (const auto& [route, paged] : routes) {
        auto list = client.get(route, headers(false));
        EXPECT_EQ(list.status, 200) << route;
        const Json body = Json::parse(list.body, nullptr, false);
        for (const auto& item : paged ? body.value("items", Json::array()) : body) {
          found += item.value(kind.field, std::string()) == word;
        }
      }
      return std::pair{found, static_cast<int>(routes.size())};
    };
    std::vector<std::thread> readers;
    std::atomic<int> shown{0};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        for (int n = 0; n < kReadsEach; ++n) {
          shown += listings().first;
          EXPECT_EQ(counted(), total) << kind.name << ": a record not yet committed was counted";
        }
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(status.load(), -1) << "the create answered before the reads ended: " << answer;
    EXPECT_EQ(shown.load(), 0) << kind.name << ": a record not yet committed was shown to others";

    open_gate(word);
    maker.join();
    EXPECT_EQ(status.load(), refused ? 503 : 200) << answer;
    const auto [found, routes] = listings();
    EXPECT_EQ(found, refused ? 0 : routes) << kind.name;
    EXPECT_EQ(counted(), refused ? total : total + 1) << kind.name;
  }

  // Makes a record through its create route and answers its id.
  std::string make(const std::string& route, const Json& body) {
    auto made = test::GatewayClient(gateway().port()).request("POST", route, body.dump(), headers(true));
    EXPECT_EQ(made.status, 200) << route << ": " << made.body;
    return Json::parse(made.body, nullptr, false).value("id", std::string());
  }

  // Deletes an entity with a task and a mission of its own while its deletion's record waits at the
  // gate and the readers read all three, one by one and in their lists: until the deletion answers
  // every read shows them; kept, every read after shows none; refused, every read still shows them.
  void delete_while_others_read(bool refused) {
    const std::uint16_t port = gateway().port();
    const std::string entity = make("/api/entities", Json{{"name", refused ? "kept-r" : "doomed-k"}});
    const std::string task = make("/api/tasks", Json{{"title", "its task"}, {"entity_id", entity}});
    const std::string mission = make("/api/missions", Json{{"title", "its mission"}, {"entity_id", entity}});
    ASSERT_FALSE(entity.empty() || task.empty() || mission.empty());
    const std::string word = std::string("hold-") + (refused ? "refuse-" : "keep-") + "delete";
    test::db_execute(home_, "INSERT INTO test_marks (id, word) VALUES ($1, $2)", {entity, word});

    // How many of the six reads show the record they ask for.
    const auto shown = [&] {
      test::GatewayClient client(port);
      int found = 0;
      for (const std::string& one :
           {"/api/entities/" + entity, "/api/tasks/" + task, "/api/missions/" + mission})
        found += client.get(one, headers(false)).status == 200;
      const std::pair<std::string, std::string> lists[] = {
          {"/api/entities?limit=200", entity},
          {"/api/tasks?limit=200&entity_id=" + entity, task},
          {"/api/missions?limit=200&entity_id=" + entity, mission}};
      for (const auto& [route, id] : lists) {
        auto list = client.get(route, headers(false));
        EXPECT_EQ(list.status, 200) << route;
        for (const auto& item : Json::parse(list.body, nullptr, false).value("items", Json::array()))
          found += item.value("id", std::string()) == id;
      }
      return found;
    };
    ASSERT_EQ(shown(), 6);

    std::atomic<int> status{-1};
    std::string answer;
    std::thread deleter([&] {
      auto r = test::GatewayClient(port).request("DELETE", "/api/entities/" + entity, "", headers(false));
      answer = r.body;
      status = r.status;
    });
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();
    std::vector<std::thread> readers;
    std::atomic<int> missing{0};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        for (int n = 0; n < kReadsEach; ++n) missing += 6 - shown();
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(status.load(), -1) << "the deletion answered before the reads ended: " << answer;
    EXPECT_EQ(missing.load(), 0) << "a deletion not yet committed was shown to others";

    open_gate(word);
    deleter.join();
    if (refused) {
      EXPECT_EQ(status.load(), 503) << answer;
      EXPECT_NE(answer.find("othing was changed"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(status.load(), 204) << answer;
    }
    EXPECT_EQ(shown(), refused ? 6 : 0);
  }

  // What one walk of a task listing, page by page, found: the total each page gave, and the ids in
  // their order.
  struct Walk {
    std::vector<uint64_t> totals;
    std::vector<std::string> ids;
  };
  Walk walk(std::uint16_t port, const std::string& collection, const std::string& query, int per_page) {
    Walk found;
    test::GatewayClient client(port);
    for (int offset = 0; offset < 40; offset += per_page) {
      auto page = client.get(fmt::format("{}?{}limit={}&offset={}", collection,
                                         query.empty() ? "" : query + "&", per_page, offset),
                             headers(false));
      EXPECT_EQ(page.status, 200) << page.body;
      const Json body = Json::parse(page.body, nullptr, false);
      found.totals.push_back(body.value("total", uint64_t{0}));
      for (const auto& item : body.value("items", Json::array()))
        found.ids.push_back(item.value("id", std::string()));
      if (!body.value("hasMore", false)) break;
    }
    return found;
  }

  // Five tasks (or missions) of one entity in the status they are made with; the middle one's
  // change to "completed" waits at the gate while the readers page through both statuses: until it
  // answers, each page counts and places them as committed (all five in the first status, none in
  // the second); after, as the change was kept or refused.
  void move_out_of_filter_while_others_page(const Kind& kind, bool refused) {
    const std::string collection = kind.collection;
    const std::uint16_t port = gateway().port();
    const std::string entity = make("/api/entities", Json{{"name", refused ? "filter-r" : "filter-k"}});
    std::vector<std::string> records;
    std::string first_status;
    for (int i = 0; i < 5; ++i) {
      auto made = test::GatewayClient(port).request(
          "POST", collection,
          Json{{"title", fmt::format("{} {}", kind.name, i)}, {"entity_id", entity}}.dump(), headers(true));
      ASSERT_EQ(made.status, 200) << made.body;
      const Json t = Json::parse(made.body, nullptr, false);
      records.push_back(t.value("id", std::string()));
      first_status = t.value("status", std::string());
    }
    ASSERT_NE(first_status, "completed");
    const std::string in_first = "entity_id=" + entity + "&status=" + first_status;
    const std::string in_done = "entity_id=" + entity + "&status=completed";
    const auto as_made = [&](const Walk& w, const Walk& done) {
      for (uint64_t total : w.totals) EXPECT_EQ(total, 5u);
      EXPECT_EQ(w.ids, records);
      for (uint64_t total : done.totals) EXPECT_EQ(total, 0u);
      EXPECT_TRUE(done.ids.empty());
    };

    const std::string word = std::string("hold-") + (refused ? "refuse-" : "keep-") + "filter-" + kind.name;
    std::atomic<int> status{-1};
    std::string answer;
    std::thread writer([&] {
      auto r = test::GatewayClient(port).request("PATCH", collection + "/" + records[2],
                                                 Json{{"status", "completed"}, {"title", word}}.dump(),
                                                 headers(true));
      answer = r.body;
      status = r.status;
    });
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        for (int n = 0; n < 3; ++n)
          as_made(walk(port, collection, in_first, 1 + r % 3), walk(port, collection, in_done, 2));
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(status.load(), -1) << "the change answered before the reads ended: " << answer;

    open_gate(word);
    writer.join();
    EXPECT_EQ(status.load(), refused ? 503 : 200) << answer;
    if (refused) {
      as_made(walk(port, collection, in_first, 2), walk(port, collection, in_done, 2));
      return;
    }
    const Walk left = walk(port, collection, in_first, 2);
    const Walk done = walk(port, collection, in_done, 2);
    for (uint64_t total : left.totals) EXPECT_EQ(total, 4u);
    EXPECT_EQ(left.ids, (std::vector<std::string>{records[0], records[1], records[3], records[4]}));
    EXPECT_EQ(done.ids, std::vector<std::string>{records[2]});
  }

  // An entity's change to the status "deleted" (which hides it, and its tasks and missions with it)
  // waits at the gate while the readers page through the entities and read its task and mission:
  // until it answers, each page counts and lists it as committed, and its work is still shown.
  void hide_while_others_page(bool refused) {
    const std::uint16_t port = gateway().port();
    const std::string entity = make("/api/entities", Json{{"name", refused ? "hidden-r" : "hidden-k"}});
    const std::string task = make("/api/tasks", Json{{"title", "its task"}, {"entity_id", entity}});
    const std::string mission = make("/api/missions", Json{{"title", "its mission"}, {"entity_id", entity}});
    const Walk before = walk(port, "/api/entities", "", 1);
    ASSERT_FALSE(before.totals.empty());
    const uint64_t total = before.totals.front();
    // How many of its task and mission's four reads (each alone, each in its entity's list) show it.
    const auto work_shown = [&] {
      test::GatewayClient client(port);
      int found = (client.get("/api/tasks/" + task, headers(false)).status == 200) +
                  (client.get("/api/missions/" + mission, headers(false)).status == 200);
      // A mission may have made tasks of its own beside the one made here.
      const auto listed = [&](const std::string& collection, const std::string& id) {
        const auto ids = walk(port, collection, "entity_id=" + entity, 2).ids;
        return std::find(ids.begin(), ids.end(), id) != ids.end();
      };
      return found + listed("/api/tasks", task) + listed("/api/missions", mission);
    };
    ASSERT_EQ(work_shown(), 4);
    const auto as_before = [&](const Walk& w) {
      for (uint64_t t : w.totals) EXPECT_EQ(t, total);
      EXPECT_EQ(w.ids, before.ids);
      EXPECT_EQ(work_shown(), 4) << "an entity's change not yet committed hid its work from others";
    };
    const std::string word = std::string("hold-") + (refused ? "refuse-" : "keep-") + "hide";
    std::atomic<int> status{-1};
    std::string answer;
    std::thread writer([&] {
      auto r = test::GatewayClient(port).request("PATCH", "/api/entities/" + entity,
                                                 Json{{"status", "deleted"}, {"name", word}}.dump(),
                                                 headers(true));
      answer = r.body;
      status = r.status;
    });
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        for (int n = 0; n < 3; ++n) as_before(walk(port, "/api/entities", "", 1 + r % 3));
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(status.load(), -1) << "the change answered before the reads ended: " << answer;
    open_gate(word);
    writer.join();
    EXPECT_EQ(status.load(), refused ? 503 : 200) << answer;
    if (refused) return as_before(walk(port, "/api/entities", "", 2));
    EXPECT_EQ(work_shown(), 0);
    const Walk after = walk(port, "/api/entities", "", 2);
    for (uint64_t t : after.totals) EXPECT_EQ(t, total - 1);
    std::vector<std::string> left = before.ids;
    std::erase(left, entity);
    EXPECT_EQ(after.ids, left);
  }

  qv::test::TempDir dir_;
  fs::path home_;
  std::string entity_id_;
  std::optional<test::GatewayProcess> gw_;
};

TEST_F(CommittedReads, OthersSeeTheOldValueWhileAChangeCommitsAndTheNewOneOnceItIsKept) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    change_while_others_read(kind, false);
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(CommittedReads, ARefusedChangeIsNeverShownToOthersBeforeOrAfterItsRefusal) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    change_while_others_read(kind, true);
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(CommittedReads, ARecordMadeIsShownToOthersOnlyOnceItIsCommitted) {
  for (const Kind& kind : kKinds) {
    if (!kind.held_create) continue;
    SCOPED_TRACE(kind.name);
    make_while_others_list(kind, false);
    make_while_others_list(kind, true);
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(CommittedReads, ADeletionIsShownToOthersOnlyOnceItIsCommittedAndARefusedOneNever) {
  delete_while_others_read(false);
  delete_while_others_read(true);
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(CommittedReads, AChangeThatMovesARecordOutOfAFilterIsCountedAndPagedAsCommitted) {
  for (const Kind& kind : kKinds) {
    // The entities' list filters by nothing but visibility.
    if (std::string_view(kind.name) == "entity") continue;
    SCOPED_TRACE(kind.name);
    move_out_of_filter_while_others_page(kind, false);
    move_out_of_filter_while_others_page(kind, true);
  }
  hide_while_others_page(false);
  hide_while_others_page(true);
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

}  // namespace
}  // namespace qv::gateway::committed_reads
