// Entity connections through the real binary with a real keychain (gnome-keyring in a private D-Bus
// session): create, list, change and delete with secrets that live only in the keychain and leave
// with their connection or entity, the event log newest first, every route closed to another
// workspace, and actions that send an e-mail to a loopback SendGrid or wait for the user's approval.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/entity/entity_adapters.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace connections_e2e_test {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Runs the gateway under a launcher that gives it a private keychain, and checks each step from
// several sides: the API's answer, the keychain entry, the event log, and the mail that reached
// the fake SendGrid. The fixture seeds the home, starts the process and then connects the client;
// requests go through call(), or through ok() where 200 is expected. The last test starts the
// gateway without the launcher and with no keychain to reach, to show that a refused secret leaves
// the stored state as it was.
constexpr const char* kToken = "e2e-connections-token-5c2e";

// Reads to the end of the stream without asking for a size, so it also works for /proc files. A
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Without an owner, as for e-auto, the entity is reached from the default workspace; acme is still
// refused it.
Entity seeded(std::string id, std::optional<std::string> owner, std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  return e;
}

// e-auto (no runtime settings: actions run), e-manual (automation "manual"), e-doomed (deleted
// later through the API), e-acme (workspace acme), e-gone (status deleted).
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity manual = seeded("e-manual", "default");
    // Manual automation is the one thing that makes this entity's e-mail wait while e-auto's goes
    // out.
    manual.entity_runtime = EntityRuntimeConfig{AutomationMode::Manual, {}, {}, {}};
    // The status is spelled "Deleted" with a capital, and the probes expect this entity to be
    // missing, so its case must not matter.
    v = {seeded("e-auto", std::nullopt), manual, seeded("e-doomed", "default"), seeded("e-acme", "acme"),
         seeded("e-gone", "default", "Deleted")};
  });
  test::write_world_snapshot(home, *world);
}

class ConnectionsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the null gw_ and client_ are never
    // used.
    if (!test::keyring_tools_available()) {
      GTEST_SKIP() << "no D-Bus session tools or gnome-keyring (scripts/install-deps.sh installs them)";
    }
    seed_world(home_.path());
    // The started program is the launcher, so gw_->pid() is the launcher's process and not the
    // gateway's. The SendGrid address is replaced by the loopback fake, so no mail leaves the
    // machine.
    gw_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                               {"GATEWAY_AUTH_TOKEN", kToken},
                               {entity_adapters::kSendgridBaseUrlVariable, sendgrid_.base_url()}},
                       .home = home_.path(),
                       .program = test::write_keyring_launcher(dir_.path())}));
    client_ = std::make_unique<test::GatewayClient>(gw_->port());
  }

  // As the operator, or as `workspace` (actor alice).
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // For acme the result is the token followed by ".acme.alice".
    const std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  Json ok(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body means that no body is sent. An empty object is a different request: it goes out
    // as "{}".
    HttpReply r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body << "\n" << gw_->output();
    EXPECT_EQ(r.body.find("SG.secret"), std::string::npos) << r.body;  // no secret is ever answered
    // Another status has been reported above by then; the null value lets the test go on to its
    // own checks.
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  std::optional<std::string> keyring_entry(const std::string& key) {
    return test::keyring_entry(home_.path(), key);
  }

  // SIGTERM to the gateway under dbus-run-session; true once the launcher ended with its clean exit.
  bool stop_gateway_itself() {
    // Linux lists the direct children of a thread here as process ids separated by blanks, which
    // is why they are read with >> below.
    const fs::path children =
        fs::path("/proc") / std::to_string(gw_->pid()) / "task" / std::to_string(gw_->pid()) / "children";
    std::istringstream pids(read_file(children));
    pid_t child = 0;
    while (pids >> child) {
      std::error_code ec;
      // The launcher may have other children, such as the keyring daemon, so the gateway is found
      // by the program it runs. With the error code, a process that has already gone gives an
      // empty path instead of an exception.
      if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec) ==
          fs::path(test::world_binary())) {
        ::kill(child, SIGTERM);
        // Waits for the launcher, which ends after its child; 0 therefore stands for a clean end
        // of both.
        return gw_->wait_exit() == 0;
      }
    }
    // No child runs the gateway binary, so nothing was signalled.
    return false;
  }

  // Acts as the default workspace, so a connection of e-acme has to be made with call() instead.
  Json create(const std::string& entity, const Json& body) {
    return ok("POST", "/api/entities/" + entity + "/connections", body);
  }

  // Accepts any mail with 202 and keeps the request for the tests. It is declared before gw_, so
  // it is there when SetUp needs its address and outlives the gateway.
  qv::test::FakeHttpServer sendgrid_{[](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{202, "application/json", ""};
  }};
  // The launcher is written here and not into home_, which keeps it out of the gateway's own
  // files.
  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<test::GatewayClient> client_;
};

