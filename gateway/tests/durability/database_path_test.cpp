// The gateway on a PostgreSQL server over a path that fails, through a loopback relay the test
// controls, every answer checked against the world, the tables and a restart: a create whose commit
// landed but whose answer was lost is answered 2xx, one whose commit never landed is refused and
// left out; a silent path is answered within the bounds and the gateway writes again when the path
// is back; and a path that resets every connection again and again leaves no refused change in and
// no acknowledged one out.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::database_path_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "path-operator-token";

// A home whose gateway reaches a schema of its own on the run's server through a relay.
struct RelayedHome {
  qv::test::TempDir dir;
  std::unique_ptr<qv::test::TcpRelay> relay;
  std::filesystem::path home;

  test::GatewayOptions options() const {
    test::GatewayOptions o;
    o.home = home;
    o.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
    return o;
  }
};

std::unique_ptr<RelayedHome> relayed_home(std::string* why) {
  auto* server = qv::test::PostgresServer::shared(why);
  if (!server) return nullptr;
  auto out = std::make_unique<RelayedHome>();
  const std::string url = server->fresh_schema_url();
  const auto port = qv::test::url_port(url);
  if (!port) {
    *why = "the server's URL names no port";
    return nullptr;
  }
  out->relay = std::make_unique<qv::test::TcpRelay>(*port);
  out->home = out->dir.path() / "home";
  std::filesystem::create_directories(out->home);
  test::use_database_server(out->home, qv::test::with_port(url, out->relay->port()));
  return out;
}

test::HeaderList operator_headers() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

// One request's answer; status 0 when none came.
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

test::HttpReply create_rule(std::uint16_t port, const std::string& tag) {
  test::GatewayClient client(port);
  return send(client, "POST", "/api/orchestration/rules", R"({"match_tag":")" + tag + R"("})");
}

bool ok(int status) {
  return status >= 200 && status < 300;
}

std::set<std::string> rule_tags(const Json& rules) {
  std::set<std::string> tags;
  for (const auto& rule : rules) {
    if (rule.contains("match_tag") && rule["match_tag"].is_string())
      tags.insert(rule["match_tag"].get<std::string>());
  }
  return tags;
}

std::set<std::string> listed_tags(std::uint16_t port) {
  test::GatewayClient client(port);
  auto reply = client.get("/api/orchestration/rules", operator_headers());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.status == 200 ? rule_tags(Json::parse(reply.body)) : std::set<std::string>{};
}

std::set<std::string> stored_tags(const std::filesystem::path& home) {
  Json rules = Json::array();
  for (const auto& row : test::db_rows(home, "SELECT data FROM world_orchestration_rules")) {
    if (const std::string* data = row.text(0)) rules.push_back(Json::parse(*data));
  }
  return rule_tags(rules);
}

// Every acknowledged tag is in `found`, no refused one is.
void expect_both_ways(const std::set<std::string>& kept, const std::set<std::string>& refused,
                      const std::set<std::string>& found, const char* where) {
  for (const auto& tag : kept)
    EXPECT_TRUE(found.contains(tag)) << tag << " was answered 2xx but is not " << where;
  for (const auto& tag : refused) EXPECT_FALSE(found.contains(tag)) << tag << " was refused but is " << where;
}

