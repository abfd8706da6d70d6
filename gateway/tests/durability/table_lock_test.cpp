// The gateway on a PostgreSQL server where another session (an operator's psql) holds a lock on one of
// the world's tables: the writes of that table are refused in words naming the lock, every other kind
// of write goes on, and once the lock is let go everything commits, in the world, the tables and
// after a restart.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::table_lock_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Handed to the gateway as GATEWAY_AUTH_TOKEN and sent back by operator_headers() as the bearer
// token, so both sides must keep using this one constant.
constexpr const char* kToken = "table-lock-operator-token";
// What a write of another table may take while the lock holds, on a busy machine: the server's wait
// for a lock is bounded at a second, and the write that waited goes after the others.
constexpr auto kOtherKindBound = 10s;

test::HeaderList operator_headers() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

// Gives an exception back as a reply with the exception's text for its body. The writer threads
// call this, and an exception leaving a thread would terminate the whole test program. Their loop
// takes status 0 for "no answer at all".
test::HttpReply send(test::GatewayClient& client, const std::string& method, const std::string& target,
                     const std::string& body) {
  try {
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

// Collects the string values of `field`. An item without the field, or with another type in it, is
// passed over, and a null `items` (what get_json gives after a failure) yields an empty set.
std::set<std::string> fields_of(const Json& items, const char* field) {
  std::set<std::string> out;
  for (const auto& item : items) {
    if (item.contains(field) && item[field].is_string()) out.insert(item[field].get<std::string>());
  }
  return out;
}

// A status other than 200 is recorded as a test failure but does not throw: the caller gets a null
// value and goes on as if the list were empty.
Json get_json(std::uint16_t port, const std::string& target) {
  test::GatewayClient client(port);
  auto reply = client.get(target, operator_headers());
  EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  return reply.status == 200 ? Json::parse(reply.body) : Json();
}

// Walks the list 200 at a time until a page comes back empty. With 450 items the offsets 0, 200
// and 400 bring 200, 200 and 50, and offset 600 ends the walk. A failed request gives null and
// ends it too, so an error cannot loop for ever.
std::set<std::string> paged(std::uint16_t port, const std::string& path, const char* field) {
  std::set<std::string> out;
  for (int offset = 0;; offset += 200) {
    const Json page = get_json(port, path + "?limit=200&offset=" + std::to_string(offset));
    if (!page.is_object() || !page.contains("items") || page["items"].empty()) return out;
    out.merge(fields_of(page["items"], field));
  }
}

// One sort of write under test: `create` sends a single write carrying `tag`, and `listed` reads
// back the tags the gateway now serves. `name` is the key into the kept and refused maps, and the
// writers' loop compares it with "rule", the kind whose table is locked.
struct Kind {
  std::string name;
  std::function<test::HttpReply(test::GatewayClient&, const std::string& tag)> create;
  // Takes the port as an argument because the same Kind is asked of the first gateway and again of
  // the restarted one.
  std::function<std::set<std::string>(std::uint16_t port)> listed;
};

// The closures own copies of the entity id and of the target and key strings, so the returned list
// stays usable after the arguments and the local `post` are gone.
std::vector<Kind> kinds(const std::string& entity) {
  auto post = [](std::string target, std::string key) {
    return [target = std::move(target), key = std::move(key)](test::GatewayClient& client,
                                                              const std::string& tag) {
      return send(client, "POST", target, Json::object({{key, tag}}).dump());
    };
  };
  return {
      {"rule", post("/api/orchestration/rules", "match_tag"),
       [](std::uint16_t port) { return fields_of(get_json(port, "/api/orchestration/rules"), "match_tag"); }},
      {"connection",
       [entity](test::GatewayClient& client, const std::string& tag) {
         return send(client, "POST", "/api/entities/" + entity + "/connections",
                     Json::object({{"kind", "api_service"}, {"provider", tag}}).dump());
       },
       [entity](std::uint16_t port) {
         return fields_of(get_json(port, "/api/entities/" + entity + "/connections"), "provider");
       }},
      {"task", post("/api/tasks", "title"),
       [](std::uint16_t port) { return paged(port, "/api/tasks", "title"); }},
      {"entity", post("/api/entities", "name"),
       [](std::uint16_t port) { return paged(port, "/api/entities", "name"); }},
  };
}

// Tags in neither set are ignored: with kept {a}, refused {b} and found {a, c} the check passes.
// That is why the entity "Locked Co", made during setup, needs no entry in `kept`.
void expect_both_ways(const std::set<std::string>& kept, const std::set<std::string>& refused,
                      const std::set<std::string>& found, const std::string& where) {
  for (const auto& tag : kept)
    EXPECT_TRUE(found.contains(tag)) << tag << " was answered 2xx but is not " << where;
  for (const auto& tag : refused) EXPECT_FALSE(found.contains(tag)) << tag << " was refused but is " << where;
}

// The rules' table locked by another session while two writers of each kind (rules, connections:
// both collections of the world's journal; tasks and entities: stores of their own) write at once.
TEST(TableLock, ALockOnOneTableRefusesItsWritesInWordsAndStallsNoOtherKind) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  qv::test::TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  // The gateway's home and the held lock both use this URL, so the lock falls on the very table
  // this gateway writes.
  const std::string url = server->fresh_schema_url();
  test::use_database_server(home, url);
  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  auto gw = test::GatewayProcess::start(options);

  std::string entity;
  {
    test::GatewayClient client(gw.port());
    auto made = send(client, "POST", "/api/entities", R"({"name":"Locked Co"})");
    ASSERT_TRUE(ok(made.status)) << made.body;
    entity = Json::parse(made.body)["id"].get<std::string>();
    ASSERT_TRUE(
        ok(send(client, "POST", "/api/orchestration/rules", R"({"match_tag":"before-lock"})").status));
  }
  const std::vector<Kind> all = kinds(entity);
  // Starts with the rule written before the lock, which must therefore survive the refusals and
  // the restart like any later one.
  std::map<std::string, std::set<std::string>> kept{{"rule", {"before-lock"}}};
  std::map<std::string, std::set<std::string>> refused;

  // PostgreSQL can only lock a table that exists, so this comes after the gateway has started and
  // accepted a rule.
  auto lock = qv::test::HeldTableLock::take(url, "world_orchestration_rules", &why);
  ASSERT_TRUE(lock) << why;
  // The first write of the table meets the lock unwarned: it is refused (with whatever shared its
  // transaction), and names the lock.
  {
    test::GatewayClient client(gw.port());
    auto first = send(client, "POST", "/api/orchestration/rules", R"({"match_tag":"first-locked"})");
    EXPECT_EQ(first.status, 503) << first.body;
    EXPECT_NE(first.body.find("another session of the database server holds a lock on its table"),
              std::string::npos)
        << first.body;
    refused["rule"].insert("first-locked");
  }
  // The writers read `stop` without the mutex, hence the atomic. The mutex guards `kept`,
  // `refused` and `faults`.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> writers;
  for (const auto& kind : all) {
    for (int w = 0; w < 2; ++w) {
      // `w` is captured by value because the loop changes it while the thread runs. `kind` may
      // stay a reference: it names an element of `all`, which outlives the joined threads.
      writers.emplace_back([&, w] {
        test::GatewayClient client(gw.port());
        for (int n = 0; !stop; ++n) {
          // Kind, writer and counter make each tag unique, such as "task-locked-w1-3", so a tag
          // found later points to exactly one request.
          const std::string tag = kind.name + "-locked-w" + std::to_string(w) + "-" + std::to_string(n);
          const auto from = Clock::now();
          auto reply = kind.create(client, tag);
          // Measured before the mutex is taken, so waiting for the other writers is not counted
          // against the request.
          const auto took = Clock::now() - from;
          std::lock_guard guard(mutex);
          if (ok(reply.status)) {
            kept[kind.name].insert(tag);
          } else {
            refused[kind.name].insert(tag);
          }
          // The lock is released only after the writers are joined, so no rule write may succeed
          // here: each must be a 503 naming the lock. The other kinds must succeed, and within the
          // bound.
          if (kind.name == "rule") {
            if (reply.status != 503 || reply.body.find("holds a lock on its table") == std::string::npos)
              faults.push_back(tag + " answered " + std::to_string(reply.status) + " " + reply.body);
          } else if (!ok(reply.status) || took > kOtherKindBound) {
            faults.push_back(
                tag + " answered " + std::to_string(reply.status) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                " ms: " + reply.body);
          }
          // Without an answer the writer ends instead of spinning; the fault has already been
          // noted above.
          if (reply.status == 0) return;
        }
      });
    }
  }
  // Until every kind has been answered a few times while the lock holds.
  const bool enough = qv::test::eventually([&] {
    // Needed even for counting, since operator[] on the maps inserts a missing kind.
    std::lock_guard guard(mutex);
    for (const auto& kind : all) {
      // Rules start at two, "before-lock" and "first-locked", so four means two more answers from
      // the writers. The other kinds start at zero and need five.
      if (kept[kind.name].size() + refused[kind.name].size() < (kind.name == "rule" ? 4u : 5u)) return false;
    }
    return true;
  });
  // The threads are stopped and joined before the ASSERT below, which may return from the test:
  // destroying a joinable std::thread would terminate the program. After the join the maps can be
  // read without the mutex.
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(enough) << "the writers were not answered while the lock held\n" << gw.output();
  for (const auto& fault : faults) ADD_FAILURE() << fault;
  for (const auto& kind : all) {
    std::printf("table lock: %s: %zu kept, %zu refused\n", kind.name.c_str(), kept[kind.name].size(),
                refused[kind.name].size());
  }

  lock->release();
  test::GatewayClient client(gw.port());
  int tries = 0;
  ASSERT_TRUE(qv::test::eventually(
      [&] {
        // A new tag for each try keeps the outcomes apart: if try 0 is refused and try 1 accepted,
        // "after-lock-0" must be absent later and "after-lock-1" present.
        const std::string tag = "after-lock-" + std::to_string(tries++);
        auto reply =
            send(client, "POST", "/api/orchestration/rules", Json::object({{"match_tag", tag}}).dump());
        (ok(reply.status) ? kept : refused)["rule"].insert(tag);
        return ok(reply.status);
      },
      qv::test::patience(), 100ms))
      << "rules were not written again once the lock was let go\n"
      << gw.output();
  for (const auto& kind : all) {
    SCOPED_TRACE(kind.name);
    expect_both_ways(kept[kind.name], refused[kind.name], kind.listed(gw.port()), "in the world");
  }
  std::set<std::string> stored_rules;
  for (const auto& row : test::db_rows(home, "SELECT data FROM world_orchestration_rules")) {
    // The single row is wrapped in an array so that fields_of can read it like a list from the
    // gateway.
    if (const std::string* data = row.text(0))
      stored_rules.merge(fields_of(Json::array({Json::parse(*data)}), "match_tag"));
  }
  expect_both_ways(kept["rule"], refused["rule"], stored_rules, "in the table");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  // The same options mean the same home and database, so this process can list only what was
  // stored, not what the first one held in memory.
  auto again = test::GatewayProcess::start(options);
  for (const auto& kind : all) {
    SCOPED_TRACE(kind.name);
    expect_both_ways(kept[kind.name], refused[kind.name], kind.listed(again.port()), "after a restart");
  }
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace qv::gateway::table_lock_test
