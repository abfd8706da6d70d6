// The records the world's journal keeps (connections, agents, agent groups, the directors' switches,
// orchestration rules) are shown to other readers as committed while a change of them is on its way to the
// database, through the real binary on PostgreSQL: a trigger of the test's own holds the journal's row write
// inside the server until the test opens its gate (letting it through or refusing it), while four
// more clients read the lists that show the record. Until the change answers they see the record as
// it was (a record made is not there, one removed still is); after a refusal that stays; after the
// commit they see the change.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace qv::gateway::journal_reads {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "journal-reads-operator-token";
constexpr int kReaders = 4;
constexpr int kReadsEach = 6;

constexpr const char* kGatedTables[] = {"world_entity_connections", "world_agents", "world_agent_groups",
                                        "world_director_states", "world_orchestration_rules"};

test::HeaderList headers(bool json) {
  test::HeaderList h{{"Authorization", std::string("Bearer ") + kToken}};
  if (json) h.emplace_back("Content-Type", "application/json");
  return h;
}

// One list route and how a record of the case shows in it: the value of `field` of the item whose
// `key` is `id` ("" when it is not listed).
struct Listing {
  std::string route;
  std::string key;
  std::string field;
};

std::string shown_in(test::GatewayClient& client, const Listing& listing, const std::string& id) {
  auto list = client.get(listing.route, headers(false));
  EXPECT_EQ(list.status, 200) << listing.route << ": " << list.body;
  const Json body = Json::parse(list.body, nullptr, false);
  if (!body.is_array()) return "";
  for (const auto& item : body) {
    if (item.value(listing.key, std::string()) != id) continue;
    const Json& v = item.contains(listing.field) ? item[listing.field] : Json();
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return "";
}

// A change held at the gate: what it is, the record it touches, the routes that list that record,
// and what they show of it before the change and after it (both "" when it is not listed).
struct HeldChange {
  std::string name;
  std::string method;
  std::string path;
  Json body{};
  std::string word;  // the text of the gated row that holds it
  std::string id;    // the record, as the lists key it
  std::vector<Listing> listings{};
  std::string before;
  std::string after;
  int kept_status = 200;
};

class JournalReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << why;
    home_ = dir_.path() / "home";
    gw_.emplace(test::start_on_postgres(home_, server->fresh_schema_url(), kToken));
    auto entity =
        client().request("POST", "/api/entities", Json{{"name", "connections' home"}}.dump(), headers(true));
    ASSERT_EQ(entity.status, 200) << entity.body << gateway().output();
    entity_id_ = Json::parse(entity.body, nullptr, false).value("id", std::string());
    auto group = client().request("POST", "/api/agent-groups",
                                  Json{{"id", "agents-home"}, {"name", "Home"}}.dump(), headers(true));
    ASSERT_EQ(group.status, 200) << group.body;
    test::install_row_gate(home_, {std::begin(kGatedTables), std::end(kGatedTables)}, true);
  }

  test::GatewayProcess& gateway() {
    if (!gw_) throw std::logic_error("the gateway was not started");
    return *gw_;
  }
  test::GatewayClient client() { return test::GatewayClient(gateway().port()); }

  void open_gate(const std::string& word, bool refuse) {
    test::db_execute(home_, test::kRowGateOpen, {word, std::string(refuse ? "true" : "false")});
  }
  void close_gate(const std::string& word) {
    test::db_execute(home_, "DELETE FROM test_gate WHERE word = $1", {word});
  }

  // A request made with the gate open for `word`, then closed again: the record it makes is committed.
  test::HttpReply made_through_gate(const std::string& word, const std::string& path, const Json& body) {
    open_gate(word, false);
    auto made = client().request("POST", path, body.dump(), headers(true));
    close_gate(word);
    return made;
  }

  // Holds `change` at the gate while the readers read every listing of its record, then lets it
  // through (or refuses it): every read until its answer shows `before`; after it, `after` when kept
  // and `before` when refused.
  void hold_while_others_read(const HeldChange& change, bool refused) {
    SCOPED_TRACE(change.name + (refused ? " (refused)" : " (kept)"));
    const std::uint16_t port = gateway().port();
    std::atomic<int> status{-1};
    std::string answer;
    std::thread writer([&] {
      auto r =
          test::GatewayClient(port).request(change.method, change.path, change.body.dump(), headers(true));
      answer = r.body;
      status = r.status;
    });
    ASSERT_TRUE(qv::test::eventually([&] { return test::row_gate_holds(home_); })) << gateway().output();

    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    std::vector<std::string> wrong_seen;
    std::mutex wrong_mutex;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        test::GatewayClient reader(port);
        for (int n = 0; n < kReadsEach; ++n) {
          for (const Listing& listing : change.listings) {
            const std::string seen = shown_in(reader, listing, change.id);
            ++reads;
            if (seen == change.before) continue;
            ++wrong;
            std::lock_guard lock(wrong_mutex);
            wrong_seen.push_back(listing.route + ": " + seen);
          }
        }
      });
    }
    for (auto& t : readers) t.join();
    // Still held: every read above was made while the change was pending.
    EXPECT_EQ(status.load(), -1) << "the change answered before the reads ended: " << answer;
    EXPECT_EQ(wrong.load(), 0) << "a change not yet committed was shown to others, of " << reads.load()
                               << " reads; first: " << (wrong_seen.empty() ? "" : wrong_seen.front());

    open_gate(change.word, refused);
    writer.join();
    if (refused) {
      EXPECT_EQ(status.load(), 503) << answer;
      EXPECT_NE(answer.find("othing was changed"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(status.load(), change.kept_status) << answer;
    }
    test::GatewayClient reader(port);
    for (const Listing& listing : change.listings) {
      EXPECT_EQ(shown_in(reader, listing, change.id), refused ? change.before : change.after)
          << listing.route;
    }
  }

  // A connection of the entity, made and committed, labelled `label`; its id.
  std::string connection(const std::string& label) {
    auto made = made_through_gate(label, "/api/entities/" + entity_id_ + "/connections",
                                  Json{{"kind", "mail"}, {"provider", "imap"}, {"label", label}});
    EXPECT_EQ(made.status, 200) << made.body;
    return Json::parse(made.body, nullptr, false).value("id", std::string());
  }

  Listing connections_list() { return {"/api/entities/" + entity_id_ + "/connections", "id", "label"}; }

  qv::test::TempDir dir_;
  fs::path home_;
  std::string entity_id_;
  std::optional<test::GatewayProcess> gw_;
};