TEST_F(ConnectionsEndToEnd, SecretsLiveInTheKeychainOnlyAndLeaveWithTheirConnection) {
  // The steps below build on each other: the connection made here is changed, used to send a mail
  // and then deleted. The blanks around kind, provider and secret are there to be trimmed.
  Json c = create("e-auto", {{"kind", "  email_account "},
                             {"provider", " sendgrid"},
                             {"status", "connected"},
                             {"config", {{"from", "ops@acme.test"}, {"to", "ceo@acme.test"}}},
                             {"secretValue", "  SG.secret-1 \n"}});
  const std::string id = c.value("id", "");
  ASSERT_FALSE(id.empty()) << c.dump();
  EXPECT_EQ(c["kind"], "email_account");
  EXPECT_EQ(c["provider"], "sendgrid");
  // No label was given, so one is made from provider and kind.
  EXPECT_EQ(c["label"], "sendgrid (email_account)");
  EXPECT_EQ(c["capabilityState"], Json::object());
  EXPECT_EQ(c["secretRef"], "keyring://quorvessan-world/entity.connection." + id);
  EXPECT_FALSE(c.contains("secretValue"));
  EXPECT_EQ(c["createdAt"], c["updatedAt"]);
  EXPECT_EQ(keyring_entry("entity.connection." + id), "SG.secret-1");

  Json plain = create("e-auto", {{"kind", "website"}, {"provider", "web"}, {"label", ""}});
  EXPECT_EQ(plain["status"], "disconnected");
  // An empty label that was given is kept; only a missing one is replaced by the made-up form.
  EXPECT_EQ(plain["label"], "");
  EXPECT_FALSE(plain.contains("secretRef"));
  // A blank kind has the right shape and fails the check of its content, so 400. The next request
  // lacks the field altogether, so 422.
  EXPECT_EQ(call("POST", "/api/entities/e-auto/connections", R"({"kind":" ","provider":"p"})").status, 400);
  EXPECT_EQ(call("POST", "/api/entities/e-auto/connections", R"({"provider":"p"})").status, 422);

  Json listed = ok("GET", "/api/entities/e-auto/connections");
  // Two, in the order they were made: the two refused posts stored nothing.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[1]["id"], plain["id"]);

  // A change with a new secret replaces the keychain entry; one without touches no secret.
  Json changed =
      ok("PATCH", "/api/entities/e-auto/connections/" + id,
         {{"label", "Mail"}, {"secretValue", "SG.secret-2"}, {"scopes", Json::array({"mail.send"})}});
  EXPECT_EQ(changed["label"], "Mail");
  EXPECT_EQ(changed["scopes"], Json::array({"mail.send"}));
  // The reference is built from the connection's id, so a new secret changes the entry behind it
  // and not the reference.
  EXPECT_EQ(changed["secretRef"], c["secretRef"]);
  EXPECT_EQ(keyring_entry("entity.connection." + id), "SG.secret-2");
  // This empty change must leave no event; the single secret_rotated in the log further down
  // proves it.
  ok("PATCH", "/api/entities/e-auto/connections/" + id, Json::object());

  // The e-mail goes out with the stored key, as SendGrid wants it, and is logged as succeeded.
  Json sent = ok("POST", "/api/entities/e-auto/actions/perform",
                 {{"action", "send_email"},
                  {"channel", "sendgrid"},
                  {"payload", {{"subject", "Weekly report"}, {"body", "All green."}}}});
  // Compares the whole object, so an extra field in the answer would fail too.
  EXPECT_EQ(sent, Json({{"ok", true},
                        {"status", "executed"},
                        {"message", "Action executed"},
                        {"connectionId", id},
                        {"requiresApproval", false}}));
  auto mails = sendgrid_.requests();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].target, "/v3/mail/send");
  // The second secret, so the key in use is the one stored by the change and not the one from
  // creation.
  EXPECT_EQ(mails[0].headers["authorization"], "Bearer SG.secret-2");
  // The addresses come from the connection's config, the subject and text from the action's
  // payload. The comparison is on the exact text, so the order of the fields counts.
  EXPECT_EQ(mails[0].body,
            R"({"personalizations":[{"to":[{"email":"ceo@acme.test"}]}],"from":{"email":"ops@acme.test"},)"
            R"("subject":"Weekly report","content":[{"type":"text/plain","value":"All green."}]})");

  // Deleting the connection removes its secret; its events stay, newest first.
  EXPECT_EQ(call("DELETE", "/api/entities/e-auto/connections/" + id).status, 204);
  // The second delete finds nothing, so deleting is not repeatable with the same answer.
  EXPECT_EQ(call("DELETE", "/api/entities/e-auto/connections/" + id).status, 404);
  EXPECT_EQ(keyring_entry("entity.connection." + id), std::nullopt);
  Json left = ok("GET", "/api/entities/e-auto/connections");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], plain["id"]);
  Json events = ok("GET", "/api/entities/e-auto/connection-events");
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    // The log belongs to the entity, so the events of the other connection have to be left out.
    if (e["connectionId"] == id) kinds.push_back(e["kind"]);
  }
  // Read from the end it is the connection's life: created, one rotation, the mail attempted and
  // sent, then deleted. Two changes were made, but just the one with a secret is logged.
  EXPECT_EQ(kinds, (std::vector<std::string>{"connection_disconnected", "action_succeeded",
                                             "action_attempted", "secret_rotated", "connection_created"}));
  EXPECT_EQ(events[0]["detail"], "source=delete_endpoint");

  // Deleting an entity removes its connections' secrets too.
  Json doomed =
      create("e-doomed", {{"kind", "api_service"}, {"provider", "stripe"}, {"secretValue", "SG.secret-3"}});
  // Taken now, because the connection can no longer be looked up once its entity is deleted.
  const std::string doomed_key = "entity.connection." + doomed.value("id", "");
  // The secret must be seen here first, or its absence after the delete would prove nothing.
  EXPECT_EQ(keyring_entry(doomed_key), "SG.secret-3");
  EXPECT_EQ(call("DELETE", "/api/entities/e-doomed").status, 204);
  EXPECT_EQ(keyring_entry(doomed_key), std::nullopt);

  // No secret reaches the world's files, written whole at a clean shutdown. The gateway is the
  // launcher's child: stopped itself, so that it saves the world before the session goes.
  ASSERT_TRUE(stop_gateway_itself()) << gw_->output();
  bool saved = false;  // the connections were saved, in their table
  // Looks for the connection that was not deleted. Without this check the search below could pass
  // merely because the world was never written. The "?" keeps a missing id from matching.
  for (const auto& c : test::saved_world(home_.path()).entity_connections)
    saved = saved || c.id == plain.value("id", "?");
  EXPECT_TRUE(saved);
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / ".quorvessan-world")) {
    if (!entry.is_regular_file()) continue;
    // The common beginning "SG.secret" covers the three secrets used in this test.
    EXPECT_EQ(read_file(entry.path()).find("SG.secret"), std::string::npos) << entry.path();
  }
}