void expect_everywhere(RelayedHome& h, test::GatewayProcess& gw, const std::set<std::string>& kept,
                       const std::set<std::string>& refused) {
  expect_both_ways(kept, refused, listed_tags(gw.port()), "in the world");
  expect_both_ways(kept, refused, stored_tags(h.home), "in the table");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(h.options());
  expect_both_ways(kept, refused, listed_tags(again.port()), "in the world after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

TEST(DatabasePath, ACreateWhoseCommitAnswerWasLostIsAnsweredByWhatTheServerKept) {
  std::string why;
  auto h = relayed_home(&why);
  if (!h) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  auto gw = test::GatewayProcess::start(h->options());
  struct Case {
    std::string tag;
    bool delivered;  // the commit reached the server before the connection was cut
  } cases[] = {{"landed-answer-lost", true}, {"never-landed", false}};
  std::set<std::string> kept;
  std::set<std::string> refused;
  int cuts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    h->relay->cut_at_commit(c.tag, c.delivered);
    auto reply = create_rule(gw.port(), c.tag);
    ASSERT_EQ(h->relay->cuts(), ++cuts) << "the relay never saw the create's commit\n" << gw.output();
    if (c.delivered) {
      EXPECT_TRUE(ok(reply.status)) << "a create the server kept was refused: " << reply.status << " "
                                    << reply.body;
      kept.insert(c.tag);
    } else {
      EXPECT_EQ(reply.status, 503) << reply.body;
      refused.insert(c.tag);
    }
  }
  expect_everywhere(*h, gw, kept, refused);
}

TEST(DatabasePath, ASilentPathIsAnsweredWithinTheBoundsAndWritesComeBackWithIt) {
  std::string why;
  auto h = relayed_home(&why);
  if (!h) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  const std::string session = test::signed_in_user(h->home);
  ASSERT_FALSE(session.empty());
  auto gw = test::GatewayProcess::start(h->options());
  std::set<std::string> kept;
  std::set<std::string> refused;
  ASSERT_TRUE(ok(create_rule(gw.port(), "before").status));
  kept.insert("before");

  h->relay->silence();
  std::vector<std::pair<std::string, test::HttpReply>> answers;
  std::vector<std::thread> callers;
  std::mutex mutex;
  const auto from = Clock::now();
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      const std::string tag = "silent-" + std::to_string(i);
      auto reply = create_rule(gw.port(), tag);
      std::lock_guard lock(mutex);
      answers.emplace_back(tag, std::move(reply));
    });
  }
  test::HttpReply read;
  callers.emplace_back([&] {
    try {
      read = test::GatewayClient(gw.port()).get("/api/orchestration/rules",
                                                {{"Authorization", "Bearer " + session}});
    } catch (const std::exception& e) {
      read.body = e.what();
    }
  });
  EXPECT_EQ(test::GatewayClient(gw.port()).get("/health").status, 200);
  for (auto& t : callers) t.join();
  const auto waited = Clock::now() - from;
  EXPECT_LT(waited, 30s) << "requests waited for the whole silence";
  EXPECT_NE(read.status, 0) << "a signed-in read got no answer: " << read.body;
  for (const auto& [tag, reply] : answers) {
    EXPECT_EQ(reply.status, 503) << tag << ": " << reply.body;
    EXPECT_NE(reply.body.find("does not answer"), std::string::npos) << tag << ": " << reply.body;
    if (reply.status != 0 && !ok(reply.status)) refused.insert(tag);
    if (ok(reply.status)) kept.insert(tag);
  }

  h->relay->pass();
  int tries = 0;
  const bool back = qv::test::eventually(
      [&] {
        const std::string tag = "after-" + std::to_string(tries++);
        auto reply = create_rule(gw.port(), tag);
        if (ok(reply.status)) kept.insert(tag);
        if (reply.status != 0 && !ok(reply.status)) refused.insert(tag);
        return ok(reply.status);
      },
      qv::test::patience(), 100ms);
  ASSERT_TRUE(back) << "writes did not come back with the path\n" << gw.output();
  expect_everywhere(*h, gw, kept, refused);
}

// The kinds of create the flapping path is tried with: how one is made with a tag, and the tags of
// those a gateway lists.
struct CreateKind {
  std::string name;
  std::function<test::HttpReply(test::GatewayClient&, const std::string& tag)> create;
  std::function<std::set<std::string>(std::uint16_t port)> listed;
};

// The string `field` of every element of `items`.
std::set<std::string> fields_of(const Json& items, const char* field) {
  std::set<std::string> out;
  for (const auto& item : items) {
    if (item.contains(field) && item[field].is_string()) out.insert(item[field].get<std::string>());
  }
  return out;
}

Json get_json(std::uint16_t port, const std::string& target) {
  test::GatewayClient client(port);
  auto reply = client.get(target, operator_headers());
  EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  return reply.status == 200 ? Json::parse(reply.body) : Json();
}

