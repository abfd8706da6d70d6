// Device login, sessions, devices, API keys and the password change through the real binary.

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/identity/login_devices.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"

namespace qv::gateway {
namespace {

using test::AuthGateway;
using test::expect_refusals;
using test::HttpReply;

// Plays several devices and accounts against a running gateway over HTTP, with a gateway of its
// own for each test. A login by approval runs through start, poll, approve or deny, and collection
// of the session by a poll. The other tests follow the life of sessions, devices and API keys, and
// what a password change or a global sign-out does to them. Whether a token still works is mostly
// asked through me_status, where 200 means live and 401 means ended. Accounts are created by
// registration, which already yields a first session.
constexpr const char* kPassword = "correct horse battery";
// The new device keeps this to itself: starting a login sends only the challenge derived from it,
// and each poll must then present the verifier.
constexpr const char* kVerifier = "a-verifier-only-the-new-device-knows-0123456789";

// The two values a start hands out: the id goes into the poll and approval paths, the code is what
// the approving device has to enter.
struct Started {
  std::string request_id;
  std::string code;
};

// The tab in the context is deliberate; the listing test checks what becomes of it. On failure an
// empty pair is returned after an EXPECT, since GoogleTest's ASSERT macros cannot be used in a
// function that returns a value. Callers that depend on the result must check it.
Started start_login(AuthGateway& gw, const std::string& username, bool with_challenge) {
  Json body{{"username", username}, {"context", "Phone\tin the kitchen"}};
  if (with_challenge) body["codeChallenge"] = identity::pkce_challenge(kVerifier);
  HttpReply r = gw.call("POST", "/api/auth/approval/start", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  Json j = Json::parse(r.body);
  return {j["requestId"], j["code"]};
}

// Gives a code of the same six-digit form that is certain to be wrong: "000000" becomes "000001"
// and anything else becomes "000000". A fixed wrong code could by chance be the right one.
std::string other_code(const std::string& code) {
  return code == "000000" ? "000001" : "000000";
}

TEST(AuthDevicesEndToEnd, ASignedInDeviceApprovesANewOneWhichCollectsExactlyOneSession) {
  AuthGateway gw;
  Json alice = gw.register_user("alice", kPassword);
  const std::string session = alice["token"];
  // The name is sent with blanks and in capitals, and the request still reaches alice's list
  // below, so it is matched after trimming and without regard to case.
  Started started = start_login(gw, " ALICE ", true);
  // This also stops the test when the start failed, because the code is then empty.
  ASSERT_EQ(started.code.size(), 6u);
  const std::string poll = "/api/auth/approval/" + started.request_id;
  const std::string poll_with_verifier = poll + "?verifier=" + kVerifier;

  EXPECT_EQ(Json::parse(gw.call("GET", poll_with_verifier).body)["status"], "pending");
  // Without the verifier a real request reads just like one that was never issued, so knowing the
  // id alone does not reveal that a login is waiting. Both answer 200 with a status, not an error.
  EXPECT_EQ(Json::parse(gw.call("GET", poll).body)["status"], "unknown") << "no verifier";
  HttpReply never = gw.call("GET", "/api/auth/approval/never-issued?verifier=x");
  ASSERT_EQ(never.status, 200);
  // The whole object is compared, so an added field that told real and invented ids apart would
  // fail here.
  EXPECT_EQ(Json::parse(never.body), (Json{{"status", "unknown"}}));

  HttpReply listed = gw.call("GET", "/api/auth/approvals", "", session);
  ASSERT_EQ(listed.status, 200);
  Json list = Json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0]["requestId"], started.request_id);
  // The tab is dropped and not replaced by a space, which is why the two words run together.
  EXPECT_EQ(list[0]["context"], "Phonein the kitchen");
  HttpReply detail = gw.call("GET", "/api/auth/approvals/" + started.request_id, "", session);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(Json::parse(detail.body)["status"], "pending");

  // Another account sees nothing of it.
  const std::string bob = gw.register_user("bob", kPassword)["token"];
  EXPECT_EQ(gw.call("GET", "/api/auth/approvals/" + started.request_id, "", bob).status, 404);
  EXPECT_EQ(gw.call("POST", "/api/auth/approvals/" + started.request_id + "/approve",
                    Json{{"code", started.code}}.dump(), bob)
                .status,
            404);