TEST_F(ConnectionsEndToEnd, AManualEntitysEmailWaitsForApproval) {
  Json c = create("e-manual", {{"kind", "email_account"},
                               {"provider", "sendgrid"},
                               {"status", "connected"},
                               {"config", {{"from", "a@acme.test"}, {"to", "b@acme.test"}}},
                               {"secretValue", "SG.secret-4"}});
  Json waits = ok("POST", "/api/entities/e-manual/actions/perform",
                  {{"action", "send_email"}, {"channel", "sendgrid"}, {"payload", {{"subject", "Hi"}}}});
  // Waiting is not an error of the request: ok() has already required 200, while the answer's own
  // "ok" field is false.
  EXPECT_EQ(waits["status"], "approval_required");
  EXPECT_EQ(waits["requiresApproval"], true);
  EXPECT_EQ(waits["ok"], false);
  // Nothing may be sent before the approval is given.
  EXPECT_TRUE(sendgrid_.requests().empty());
  HttpReply approvals = call("GET", "/api/approvals");
  ASSERT_EQ(approvals.status, 200) << approvals.body;
  Json listed = Json::parse(approvals.body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["action"], "send_email");
  EXPECT_EQ(listed[0]["entityId"], "e-manual");
  EXPECT_EQ(listed[0]["connectionId"], c["id"]);
  EXPECT_EQ(listed[0]["status"], "pending");
  // The payload is kept as compact JSON text, so the user approving it sees what would be sent.
  EXPECT_EQ(listed[0]["detail"], R"({"subject":"Hi"})");
}

