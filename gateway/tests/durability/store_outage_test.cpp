// The changes that once stayed in memory when the store refused them, refused for real: the disk of
// the data folder full (SQLite on a tmpfs of the test's own, which needs root), and the database
// server stopped (PostgreSQL). Each answer is 503 {"error": …} saying in words what was not saved
// and why, without the store's own text; nothing of the change is in the world once the store takes
// writes again, nor in the tables after a restart, and no uploaded file is left without its record.
// With the server stopped, signing in with the right password is 503 and counts no guess: seven
// tries, then the first one after the server returns signs in.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "gateway/tests/support/small_disk.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::store_outage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "store-outage-operator-token";
constexpr const char* kPassword = "a long enough passphrase 42";  // signed_in_user's
constexpr const char* kBoundary = "OutageForm";

test::HeaderList operator_headers(const char* type = "application/json") {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", type}};
}

std::string file_form(const std::string& name, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// The files under uploads/ (none when the folder is not there).
std::vector<fs::path> uploaded_files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = home / ".quorvessan-world" / "uploads";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// What one family of changes needs before the store refuses, the refused request, and how to tell
// that nothing of it stayed.
struct World {
  std::string entity;
  std::string approval;
  std::string cancelled_mission;
  std::string cancelled_task;
  std::string acted_mission;
};

class Session {
 public:
  Session(std::uint16_t port, std::string account_token)
      : client_(port), account_(std::move(account_token)) {}
  test::HttpReply as_operator(const std::string& method, const std::string& target,
                              const std::string& body = "", const char* type = "application/json") {
    return client_.request(method, target, body, operator_headers(type));
  }
  test::HttpReply as_account(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    return client_.request(method, target, body,
                           {{"Authorization", "Bearer " + account_}, {"Content-Type", "application/json"}});
  }
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    auto reply = as_operator(method, target, body);
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << method << " " << target << ": " << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }

 private:
  test::GatewayClient client_;
  std::string account_;
};

World make_world(Session& s) {
  World w;
  w.entity = s.json("POST", "/api/entities", R"({"name":"Outage Co"})").value("id", "");
  w.approval =
      s.json("POST", "/api/approvals", R"({"entityId":")" + w.entity + R"(","action":"kept pending"})")
          .value("id", "");
  w.cancelled_mission =
      s.json("POST", "/api/missions", R"({"entity_id":")" + w.entity + R"(","title":"Not cancelled"})")
          .value("id", "");
  w.cancelled_task =
      s.json("POST", "/api/tasks", R"({"title":"Open task","mission_id":")" + w.cancelled_mission + "\"}")
          .value("id", "");
  w.acted_mission =
      s.json("POST", "/api/missions", R"({"entity_id":")" + w.entity + R"(","title":"Not acted on"})")
          .value("id", "");
  return w;
}

struct Refused {
  std::string what;
  test::HttpReply reply;
};

// The changes of the families that once stayed in memory, each sent while the store refuses.
std::vector<Refused> send_refused(Session& s, const World& w) {
  std::vector<Refused> out;
  auto keep = [&](std::string what, test::HttpReply reply) {
    out.push_back({std::move(what), std::move(reply)});
  };
  // The account's change first: its session is known to the gateway only for a short while (the
  // session cache's freshness), and the server is gone by now, so it must come before the others'
  // refusals, which a busy machine may take seconds over.
  keep("approval decision",
       s.as_account("PATCH", "/api/approvals/" + w.approval, R"({"status":"approved"})"));
  keep("connection", s.as_operator("POST", "/api/entities/" + w.entity + "/connections",
                                   R"({"kind":"api_service","provider":"refused-provider"})"));
  keep("approval", s.as_operator("POST", "/api/approvals",
                                 R"({"entityId":")" + w.entity + R"(","action":"refused approval"})"));
  keep("verification", s.as_operator("POST", "/api/verifications", R"({"kind":"shell","command":"true"})"));
  keep("mission cancel", s.as_operator("POST", "/api/missions/" + w.cancelled_mission + "/cancel"));
  keep("mission action", s.as_operator("POST", "/api/missions/" + w.acted_mission + "/actions",
                                       R"({"action":"accept_proposed_next_step","note":"refused step"})"));
  const std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  keep("upload", s.as_operator("POST", "/api/entities/" + w.entity + "/files",
                               file_form("refused.txt", "bytes"), form.c_str()));
  keep("chat attachment",
       s.as_operator("POST", "/api/chat/attachments", file_form("refused-chat.txt", "bytes"), form.c_str()));
  keep("import",
       s.as_operator("POST", "/api/entity-import/commit", R"({"draft":{"name":"Refused Import"}})"));
  keep("workspace decision",
       s.as_operator("POST", "/api/entities/" + w.entity + "/workspace", R"({"choice":"vault_only"})"));
  return out;
}