  const std::string approve = "/api/auth/approvals/" + started.request_id + "/approve";
  // A single wrong code is refused but leaves the request open, as the next call succeeds with the
  // right one.
  EXPECT_EQ(gw.call("POST", approve, Json{{"code", other_code(started.code)}}.dump(), session).status, 403);
  // Blanks around the code are ignored. The device name given here becomes the label of the
  // session the new device will collect, which is checked further down.
  EXPECT_EQ(
      gw.call("POST", approve, Json{{"code", " " + started.code + " "}, {"device", "Phone"}}.dump(), session)
          .status,
      204);
  // An approval works once; repeating it with the right code is a conflict.
  EXPECT_EQ(gw.call("POST", approve, Json{{"code", started.code}}.dump(), session).status, 409);

  // Eight polls at once: exactly one collects the session.
  std::vector<std::string> tokens(8);
  // Counts the polls that were told "approved", apart from those that received a token. It is
  // atomic because the eight threads raise it at the same time.
  std::atomic<int> approved{0};
  {
    std::vector<std::thread> pollers;
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The index is captured by value, as the loop goes on changing it. Each thread writes only
      // its own slot and the vector keeps its size, so the slots need no lock.
      pollers.emplace_back([&, i] {
        HttpReply r = gw.call("GET", poll_with_verifier);
        // A failed poll leaves without being counted, so it shows up below as fewer than eight
        // approvals; no assertion is needed inside the thread.
        if (r.status != 200) return;
        Json j = Json::parse(r.body);
        if (j["status"] == "approved") ++approved;
        if (j.contains("token")) tokens[i] = j["token"];
      });
    }
    // The joins must come before the results are read: they are what makes the threads' writes to
    // the slots visible here.
    for (auto& t : pollers) t.join();
  }
  // All eight polls learn of the approval, but the token goes to one of them. The losers get
  // "approved" without a token and no error.
  EXPECT_EQ(approved.load(), 8);
  std::vector<std::string> collected;
  for (const auto& t : tokens) {
    if (!t.empty()) collected.push_back(t);
  }
  // Two tokens would mean two sessions from one approval, and none would mean a lost login. The
  // ASSERT also protects the indexing that follows.
  ASSERT_EQ(collected.size(), 1u);
  HttpReply me = gw.call("GET", "/api/auth/me", "", collected[0]);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json::parse(me.body)["userId"], alice["userId"]);
  HttpReply sessions = gw.call("GET", "/api/auth/sessions", "", collected[0]);
  ASSERT_EQ(sessions.status, 200);
  std::set<std::string> labels;
  // Alice's registration session is in this list as well, so only the entry marked current, the
  // one that made the call, is considered.
  for (const auto& s : Json::parse(sessions.body)) {
    if (s["current"].get<bool>()) labels.insert(s["deviceLabel"].get<std::string>());
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Phone"}));

  // Denying it afterwards ends the collected session.
  EXPECT_EQ(gw.call("POST", "/api/auth/approvals/" + started.request_id + "/deny", "", session).status, 204);
  // A denial reaches beyond the request itself: the session already handed out stops working, and
  // the request turns from approved to denied.
  EXPECT_EQ(gw.me_status(collected[0]), 401);
  EXPECT_EQ(Json::parse(gw.call("GET", poll_with_verifier).body)["status"], "denied");
}

TEST(AuthDevicesEndToEnd, FiveWrongCodesBurnTheRequest) {
  AuthGateway gw;
  const std::string session = gw.register_user("alice", kPassword)["token"];
  // No challenge is sent this time, so the poll at the end needs no verifier.
  Started started = start_login(gw, "alice", false);
  const std::string approve = "/api/auth/approvals/" + started.request_id + "/approve";
  const std::string wrong = Json{{"code", other_code(started.code)}}.dump();
  // Wrong codes one to four are plain refusals; the fifth, sent after the loop, is the one that
  // closes the request and answers 429.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(gw.call("POST", approve, wrong, session).status, 403) << i;
  HttpReply burned = gw.call("POST", approve, wrong, session);
  EXPECT_EQ(burned.status, 429);
  EXPECT_NE(test::reason_of(burned).find("Too many wrong codes"), std::string::npos) << burned.body;
  // The right code comes too late: 409 says the request is no longer pending, so the code cannot
  // be found by going on trying.
  EXPECT_EQ(gw.call("POST", approve, Json{{"code", started.code}}.dump(), session).status, 409);
  HttpReply polled = gw.call("GET", "/api/auth/approval/" + started.request_id);
  ASSERT_EQ(polled.status, 200);
  // The waiting device sees the same "denied" as after a refusal by hand, with nothing about wrong
  // codes.
  EXPECT_EQ(Json::parse(polled.body), (Json{{"status", "denied"}}));
}

