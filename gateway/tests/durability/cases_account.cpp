// Crash rows for accounts: sign-up and sign-in, sessions, devices, keys, sign-in approvals, passkeys
// and the profile.

#include <gtest/gtest.h>

#include "gateway/tests/durability/crash_run.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"

namespace qv::gateway::crash {
namespace account_rows {

// The status GET /api/auth/me answers for a bearer: 200 while it signs in, 401 once it no longer does.
int me_status(CrashRun& r, const std::string& bearer) {
  // Callers pass either a token itself or a name such as "$user_token" that the run fills in. The
  // reply's body is ignored, so one helper serves the rows that expect a session to last (200) and
  // those that expect it to stay ended (401).
  return r.call("GET", "/api/auth/me", "", bearer).status;
}

// Tries a password for "crashuser" without any bearer. It is a real sign-in and not a lookup: a
// 200 opens one more session, so a call placed before a check on the session list would change
// what that check sees. Building the body as Json keeps a password with quotes or backslashes
// valid.
int login_status(CrashRun& r, const std::string& password) {
  return r
      .call("POST", "/api/auth/login", Json{{"username", "crashuser"}, {"password", password}}.dump(),
            kNoBearer)
      .status;
}

// Gives r.account() the plain function form that .setup takes, for rows that need nothing beyond
// the account and its variables ($user_token, $user_password, $user_recovery).
void user(CrashRun& r) {
  r.account();
}

// A second sign-in of the account ("second_token").
void second_session(CrashRun& r) {
  // The account comes first because the sign-in below reads the user_password variable. Afterwards
  // two sessions exist: $user_token acts as the caller, $second_token as the other device.
  r.account();
  const HttpReply signed_in =
      r.call("POST", "/api/auth/login",
             Json{{"username", "crashuser"}, {"password", r.var("user_password")}}.dump(), kNoBearer);
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  r.set("second_token", Json::parse(signed_in.body).value("token", ""));
}

// A device sign-in request of the account ("request", its code "code").
void approval_request(CrashRun& r) {
  // The request is started with kNoBearer, as a device that is not signed in yet would do it. Both
  // values are stored because the approve row needs the id in its path and the code in its body,
  // while the deny row uses the id alone.
  r.account();
  Json started = r.ok("POST", "/api/auth/approval/start", R"({"username":"crashuser"})", kNoBearer);
  r.set("request", started.value("requestId", ""));
  r.set("code", started.value("code", ""));
}

// Asks as the waiting device, so without a bearer. It needs $request from approval_request(). A
// reply without "status" gives "", which equals neither "approved" nor "denied", so the comparison
// fails.
std::string poll_status(CrashRun& r) {
  return r.ok("GET", "/api/auth/approval/$request", "", kNoBearer).value("status", "");
}

// Reads one text field from the nested "profile" object of the signed-in account. A field that is
// absent comes back as "" and so fails the comparison with the expected name.
std::string profile_field(CrashRun& r, const std::string& key) {
  return r.get("/api/me", "$user_token")["profile"].value(key, "");
}

}  // namespace account_rows

// Appends the account rows to the caller's list and leaves what is already there. In a row, setup
// stores values with r.set, and later paths, bodies and bearers name them as $name. The reply that
// change returns is what check reads through r.answer(). Designated initializers must follow the
// member order of CrashCase, so a new row has to keep setup, change and check in that sequence.
void account_cases(std::vector<CrashCase>& rows) {
  using namespace account_rows;

  // ---- signing up and in (public) ----
  rows.push_back(
      nothing_durable("POST /api/auth/check-username", "answers whether a name is free; changes nothing"));
  // No setup here: user() would already make "crashuser", the very name this row registers.
  rows.push_back({.route = "POST /api/auth/register",
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/register",
                                      R"({"username":"crashuser","password":"a long enough passphrase 42"})",
                                      kNoBearer);
                      },
                  .check =
                      [](CrashRun& r) {
                        // Two separate things have to last: the session behind the returned token,
                        // and the account with its password. The token is tried first, then a
                        // fresh sign-in with the same passphrase as in the change.
                        EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200);
                        EXPECT_EQ(login_status(r, "a long enough passphrase 42"), 200);
                      }});
  rows.push_back({.route = "POST /api/auth/login",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/login",
                                      R"({"username":"crashuser","password":"$user_password"})", kNoBearer);
                      },
                  .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200); }});
  // The recovery code comes from the account made in setup. The check tries the returned token and
  // then the new passphrase, so a restart that kept the session but lost the password change would
  // fail on the second line with a status other than 200.
  rows.push_back(
      {.route = "POST /api/auth/recover",
       .setup = user,
       .change =
           [](CrashRun& r) {
             return r.call(
                 "POST", "/api/auth/recover",
                 R"({"username":"crashuser","code":"$user_recovery","newPassword":"recovered passphrase 77"})",
                 kNoBearer);
           },
       .check =
           [](CrashRun& r) {
             EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200);
             EXPECT_EQ(login_status(r, "recovered passphrase 77"), 200);
           }});
  rows.push_back({.route = "POST /api/auth/approval/start",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/approval/start", R"({"username":"crashuser"})",
                                      kNoBearer);
                      },
                  .check =
                      [](CrashRun& r) {
                        // The request was made without a bearer but is looked up with the
                        // account's token, since approvals are listed for the signed-in user. The
                        // id may appear under "requestId" or "id"; either one satisfies the row.
                        Json pending = r.get("/api/auth/approvals", "$user_token");
                        EXPECT_TRUE(lists(pending, "requestId", r.answer()["requestId"]) ||
                                    lists(pending, "id", r.answer()["requestId"]))
                            << pending.dump();
                      }});
  rows.push_back(
      nothing_durable("POST /api/auth/passkey/login/start",
                      "starts a passkey ceremony whose state lives in memory for five minutes by design"));
  rows.push_back({.route = "POST /api/auth/passkey/login/finish",
                  .setup =
                      [](CrashRun& r) {
                        // The passkey belongs to the account, so the account has to exist before
                        // r.passkey() runs.
                        r.account();
                        r.passkey();
                      },
                  .change = [](CrashRun& r) { return r.passkey_sign_in(); },
                  .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200); }});

  // ---- the signed-in account ----
  rows.push_back({.route = "PUT /api/me/profile",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call("PUT", "/api/me/profile", R"({"displayName":"Crash Tester"})",
                                      "$user_token");
                      },
                  .check = [](CrashRun& r) { EXPECT_EQ(profile_field(r, "displayName"), "Crash Tester"); }});
  // Onboarding fills the same profile that PUT /api/me/profile changes, so the check uses the same
  // helper. The display name differs from that row's, "Crash Onboarded" against "Crash Tester".
  rows.push_back(
      {.route = "POST /api/me/onboarding",
       .setup = user,
       .change =
           [](CrashRun& r) {
             return r.call("POST", "/api/me/onboarding",
                           R"({"displayName":"Crash Onboarded","answers":{"goal":"survive crashes"}})",
                           "$user_token");
           },
       .check = [](CrashRun& r) { EXPECT_EQ(profile_field(r, "displayName"), "Crash Onboarded"); }});
  // The change here is a removal. If it were lost in the restart, the old token would sign in
  // again and answer 200 where 401 is expected.
  rows.push_back({.route = "POST /api/auth/logout",
                  .setup = user,
                  .change = [](CrashRun& r) { return r.call("POST", "/api/auth/logout", "", "$user_token"); },
                  .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, "$user_token"), 401); }});
  rows.push_back({.route = "POST /api/auth/change-password",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call(
                            "POST", "/api/auth/change-password",
                            R"({"currentPassword":"$user_password","newPassword":"changed passphrase 99"})",
                            "$user_token");
                      },
                  .check =
                      [](CrashRun& r) {
                        // Both directions are checked. The new password alone would not show that
                        // the old one was dropped. The user_password variable still holds the old
                        // password, because the change does not update it, so the second sign-in
                        // must be refused with 401.
                        EXPECT_EQ(login_status(r, "changed passphrase 99"), 200);
                        EXPECT_EQ(login_status(r, r.var("user_password")), 401);
                      }});
  rows.push_back({.route = "POST /api/auth/local-session",
                  .change = send("POST", "/api/auth/local-session"),
                  .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200); }});
  // The machine owner's account exists once the operator has asked for it.
  rows.push_back(
      {.route = "POST /api/auth/claim",
       .setup = [](CrashRun& r) { r.get("/api/auth/account"); },
       .change =
           send("POST", "/api/auth/claim", R"({"username":"crashowner","password":"owner passphrase 55"})"),
       .check =
           [](CrashRun& r) {
             // Signs in directly because login_status() has "crashuser" built in, and this account
             // was claimed as "crashowner".
             EXPECT_EQ(r.call("POST", "/api/auth/login",
                              R"({"username":"crashowner","password":"owner passphrase 55"})", kNoBearer)
                           .status,
                       200);
           }});
  // The call is made with $user_token and the check asks with $second_token, so the row shows that
  // ending another session outlasts the restart.
  rows.push_back(
      {.route = "DELETE /api/auth/sessions",
       .setup = second_session,
       .change = [](CrashRun& r) { return r.call("DELETE", "/api/auth/sessions", "", "$user_token"); },
       .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, "$second_token"), 401); }});
  rows.push_back(
      {.route = "DELETE /api/auth/sessions/{id}",
       .setup =
           [](CrashRun& r) {
             second_session(r);
             // The session that is not the caller's own.
             Json sessions = r.get("/api/auth/sessions", "$user_token");
             // With the two sessions from second_session(), one is marked current and the other
             // becomes $session. An entry without a "current" flag counts as not current, and if
             // several qualified the last one would win.
             for (const auto& s : items_of(sessions)) {
               if (!s.value("current", false)) r.set("session", s.value("id", ""));
             }
           },
       .change =
           [](CrashRun& r) { return r.call("DELETE", "/api/auth/sessions/$session", "", "$user_token"); },
       .check =
           [](CrashRun& r) {
             EXPECT_FALSE(lists(r.get("/api/auth/sessions", "$user_token"), "id", r.var("session")));
           }});
  rows.push_back({.route = "POST /api/auth/devices",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/devices",
                                      R"({"label":"Crash laptop","platform":"linux"})", "$user_token");
                      },
                  .check =
                      [](CrashRun& r) {
                        // The reply calls the id "deviceId", while the list may carry it as "id"
                        // or "deviceId", so both keys are tried.
                        Json devices = r.get("/api/auth/devices", "$user_token");
                        EXPECT_TRUE(lists(devices, "id", r.answer()["deviceId"]) ||
                                    lists(devices, "deviceId", r.answer()["deviceId"]))
                            << devices.dump();
                      }});
  rows.push_back(
      {.route = "DELETE /api/auth/devices/{id}",
       .setup =
           [](CrashRun& r) {
             r.account();
             r.set("device", r.ok("POST", "/api/auth/devices", R"({"label":"Crash laptop"})", "$user_token")
                                 .value("deviceId", ""));
           },
       .change = [](CrashRun& r) { return r.call("DELETE", "/api/auth/devices/$device", "", "$user_token"); },
       .check =
           [](CrashRun& r) {
             // For a deletion the id must be absent under both keys, hence the negation around the
             // whole "or".
             Json devices = r.get("/api/auth/devices", "$user_token");
             EXPECT_FALSE(lists(devices, "id", r.var("device")) ||
                          lists(devices, "deviceId", r.var("device")));
           }});
  // The key is checked by using it: its token is sent as a bearer to /api/auth/me.
  rows.push_back({.route = "POST /api/auth/api-keys",
                  .setup = user,
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/api-keys", R"({"name":"crash-key"})", "$user_token");
                      },
                  .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, r.answer().value("token", "")), 200); }});
  rows.push_back(
      {.route = "DELETE /api/auth/api-keys/{id}",
       .setup =
           [](CrashRun& r) {
             r.account();
             // The id and the token are both kept now: the id goes into the delete path, and the
             // token is what the check presents, expecting 401.
             Json key = r.ok("POST", "/api/auth/api-keys", R"({"name":"crash-key"})", "$user_token");
             r.set("key", key.value("id", ""));
             r.set("key_token", key.value("token", ""));
           },
       .change = [](CrashRun& r) { return r.call("DELETE", "/api/auth/api-keys/$key", "", "$user_token"); },
       .check = [](CrashRun& r) { EXPECT_EQ(me_status(r, "$key_token"), 401); }});
  rows.push_back({.route = "POST /api/auth/approvals/{id}/approve",
                  .setup = approval_request,
                  .change =
                      [](CrashRun& r) {
                        return r.call("POST", "/api/auth/approvals/$request/approve", R"({"code":"$code"})",
                                      "$user_token");
                      },
                  .check = [](CrashRun& r) { EXPECT_EQ(poll_status(r), "approved"); }});
  rows.push_back(
      {.route = "POST /api/auth/approvals/{id}/deny",
       .setup = approval_request,
       .change =
           [](CrashRun& r) { return r.call("POST", "/api/auth/approvals/$request/deny", "", "$user_token"); },
       .check = [](CrashRun& r) { EXPECT_EQ(poll_status(r), "denied"); }});
  rows.push_back(
      nothing_durable("POST /api/auth/passkey/register/start",
                      "starts a passkey ceremony whose state lives in memory for five minutes by design"));
  rows.push_back(
      {.route = "POST /api/auth/passkey/register/finish",
       .setup = user,
       .change =
           [](CrashRun& r) {
             // The ceremony is started inside the change, right before it is finished, because its
             // state lives in memory. The start reply stays local; the finish reply is the one
             // returned and so becomes the row's answer. The credential is created for that
             // challenge and for the run's own origin, both of which a WebAuthn server verifies.
             Json started = r.ok("POST", "/api/auth/passkey/register/start", "", "$user_token");
             Json finish = {
                 {"stateId", started.value("stateId", "")},
                 {"credential", r.authenticator().create(started.value("challenge", Json()), r.origin())}};
             return r.call("POST", "/api/auth/passkey/register/finish", finish.dump(), "$user_token");
           },
       .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/auth/passkeys", "$user_token").size(), 1u); }});
  rows.push_back(
      {.route = "DELETE /api/auth/passkeys/{id}",
       .setup =
           [](CrashRun& r) {
             r.account();
             r.passkey();
             Json keys = r.get("/api/auth/passkeys", "$user_token");
             // ASSERT_FALSE leaves just this lambda when the list is empty, so entry 0 is not read
             // from an empty list.
             ASSERT_FALSE(items_of(keys).empty()) << keys.dump();
             r.set("passkey", items_of(keys)[0].value("id", ""));
           },
       .change =
           [](CrashRun& r) { return r.call("DELETE", "/api/auth/passkeys/$passkey", "", "$user_token"); },
       .check =
           [](CrashRun& r) { EXPECT_TRUE(items_of(r.get("/api/auth/passkeys", "$user_token")).empty()); }});
}

}  // namespace qv::gateway::crash