// Every page of a listing that answers {"items": [...]} and takes limit and offset.
std::set<std::string> paged(std::uint16_t port, const std::string& path, const char* field) {
  std::set<std::string> out;
  for (int offset = 0;; offset += 200) {
    const Json page = get_json(port, path + "?limit=200&offset=" + std::to_string(offset));
    if (!page.is_object() || !page.contains("items") || page["items"].empty()) return out;
    out.merge(fields_of(page["items"], field));
  }
}

std::vector<CreateKind> create_kinds(const std::string& entity) {
  auto post = [](std::string target, std::string key) {
    return [target = std::move(target), key = std::move(key)](test::GatewayClient& client,
                                                              const std::string& tag) {
      return send(client, "POST", target, Json::object({{key, tag}}).dump());
    };
  };
  return {
      {"rule", post("/api/orchestration/rules", "match_tag"), listed_tags},
      {"task", post("/api/tasks", "title"),
       [](std::uint16_t port) { return paged(port, "/api/tasks", "title"); }},
      {"entity", post("/api/entities", "name"),
       [](std::uint16_t port) { return paged(port, "/api/entities", "name"); }},
      {"capture", post("/api/captures", "raw_text"),
       [](std::uint16_t port) { return paged(port, "/api/captures", "raw_text"); }},
      {"connection",
       [entity](test::GatewayClient& client, const std::string& tag) {
         return send(client, "POST", "/api/entities/" + entity + "/connections",
                     Json::object({{"kind", "api_service"}, {"provider", tag}}).dump());
       },
       [entity](std::uint16_t port) {
         return fields_of(get_json(port, "/api/entities/" + entity + "/connections"), "provider");
       }},
  };
}