TEST(AuthDevicesEndToEnd, ApprovalRefusalsSayWhyAndHideOtherAccountsRequests) {
  AuthGateway gw;
  const std::string alice = gw.register_user("alice", kPassword)["token"];
  const std::string bob = gw.register_user("bob", kPassword)["token"];
  Started started = start_login(gw, "alice", false);
  const std::string mine = "/api/auth/approvals/" + started.request_id;
  // Bob and the operator present this correct code too, so their 404 comes from the request not
  // being theirs and not from a bad code.
  const std::string right = Json{{"code", started.code}}.dump();
  const std::string operator_token = gw.static_token();
  // The rows build on one another and must stay in this order. The single wrong code is well below
  // the five that would close the request, the approval needs it still open, and the last row gets
  // its 409 only because the row before it approved.
  expect_refusals(
      gw,
      {
          // A request names the existing account that is to approve it.
          {"POST", "/api/auth/approval/start", R"({"context":"a laptop"})", "", 422, "username is required"},
          {"POST", "/api/auth/approval/start", R"({"username":"  "})", "", 422, "username is required"},
          {"POST", "/api/auth/approval/start", R"({"username":"nobody-here"})", "", 404,
           "No account has this user name"},
          {"GET", "/api/auth/approvals/never-issued", "", alice, 404, "No login request with this id"},
          {"POST", "/api/auth/approvals/never-issued/approve", right, alice, 404,
           "No login request with this id"},
          {"POST", "/api/auth/approvals/never-issued/deny", "", alice, 404, "No login request with this id"},
          // Another account's request reads as no request at all.
          {"GET", mine, "", bob, 404, "No login request with this id"},
          {"POST", mine + "/approve", right, bob, 404, "No login request with this id"},
          // Nor may the operator approve it for alice.
          {"GET", mine, "", operator_token, 404, "No login request with this id"},
          {"POST", mine + "/approve", right, operator_token, 404, "No login request with this id"},
          {"POST", mine + "/approve", "{}", alice, 422, "code"},
          {"POST", mine + "/approve", Json{{"code", other_code(started.code)}}.dump(), alice, 403,
           "Wrong code"},
          {"POST", mine + "/approve", right, alice, 204, ""},
          {"POST", mine + "/approve", right, alice, 409, "no longer waiting for approval"},
      });
}

TEST(AuthDevicesEndToEnd, SessionDeviceAndKeyRefusalsSayWhy) {
  AuthGateway gw;
  const std::string session = gw.register_user("alice", kPassword)["token"];
  HttpReply made = gw.call("POST", "/api/auth/api-keys", "", session);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key = Json::parse(made.body)["token"];
  // The current password in this body is right, so the 403 for the key can only come from the kind
  // of credential used.
  const std::string change = Json{{"currentPassword", kPassword}, {"newPassword", "taken over now"}}.dump();
  expect_refusals(
      gw,
      {
          {"DELETE", "/api/auth/sessions/no-such-session", "", session, 404, "No session with this id"},
          {"DELETE", "/api/auth/devices/no-such-device", "", session, 404, "No device with this id"},
          {"DELETE", "/api/auth/api-keys/no-such-key", "", session, 404, "No API key with this id"},
          {"POST", "/api/auth/devices", R"({"platform":"ios"})", session, 422, "label"},
          {"POST", "/api/auth/api-keys", R"({"name":"child"})", key, 403,
           "An API key cannot create another API key"},
          {"POST", "/api/auth/change-password", change, key, 403, "An API key cannot change the password"},
      });
}