TEST_F(ConnectionsEndToEnd, AnotherWorkspacesConnectionsAreMissingOnEveryRoute) {
  Json mine = create("e-auto", {{"kind", "domain"}, {"provider", "web"}});
  const std::string cid = mine.value("id", "");
  // Made as acme, the owner of the entity; the operator's workspace would get 404, as the first
  // probe shows.
  HttpReply made =
      call("POST", "/api/entities/e-acme/connections", R"({"kind":"domain","provider":"web"})", "acme");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string acme_cid = Json::parse(made.body)["id"];

  // connection is the id put in the path. For e-gone and e-nobody it is a real connection of
  // e-auto, because those entities have none of their own.
  struct Probe {
    std::string entity;
    std::string connection;
    std::string workspace;
  };
  const std::vector<Probe> probes = {
      {"e-acme", acme_cid, "default"},  // the operator's workspace does not own acme's entity
      {"e-auto", cid, "acme"},          // nor acme the default's
      {"e-gone", cid, "default"},       // a deleted entity is missing for everyone
      {"e-nobody", cid, "default"},
  };
  for (const auto& p : probes) {
    const std::string base = "/api/entities/" + p.entity;
    const std::string label = p.entity + " as " + p.workspace;
    EXPECT_EQ(call("GET", base + "/connections", "", p.workspace).status, 404) << label;
    // The body is complete, so the 404 cannot be confused with a complaint about its fields.
    EXPECT_EQ(call("POST", base + "/connections", R"({"kind":"k","provider":"p"})", p.workspace).status, 404)
        << label;
    EXPECT_EQ(call("PATCH", base + "/connections/" + p.connection, R"({"label":"x"})", p.workspace).status,
              404)
        << label;
    EXPECT_EQ(call("DELETE", base + "/connections/" + p.connection, "", p.workspace).status, 404) << label;
    EXPECT_EQ(call("GET", base + "/connection-events", "", p.workspace).status, 404) << label;
  }
  // A connection id of another entity is missing under this one.
  EXPECT_EQ(call("PATCH", "/api/entities/e-manual/connections/" + cid, R"({"label":"x"})").status, 404);
  // e-manual exists and belongs to the caller, so the refusal can only come from the connection
  // being another entity's.
  EXPECT_EQ(call("DELETE", "/api/entities/e-manual/connections/" + cid).status, 404);
  // Both are untouched.
  EXPECT_EQ(ok("GET", "/api/entities/e-auto/connections")[0]["label"], "web (domain)");
  HttpReply acme_list = call("GET", "/api/entities/e-acme/connections", "", "acme");
  // Still exactly one: the operator's delete did not remove it, and the operator's post did not
  // add a second.
  EXPECT_EQ(Json::parse(acme_list.body).size(), 1u);
}