TEST_F(JournalReads, AConnectionChangedOrRemovedIsShownAsCommittedUntilItsCommitAnswers) {
  for (const bool refused : {false, true}) {
    const std::string n = refused ? "r" : "k";
    // Its label changed: the old label until the change is kept.
    {
      const std::string id = connection("old-label-" + n);
      const std::string word = "hold-label-" + n + "-";
      hold_while_others_read(HeldChange{.name = "connection change",
                                        .method = "PATCH",
                                        .path = "/api/entities/" + entity_id_ + "/connections/" + id,
                                        .body = Json{{"label", word}},
                                        .word = word,
                                        .id = id,
                                        .listings = {connections_list()},
                                        .before = "old-label-" + n,
                                        .after = word},
                             refused);
    }
    // Removed: still listed until the removal is kept.
    {
      const std::string word = "hold-removed-" + n + "-";
      const std::string id = connection(word);
      hold_while_others_read(HeldChange{.name = "connection removal",
                                        .method = "DELETE",
                                        .path = "/api/entities/" + entity_id_ + "/connections/" + id,
                                        .word = word,
                                        .id = id,
                                        .listings = {connections_list()},
                                        .before = word,
                                        .after = "",
                                        .kept_status = 204},
                             refused);
    }
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(JournalReads, RecordsMadeAreShownOnlyOnceCommitted) {
  for (const bool refused : {false, true}) {
    const std::string n = refused ? "r" : "k";
    const std::string connection_word = "hold-made-connection-" + n + "-";
    hold_while_others_read(
        HeldChange{.name = "connection made",
                   .method = "POST",
                   .path = "/api/entities/" + entity_id_ + "/connections",
                   .body = Json{{"kind", "mail"}, {"provider", "imap"}, {"label", connection_word}},
                   .word = connection_word,
                   .id = connection_word,
                   .listings = {{"/api/entities/" + entity_id_ + "/connections", "label", "label"}},
                   .before = "",
                   .after = connection_word},
        refused);
    const std::string agent_word = "hold-made-agent-" + n + "-";
    hold_while_others_read(
        HeldChange{
            .name = "agent made",
            .method = "POST",
            .path = "/api/agents",
            .body =
                Json{{"id", agent_word}, {"name", "Scout"}, {"role", "scout"}, {"group_id", "agents-home"}},
            .word = agent_word,
            .id = agent_word,
            .listings = {{"/api/agents", "id", "name"}, {"/api/agents?group_id=agents-home", "id", "name"}},
            .before = "",
            .after = "Scout"},
        refused);
    const std::string group_word = "hold-made-group-" + n + "-";
    hold_while_others_read(
        HeldChange{.name = "agent group made",
                   .method = "POST",
                   .path = "/api/agent-groups",
                   .body = Json{{"id", group_word}, {"name", "Scouts"}},
                   .word = group_word,
                   .id = group_word,
                   .listings = {{"/api/agent-groups", "id", "name"}, {"/api/directors", "id", "name"}},
                   .before = "",
                   .after = "Scouts"},
        refused);
    const std::string rule_word = "hold-made-rule-" + n + "-";
    hold_while_others_read(HeldChange{.name = "rule made",
                                      .method = "POST",
                                      .path = "/api/orchestration/rules",
                                      .body = Json{{"match_tag", rule_word}, {"retry_count", 2}},
                                      .word = rule_word,
                                      .id = rule_word,
                                      .listings = {{"/api/orchestration/rules", "match_tag", "retry_count"}},
                                      .before = "",
                                      .after = "2"},
                           refused);
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

TEST_F(JournalReads, ADirectorsHeartbeatSwitchIsShownAsCommittedUntilItsCommitAnswers) {
  for (const bool refused : {false, true}) {
    const std::string word = std::string("hold-director-") + (refused ? "r" : "k") + "-";
    auto group = made_through_gate(word, "/api/agent-groups", Json{{"id", word}, {"name", "Lead"}});
    ASSERT_EQ(group.status, 200) << group.body;
    hold_while_others_read(HeldChange{.name = "heartbeat switched on",
                                      .method = "POST",
                                      .path = "/api/directors/" + word + "/heartbeat",
                                      .body = Json{{"enabled", true}},
                                      .word = word,
                                      .id = word,
                                      .listings = {{"/api/directors", "id", "heartbeatEnabled"}},
                                      .before = "false",
                                      .after = "true"},
                           refused);
  }
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

// The ETag a change of a connection answers with is the one its next change is checked against:
// the record is read for it once committed, not as others were shown it while it committed.
TEST_F(JournalReads, AConnectionChangesETagMatchesTheConnectionItLeft) {
  const std::string id = connection("etag-0");
  const std::string path = "/api/entities/" + entity_id_ + "/connections/" + id;
  auto first = client().request("PATCH", path, Json{{"label", "etag-1"}}.dump(), headers(true));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  auto h = headers(true);
  h.emplace_back("If-Match", tag);
  auto second = client().request("PATCH", path, Json{{"label", "etag-2"}}.dump(), h);
  EXPECT_EQ(second.status, 200) << second.body;
  auto stale = client().request("PATCH", path, Json{{"label", "etag-3"}}.dump(), h);
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(gateway().stop(), 0) << gateway().output();
}

}  // namespace
}  // namespace qv::gateway::journal_reads