TEST(AuthDevicesEndToEnd, SessionsDevicesAndApiKeysAreListedAndRevoked) {
  AuthGateway gw;
  // Three sessions of one account: this one is revoked by id, the second makes the calls, and the
  // third stays untouched until the global sign-out.
  const std::string first = gw.register_user("alice", kPassword)["token"];
  const std::string second = gw.login("alice", kPassword);
  const std::string third = gw.login("alice", kPassword);
  const std::string bob = gw.register_user("bob", kPassword)["token"];

  HttpReply listed = gw.call("GET", "/api/auth/sessions", "", second);
  ASSERT_EQ(listed.status, 200);
  Json sessions = Json::parse(listed.body);
  // Bob is registered as well, so three shows that the list is limited to the caller's account.
  ASSERT_EQ(sessions.size(), 3u) << listed.body;
  int current = 0;
  for (const auto& s : sessions) current += s["current"].get<bool>() ? 1 : 0;
  EXPECT_EQ(current, 1);
  // The id of the registration's session, as that session sees itself.
  std::string first_id;
  // A token does not show its session's id, so the session asks for the list itself and takes the
  // entry marked as current.
  for (const auto& s : Json::parse(gw.call("GET", "/api/auth/sessions", "", first).body)) {
    if (s["current"].get<bool>()) first_id = s["id"];
  }
  ASSERT_FALSE(first_id.empty());
  // Bob tries before alice does, while the session still exists; afterwards a 404 would prove
  // nothing about ownership.
  EXPECT_EQ(gw.call("DELETE", "/api/auth/sessions/" + first_id, "", bob).status, 404) << "not bob's";
  EXPECT_EQ(gw.call("DELETE", "/api/auth/sessions/" + first_id, "", second).status, 204);
  EXPECT_EQ(gw.me_status(first), 401);

  // Devices.
  HttpReply device = gw.call("POST", "/api/auth/devices", R"({"label":"  Laptop ","platform":null})", second);
  ASSERT_EQ(device.status, 200) << device.body;
  const std::string device_id = Json::parse(device.body)["deviceId"];
  HttpReply devices = gw.call("GET", "/api/auth/devices", "", second);
  ASSERT_EQ(devices.status, 200);
  Json device_list = Json::parse(devices.body);
  ASSERT_EQ(device_list.size(), 1u);
  // The label was sent with blanks around it and is stored trimmed; a null platform becomes
  // "unknown". A label, unlike the platform, cannot be left out, as the 422 below shows.
  EXPECT_EQ(device_list[0]["label"], "Laptop");
  EXPECT_EQ(device_list[0]["platform"], "unknown");
  EXPECT_EQ(gw.call("POST", "/api/auth/devices", R"({"platform":"ios"})", second).status, 422);
  EXPECT_EQ(gw.call("DELETE", "/api/auth/devices/" + device_id, "", bob).status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/auth/devices/" + device_id, "", second).status, 204);
  // Removing the same device again is a 404, so the call does not pretend to have deleted
  // something twice.
  EXPECT_EQ(gw.call("DELETE", "/api/auth/devices/" + device_id, "", second).status, 404);

  // API keys: minted by a session without a body; the key itself may use the API but not mint
  // keys or change the password.
  HttpReply made = gw.call("POST", "/api/auth/api-keys", "", second);
  ASSERT_EQ(made.status, 200) << made.body;
  Json key = Json::parse(made.body);
  EXPECT_EQ(key["name"], "API key");
  const std::string key_token = key["token"];
  EXPECT_EQ(gw.me_status(key_token), 200);
  EXPECT_EQ(gw.call("POST", "/api/auth/api-keys", R"({"name":"child"})", key_token).status, 403);
  EXPECT_EQ(gw.call("POST", "/api/auth/change-password",
                    Json{{"currentPassword", kPassword}, {"newPassword", "taken over now"}}.dump(), key_token)
                .status,
            403);
  // This login has two uses: it proves that the key's attempt left the password alone, and it adds
  // one more session to be counted at the end.
  const std::string fourth = gw.login("alice", kPassword);
  EXPECT_NE(fourth, "") << "the password is unchanged";
  // No body at all is accepted when minting, but a body of another content type is refused and not
  // ignored.
  EXPECT_EQ(gw.call("POST", "/api/auth/api-keys", "name=x", second, {{"Content-Type", "text/plain"}}).status,
            415);
  HttpReply keys = gw.call("GET", "/api/auth/api-keys", "", second);
  ASSERT_EQ(keys.status, 200);
  // One key in the list means that neither the refused child key nor the text/plain attempt left
  // anything behind.
  ASSERT_EQ(Json::parse(keys.body).size(), 1u) << keys.body;
  EXPECT_EQ(gw.call("DELETE", "/api/auth/api-keys/" + key["id"].get<std::string>(), "", bob).status, 404);
  // The key's id is not accepted on the sessions path, though the key belongs to the caller: the
  // two kinds are revoked through their own routes only.
  EXPECT_EQ(gw.call("DELETE", "/api/auth/sessions/" + key["id"].get<std::string>(), "", second).status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/auth/api-keys/" + key["id"].get<std::string>(), "", second).status, 204);
  EXPECT_EQ(gw.me_status(key_token), 401);

  // Signing out everywhere ends the other sessions and the keys, and keeps the caller.
  const std::string other_key =
      Json::parse(gw.call("POST", "/api/auth/api-keys", "{}", second).body)["token"];
  HttpReply everywhere = gw.call("DELETE", "/api/auth/sessions", "", second);
  ASSERT_EQ(everywhere.status, 200) << everywhere.body;
  // The three are the third session, the fourth and the new key. The first session and the first
  // key were revoked earlier and do not count, and the caller's own session is left out.
  EXPECT_EQ(Json::parse(everywhere.body), (Json{{"revokedSessions", 3}}));
  EXPECT_EQ(gw.me_status(second), 200);
  EXPECT_EQ(gw.me_status(third), 401);
  EXPECT_EQ(gw.me_status(fourth), 401);
  EXPECT_EQ(gw.me_status(other_key), 401);
  EXPECT_EQ(gw.me_status(bob), 200);
}

TEST(AuthDevicesEndToEnd, GuessingThePasswordThroughASessionIsThrottled) {
  AuthGateway gw;
  const std::string session = gw.register_user("alice", kPassword)["token"];
  const std::string spare = gw.login("alice", kPassword);
  std::map<int, int> answers;
  // Every guess is different and wrong, so a 400 means the password was really checked and a 429
  // that the attempt was turned away before that.
  for (int i = 0; i < 240; ++i) {
    const std::string body = Json{
        {"currentPassword", "guess number " + std::to_string(i)},
        {"newPassword",
         "whatever it is"}}.dump();
    ++answers[gw.call("POST", "/api/auth/change-password", body, session).status];
  }
  // Five free refusals, then blocks of 1, 2, 4 ... seconds: only a handful of guesses are checked.
  EXPECT_GE(answers[400], 6);
  // The upper limit holds however fast the loop runs, because the blocks double: six of them
  // already last 1+2+4+8+16+32 = 63 seconds.
  EXPECT_LE(answers[400], 12);
  // The sum shows that nothing but 400 and 429 came back. A guess that succeeded or a server error
  // would make it fall short of 240.
  EXPECT_EQ(answers[400] + answers[429], 240) << answers.size();
  // While blocked even the right password waits; login is counted apart and still works.
  const std::string right = Json{{"currentPassword", kPassword}, {"newPassword", "a brand new one"}}.dump();
  // This has to follow the loop directly, while the last block is still running; once it ended,
  // the right password would be accepted and changed.
  EXPECT_EQ(gw.call("POST", "/api/auth/change-password", right, session).status, 429);
  EXPECT_NE(gw.login("alice", kPassword), "");
  // The throttle holds back only the password change: a session opened earlier is neither ended
  // nor blocked.
  EXPECT_EQ(gw.me_status(spare), 200);
}

TEST(AuthDevicesEndToEnd, ChangingThePasswordSignsTheOtherSessionsOut) {
  AuthGateway gw;
  const std::string session = gw.register_user("alice", kPassword)["token"];
  const std::string other = gw.login("alice", kPassword);
  const std::string key = Json::parse(gw.call("POST", "/api/auth/api-keys", "{}", session).body)["token"];
  // Built at the start but sent only after the refusals, which all need the old password to be
  // still in force.
  const std::string body = Json{{"currentPassword", kPassword}, {"newPassword", "a brand new one"}}.dump();
  EXPECT_EQ(gw.call("POST", "/api/auth/change-password", R"({"currentPassword":"x"})", session).status, 422);
  // A refusal says which password to fix.
  HttpReply wrong =
      gw.call("POST", "/api/auth/change-password",
              Json{{"currentPassword", "not it"}, {"newPassword", "a brand new one"}}.dump(), session);
  EXPECT_EQ(wrong.status, 400);
  // The refusal is plain text, not JSON, and is compared in full, so that the next refusal can be
  // told apart from it.
  EXPECT_EQ(wrong.body, "the current password is not right");
  HttpReply weak = gw.call("POST", "/api/auth/change-password",
                           Json{{"currentPassword", kPassword}, {"newPassword", ""}}.dump(), session);
  EXPECT_EQ(weak.status, 400);
  EXPECT_NE(weak.body, "") << "a refused new password is not said";
  // The current password was right this time, so blaming it would send the user to the wrong
  // field.
  EXPECT_NE(weak.body, "the current password is not right");
  HttpReply changed = gw.call("POST", "/api/auth/change-password", body, session);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Only the other login is counted. The caller's session stays, and so does the API key, unlike
  // with the global sign-out, which ends keys too.
  EXPECT_EQ(Json::parse(changed.body), (Json{{"revokedSessions", 1}}));
  EXPECT_EQ(gw.me_status(session), 200);
  EXPECT_EQ(gw.me_status(other), 401);
  EXPECT_EQ(gw.me_status(key), 200);
  // Both directions are needed: the old password must stop working and the new one must start, or
  // the change was only half made.
  EXPECT_EQ(gw.login("alice", kPassword), "");
  EXPECT_NE(gw.login("alice", "a brand new one"), "");
}

}  // namespace
}  // namespace qv::gateway