TEST_F(ConnectionsEndToEnd, ChangesReplaceWholeValuesAndTheLogKeepsTheLast200) {
  // Unusual but accepted input: a null config becomes an empty object, and a scope named twice is
  // kept twice.
  Json c = create("e-auto", {{"kind", "social_account"},
                             {"provider", "twitter"},
                             {"capabilityState", {{"a", 1}, {"b", 2}}},
                             {"config", nullptr},
                             {"scopes", {"read", "read"}},
                             {"createdBy", "someone"}});
  const std::string at = "/api/entities/e-auto/connections/" + c.value("id", "");
  EXPECT_EQ(c["config"], Json::object());
  EXPECT_EQ(c["scopes"], Json::array({"read", "read"}));
  Json changed =
      ok("PATCH", at, {{"capabilityState", {{"c", 3}}}, {"scopes", Json::array()}, {"secretRef", nullptr}});
  // Replaced and not merged: a and b are gone once c is sent. An empty scopes array likewise
  // clears the list.
  EXPECT_EQ(changed["capabilityState"], Json({{"c", 3}}));
  EXPECT_EQ(changed["scopes"], Json::array());
  // A field the change does not mention keeps its value.
  EXPECT_EQ(changed["createdBy"], "someone");
  EXPECT_EQ(ok("GET", "/api/entities/e-auto/connection-events").size(), 1u);  // no secret, no event

  // A reference alone is kept trimmed; a blank one removes it. Both count as a rotation.
  EXPECT_EQ(ok("PATCH", at, {{"secretRef", " vault://mine "}})["secretRef"], "vault://mine");
  // The field leaves the answer altogether, rather than being shown as empty or null.
  EXPECT_FALSE(ok("PATCH", at, {{"secretRef", "   "}}).contains("secretRef"));
  Json events = ok("GET", "/api/entities/e-auto/connection-events");
  // The creation and the two reference changes. The earlier change with a null secretRef is not
  // among them, so null counts as not given.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "secret_rotated");
  EXPECT_EQ(events[0]["detail"], "credentials updated");
  EXPECT_EQ(events[2]["kind"], "connection_created");

  // Sending the same reference again still counts as a rotation, so each round adds an event. With
  // the 3 already there, 203 are recorded in total.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(call("PATCH", at, R"({"secretRef":"r"})").status, 200) << i;
  events = ok("GET", "/api/entities/e-auto/connection-events");
  ASSERT_EQ(events.size(), 200u);
  // The three oldest were dropped, the creation among them, so nothing but rotations is left.
  for (const auto& e : events) EXPECT_EQ(e["kind"], "secret_rotated");
  // The log is kept for each entity: the 200 events of e-auto do not show up under e-manual.
  EXPECT_EQ(ok("GET", "/api/entities/e-manual/connection-events"), Json::array());
}

// With the keyring chosen and none answering, a secret cannot be kept: nothing that carries one is
// stored, and the answer says why and what to do.
TEST(ConnectionsWithoutKeychain, ARefusedSecretChangesNothingAndSaysWhy) {
  qv::test::TempDir home;
  qv::test::TempDir dir;
  seed_world(home.path());
  // Names the keyring backend outright; together with the bus address below, which leads nowhere,
  // there is a chosen store that cannot answer. This test uses neither the fixture nor the
  // launcher, so it runs without the keyring tools too.
  const std::string config = dir.write("quorvessan_world.toml", "[credentials]\nbackend = \"keyring\"\n");
  auto gw = GatewayProcess::start(
      GatewayOptions{.args = {"--config", config},
                     .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                             {"GATEWAY_AUTH_TOKEN", kToken},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                     .home = home.path()});
  test::GatewayClient client(gw.port());
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  };
  auto refused = [](const HttpReply& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    // Parsed without exceptions: a body that is not JSON gives a value that is no object, the
    // reason becomes empty, and the checks below fail with the body printed.
    const Json answer = Json::parse(r.body, nullptr, false);
    const std::string reason = answer.is_object() ? answer.value("error", "") : "";
    EXPECT_TRUE(reason.starts_with("The connection's secret was not saved: ")) << r.body;
    EXPECT_NE(reason.find("no usable Secret Service keyring"), std::string::npos) << r.body;
    // The answer has to name the setting that lets the user go on without a keyring.
    EXPECT_NE(reason.find("`backend = \"file\"`"), std::string::npos) << r.body;
  };
  refused(
      call("POST", "/api/entities/e-auto/connections", R"({"kind":"k","provider":"p","secretValue":"s"})"));
  // Not even the connection without its secret may be stored.
  EXPECT_EQ(call("GET", "/api/entities/e-auto/connections").body, "[]");
  // A connection that carries no secret is still made, so the missing keychain blocks secrets and
  // not connections.
  HttpReply made =
      call("POST", "/api/entities/e-auto/connections", R"({"kind":"k","provider":"p","label":"before"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const Json c = Json::parse(made.body);
  const std::string at = "/api/entities/e-auto/connections/" + c["id"].get<std::string>();
  // Label and status could be saved by themselves, but the change is refused as a whole because of
  // the secret it carries.
  refused(call("PATCH", at, R"({"label":"after","status":"connected","secretValue":"s"})"));
  Json listed = Json::parse(call("GET", "/api/entities/e-auto/connections").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], c);  // label, status and updatedAt as they were
  Json events = Json::parse(call("GET", "/api/entities/e-auto/connection-events").body);
  // Just the creation: neither the refused post nor the refused change has left an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "connection_created");
}

}  // namespace connections_e2e_test
}  // namespace qv::gateway