// Each refusal is the one form, in words: 503, JSON, naming `cause` (or `or_cause`), with none of the
// store's own text.
void expect_one_form(const std::vector<Refused>& refused, const std::string& cause,
                     const std::string& or_cause = {}) {
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.reply.status, 503) << r.reply.body;
    const Json answer = Json::parse(r.reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("error")) << r.reply.body;
    const std::string reason = test::refusal_reason(r.reply.body);
    EXPECT_NE(reason.find(" was not saved: "), std::string::npos) << reason;
    EXPECT_TRUE(reason.find(cause) != std::string::npos ||
                (!or_cause.empty() && reason.find(or_cause) != std::string::npos))
        << reason;
    for (const char* machine :
         {"upsert", "commit:", "INSERT", "sqlite", "SQLSTATE", "kept in memory", "periodic"}) {
      EXPECT_EQ(reason.find(machine), std::string::npos) << machine << " in " << reason;
    }
  }
}

// Nothing of the refused changes is there, as the gateway now serves its world.
void expect_nothing_kept(Session& s, const World& w, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(s.json("GET", "/api/entities/" + w.entity + "/connections").dump().find("refused-provider"),
            std::string::npos);
  const std::string approvals = s.json("GET", "/api/approvals").dump();
  EXPECT_EQ(approvals.find("refused approval"), std::string::npos) << approvals;
  for (const auto& a : s.json("GET", "/api/approvals")) {
    if (a.value("id", "") == w.approval) {
      EXPECT_EQ(a.value("status", ""), "pending") << a.dump();
    }
  }
  const std::string runs = s.json("GET", "/api/verifications").dump();
  EXPECT_EQ(runs, "[]") << runs;
  EXPECT_NE(s.json("GET", "/api/missions/" + w.cancelled_mission).value("status", ""), "cancelled");
  EXPECT_NE(s.json("GET", "/api/tasks/" + w.cancelled_task).value("status", ""), "cancelled");
  const std::string tasks = s.json("GET", "/api/tasks?limit=200").dump();
  EXPECT_EQ(tasks.find("Execute next mission step"), std::string::npos) << tasks;
  EXPECT_EQ(s.json("GET", "/api/entities/" + w.entity + "/files").dump(), "[]");
  EXPECT_EQ(s.json("GET", "/api/entities").dump().find("Refused Import"), std::string::npos);
  EXPECT_NE(s.json("GET", "/api/entities/" + w.entity + "/workspace").value("choice", ""), "vault_only");
}