// Under writers of five kinds of create and task renames, a relay that resets every connection
// for 0.3 s in each second, thirty times, and whose answers take a few milliseconds to come back
// (so that a reset often finds a commit's answer on its way): no refused change is kept, and no
// acknowledged one lost, in the world, the table and after a restart. Tasks renamed again and
// again must end with the last name that was acknowledged.
TEST(DatabasePath, AFlappingPathKeepsEveryAcknowledgedChangeAndNoRefusedOne) {
  std::string why;
  auto h = relayed_home(&why);
  if (!h) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  auto gw = test::GatewayProcess::start(h->options());

  constexpr int kCreatorsPerKind = 2;
  constexpr int kRenamers = 4;
  constexpr int kCuts = 30;
  std::string entity;
  {
    test::GatewayClient client(gw.port());
    auto made = send(client, "POST", "/api/entities", R"({"name":"Flapping Co"})");
    ASSERT_TRUE(ok(made.status)) << made.body;
    entity = Json::parse(made.body)["id"].get<std::string>();
  }
  const std::vector<CreateKind> kinds = create_kinds(entity);
  std::vector<std::string> task_ids;
  for (int i = 0; i < kRenamers; ++i) {
    test::GatewayClient client(gw.port());
    auto made = send(client, "POST", "/api/tasks", R"({"title":"name-0"})");
    ASSERT_TRUE(ok(made.status)) << made.body;
    task_ids.push_back(Json::parse(made.body)["id"].get<std::string>());
  }
  h->relay->delay_answers(3ms);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> kept;  // by kind: the tags answered 2xx
  std::map<std::string, std::set<std::string>> refused;
  std::map<std::string, std::string> last_name;  // by task: the last name answered 2xx
  std::map<std::string, std::set<std::string>> refused_names;
  int unanswered = 0;
  std::vector<std::thread> threads;
  for (const auto& kind : kinds) {
    for (int w = 0; w < kCreatorsPerKind; ++w) {
      threads.emplace_back([&, w] {
        test::GatewayClient client(gw.port());
        for (int n = 0; !stop; ++n) {
          const std::string tag = kind.name + "-w" + std::to_string(w) + "-" + std::to_string(n);
          auto reply = kind.create(client, tag);
          std::lock_guard lock(mutex);
          if (ok(reply.status)) {
            kept[kind.name].insert(tag);
          } else if (reply.status != 0) {
            EXPECT_EQ(reply.status, 503) << kind.name << ": " << reply.body;
            refused[kind.name].insert(tag);
          } else {
            ++unanswered;
            return;  // whether this one was kept is not known
          }
        }
      });
    }
  }
  for (int r = 0; r < kRenamers; ++r) {
    threads.emplace_back([&, r] {
      test::GatewayClient client(gw.port());
      const std::string& id = task_ids[static_cast<size_t>(r)];
      {
        std::lock_guard lock(mutex);
        last_name[id] = "name-0";
      }
      for (int n = 1; !stop; ++n) {
        const std::string name = "name-" + std::to_string(n);
        auto reply = send(client, "PATCH", "/api/tasks/" + id, R"({"title":")" + name + R"("})");
        std::lock_guard lock(mutex);
        if (ok(reply.status)) {
          last_name[id] = name;
        } else if (reply.status != 0) {
          EXPECT_EQ(reply.status, 503) << reply.body;
          refused_names[id].insert(name);
        } else {
          ++unanswered;
          return;  // what this task is named now is not known
        }
      }
    });
  }

  for (int cycle = 0; cycle < kCuts; ++cycle) {
    std::this_thread::sleep_for(700ms);
    h->relay->refuse();
    std::this_thread::sleep_for(300ms);
    h->relay->pass();
  }
  // The path is back for good: the writers go on until every kind has had a write kept since.
  std::map<std::string, size_t> before_back;
  {
    std::lock_guard lock(mutex);
    for (const auto& kind : kinds) before_back[kind.name] = kept[kind.name].size();
  }
  EXPECT_TRUE(qv::test::eventually([&] {
    std::lock_guard lock(mutex);
    for (const auto& kind : kinds) {
      if (kept[kind.name].size() <= before_back[kind.name]) return false;
    }
    return true;
  })) << "writes did not come back with the path\n"
      << gw.output();
  stop = true;
  for (auto& t : threads) t.join();

  size_t refused_renames = 0;
  for (const auto& [id, names] : refused_names) refused_renames += names.size();
  for (const auto& kind : kinds) {
    std::printf("flapping path: %s: %zu kept, %zu refused\n", kind.name.c_str(), kept[kind.name].size(),
                refused[kind.name].size());
    EXPECT_GT(refused[kind.name].size(), 0u)
        << "the path never failed a " << kind.name << ": the test did not test";
  }
  std::printf("flapping path: %zu renames refused; %d unanswered\n", refused_renames, unanswered);
  EXPECT_EQ(unanswered, 0);

  auto expect_names = [&](const std::map<std::string, std::string>& found, const char* where) {
    for (const auto& [id, name] : last_name) {
      auto it = found.find(id);
      ASSERT_NE(it, found.end()) << id << " is not " << where;
      EXPECT_EQ(it->second, name) << "task " << id << " " << where << " is not named as last acknowledged";
    }
  };
  auto world_names = [&](std::uint16_t port) {
    std::map<std::string, std::string> out;
    test::GatewayClient client(port);
    for (const auto& id : task_ids) {
      auto reply = send(client, "GET", "/api/tasks/" + id, "");
      if (reply.status == 200) out[id] = Json::parse(reply.body)["title"].get<std::string>();
    }
    return out;
  };
  auto expect_kinds = [&](std::uint16_t port, const std::string& where) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      expect_both_ways(kept[kind.name], refused[kind.name], kind.listed(port), where.c_str());
    }
  };
  expect_names(world_names(gw.port()), "in the world");
  std::map<std::string, std::string> stored;
  std::set<std::string> stored_titles;
  for (const auto& task : test::saved_tasks(h->home)) {
    stored[task.id] = task.title;
    stored_titles.insert(task.title);
  }
  expect_names(stored, "in the table");
  expect_kinds(gw.port(), "in the world");
  expect_both_ways(kept["rule"], refused["rule"], stored_tags(h->home), "in the table");
  expect_both_ways(kept["task"], refused["task"], stored_titles, "in the table");
  if (::testing::Test::HasFailure()) {
    // The commits whose answers the path cut, as the gateway learned their fate: where a wrong
    // answer comes from.
    std::istringstream lines(gw.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("a commit was lost") != std::string::npos) std::printf("%s\n", line.c_str());
    }
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(h->options());
  expect_names(world_names(again.port()), "after a restart");
  expect_kinds(again.port(), "in the world after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace qv::gateway::database_path_test