TEST(StoreOutage, AFullDiskRefusesEveryKindOfChangeWholeAndInWords) {
  qv::test::TempDir home;
  test::SmallDisk data(home.path() / ".quorvessan-world", "48m");
  if (!data.mounted()) GTEST_SKIP() << data.why_not();
  const std::string account = test::signed_in_user(home.path());
  test::GatewayOptions options;
  options.home = home.path();
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  World w;
  {
    auto gw = test::GatewayProcess::start(options);
    Session s(gw.port(), account);
    w = make_world(s);
    const fs::path filler = data.at() / "filler";
    ASSERT_TRUE(test::fill_to_the_last_byte(filler));
    const std::vector<Refused> refused = send_refused(s, w);
    fs::remove(filler);
    expect_one_form(refused, "no space left on the disk");
    expect_nothing_kept(s, w, "once the disk was freed");
    EXPECT_TRUE(uploaded_files(home.path()).empty());
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  auto again = test::GatewayProcess::start(options);
  Session s(again.port(), account);
  expect_nothing_kept(s, w, "after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

TEST(StoreOutage, AStoppedServerRefusesEveryKindOfChangeWholeAndSignInSaysWhyWithoutCountingAGuess) {
  qv::test::TempDir dir;
  const fs::path server = dir.path() / "pg";
  std::string why;
  if (!qv::test::PostgresServer::start_in(server, &why)) GTEST_SKIP() << why;
  struct StopServer {
    fs::path folder;
    ~StopServer() { qv::test::PostgresServer::stop_in(folder); }
  } stop_server{server};
  std::string url;
  std::getline(std::ifstream(server / "url"), url);
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  test::use_database_server(home, url);
  const std::string account = test::signed_in_user(home);
  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  World w;
  {
    auto gw = test::GatewayProcess::start(options);
    Session s(gw.port(), account);
    w = make_world(s);
    const std::string login = R"({"username":"alice","password":")" + std::string(kPassword) + "\"}";
    // The session is known to the gateway before the server stops (a sign-in check of an unknown one
    // would ask the database).
    ASSERT_EQ(s.as_account("GET", "/api/auth/me").status, 200);

    qv::test::PostgresServer::halt_in(server);
    const std::vector<Refused> refused = send_refused(s, w);
    std::vector<Refused> signing_in;
    // More than the throttle's free failures: none of them may count.
    for (int i = 0; i < 7; ++i)
      signing_in.push_back({"sign-in", s.as_operator("POST", "/api/auth/login", login)});
    test::HttpReply me = s.as_account("GET", "/api/auth/me");
    test::HttpReply registered = s.as_operator(
        "POST", "/api/auth/register", R"({"username":"bob","password":"another long passphrase 7"})");
    // Nothing an upload stored stays without its record.
    EXPECT_TRUE(uploaded_files(home).empty()) << uploaded_files(home).front();
    ASSERT_TRUE(qv::test::PostgresServer::resume_in(server, &why)) << why;

    // A job the server's loss fails beside another is told only that its transaction was lost: the
    // words for that are the general ones.
    expect_one_form(refused, "the database server does not answer", "the database refused the change");
    for (const auto& r : signing_in) {
      EXPECT_EQ(r.reply.status, 503) << r.reply.body;
      EXPECT_NE(test::refusal_reason(r.reply.body).find("the database server does not answer"),
                std::string::npos)
          << r.reply.body;
    }
    EXPECT_EQ(me.status, 503) << me.body;
    EXPECT_EQ(registered.status, 503) << registered.body;
    EXPECT_NE(test::refusal_reason(registered.body).find("was not saved"), std::string::npos)
        << registered.body;

    // Once the gateway reaches the server again (a read of the signed-in account answers), the first
    // sign-in signs in: no guess was counted, and nothing is left of the outage.
    EXPECT_TRUE(test::eventually([&] { return s.as_account("GET", "/api/auth/me").status == 200; }));
    test::HttpReply back = s.as_operator("POST", "/api/auth/login", login);
    EXPECT_EQ(back.status, 200) << back.body;
    expect_nothing_kept(s, w, "once the server returned");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  auto again = test::GatewayProcess::start(options);
  Session s(again.port(), account);
  expect_nothing_kept(s, w, "after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace
}  // namespace qv::gateway::store_outage
