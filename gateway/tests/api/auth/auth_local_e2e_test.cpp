// The machine owner's local account, the profile and the onboarding through the real binary.

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::AuthGateway;
using test::HttpReply;

// The steps share one gateway and depend on their order. What holds for an unclaimed account has
// to be checked before the claim near the end, because that claim flips both firstRun and
// hasPassword and a second claim is refused.
TEST(AuthLocalEndToEnd, TheStaticTokenGetsALocalSessionAndClaimsItsAccountOnce) {
  AuthGateway gw;
  const std::string gateway_token = gw.static_token();
  // static_token() reads a file, and one that cannot be opened comes back as an empty string, for
  // which call() sends no Authorization header. Stopping here keeps the later requests from
  // running without a token and failing for a misleading reason.
  ASSERT_FALSE(gateway_token.empty());
  // Before anyone chose a password the sign-in page opens on the set-up step; it asks without a token.
  HttpReply first = gw.call("GET", "/api/auth/first-run");
  ASSERT_EQ(first.status, 200) << first.body;
  // The parentheses around the braced Json keep its commas from splitting the macro's arguments.
  // Comparing the whole object also fails on an extra key.
  EXPECT_EQ(Json::parse(first.body), (Json{{"firstRun", true}}));

  HttpReply local = gw.call("POST", "/api/auth/local-session", "", gateway_token);
  ASSERT_EQ(local.status, 200) << local.body;
  const Json session = Json::parse(local.body);
  EXPECT_EQ(session["userId"], "bearer");
  EXPECT_EQ(session["username"], "bearer");
  EXPECT_EQ(session["workspaceId"], "default");
  // Recovery codes come with the claim further down; a local session of an account that has no
  // password yet carries none.
  EXPECT_FALSE(session.contains("recoveryCodes"));
  // A user session is no machine credential.
  EXPECT_EQ(gw.call("POST", "/api/auth/local-session", "", session["token"]).status, 403);
  // Asking again mints a second session with a token of its own. The first token keeps working
  // beside it: it mints the API key below.
  HttpReply again = gw.call("POST", "/api/auth/local-session", "", gateway_token);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(Json::parse(again.body)["token"], session["token"]);

  HttpReply status = gw.call("GET", "/api/auth/account", "", gateway_token);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(Json::parse(status.body), (Json{{"hasPassword", false}, {"username", "bearer"}}));
  // No password matches an unclaimed account, not even an empty one.
  EXPECT_EQ(gw.call("POST", "/api/auth/login", R"({"username":"bearer","password":""})").status, 401);
  // The new password has 11 characters against a minimum of 8, so its length is not what the 400
  // is about. Changing a password needs a current one, and this account gets its first through the
  // claim.
  EXPECT_EQ(gw.call("POST", "/api/auth/change-password",
                    R"({"currentPassword":"","newPassword":"long enough"})", gateway_token)
                .status,
            400);

  // A key minted by the local session may use the API but not give the account its password.
  HttpReply key = gw.call("POST", "/api/auth/api-keys", "{}", session["token"]);
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string key_token = Json::parse(key.body)["token"];
  EXPECT_EQ(gw.call("GET", "/api/auth/account", "", key_token).status, 200);
  // The body would pass the name and password rules, so the 403 comes from the kind of token. The
  // claim with the gateway token still succeeds later, which shows that this attempt set nothing.
  EXPECT_EQ(gw.call("POST", "/api/auth/claim", R"({"username":"thief","password":"long enough"})", key_token)
                .status,
            403);

  struct Case {
    Json body;
    int status;
    std::string says;  // what the refusal's reason tells the person to fix
  };
  // The name has to exist before the table runs. The third case asks for it as "Taken-Name", so
  // the 409 also shows that names are compared without regard to case.
  gw.register_user("taken-name", "correct horse battery");
  // The values sit just outside the limits: "ab" has 2 characters where 3 are needed, "seven77"
  // has 7 where 8 are. Nobody registers "anonymous" here, yet it is answered as taken.
  const Case refused[] = {
      {Json{{"username", "ab"}, {"password", "long enough"}}, 400, "username must be 3"},
      {Json{{"username", "owner"}, {"password", "seven77"}}, 400, "password must be at least 8"},
      {Json{{"username", "Taken-Name"}, {"password", "long enough"}}, 409, "user name is taken"},
      {Json{{"username", "anonymous"}, {"password", "long enough"}}, 409, "user name is taken"}};
  // Every claim in this loop has to be refused. One that got through would give the account its
  // password, and the real claim below would then answer 400.
  for (const auto& c : refused) {
    // Claiming the local account and registering a new one hold names and passwords to one rule.
    for (const auto& [route, bearer] : {std::pair<std::string, std::string>{"/api/auth/claim", gateway_token},
                                        {"/api/auth/register", ""}}) {
      HttpReply r = gw.call("POST", route, c.body.dump(), bearer);
      EXPECT_EQ(r.status, c.status) << route << " " << c.body;
      // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
      // object. The next line then stops the test and prints the body instead of letting a parse
      // error escape.
      const Json answer = Json::parse(r.body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << route << ": " << r.body;
      EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos) << route << ": " << r.body;
    }
  }
  // The name is trimmed and lower-cased before it is stored: "  Owner " becomes "owner".
  HttpReply claimed = gw.call("POST", "/api/auth/claim",
                              R"({"username":"  Owner ","password":"long enough"})", gateway_token);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const Json claim = Json::parse(claimed.body);
  EXPECT_EQ(claim["username"], "owner");
  ASSERT_EQ(claim["recoveryCodes"].size(), 10u);
  // The set drops repeats, so ten entries after the loop mean that no two codes are alike.
  std::set<std::string> distinct;
  for (const auto& code : claim["recoveryCodes"]) {
    distinct.insert(code.get<std::string>());
    EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[0-9A-F]{5}-[0-9A-F]{5}"))) << code;
  }
  EXPECT_EQ(distinct.size(), 10u);
  // The name is the account's own and the password is long enough; what stands in the way is that
  // the account has a password by now. The login at the end uses the first password and so shows
  // that this call replaced nothing.
  EXPECT_EQ(
      gw.call("POST", "/api/auth/claim", R"({"username":"owner","password":"another one"})", gateway_token)
          .status,
      400);
  status = gw.call("GET", "/api/auth/account", "", gateway_token);
  EXPECT_EQ(Json::parse(status.body), (Json{{"hasPassword", true}, {"username", "owner"}}));
  EXPECT_EQ(Json::parse(gw.call("GET", "/api/auth/first-run").body), (Json{{"firstRun", false}}));

  // The login folds case as the claim did. The userId is still "bearer", so the claim renamed the
  // existing account and did not make a second one.
  HttpReply in = gw.call("POST", "/api/auth/login", R"({"username":"OWNER","password":"long enough"})");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(Json::parse(in.body)["userId"], "bearer");
}

TEST(AuthLocalEndToEnd, LocalAccountAndProfileRefusalsSayWhy) {
  AuthGateway gw;
  const std::string gateway_token = gw.static_token();
  const std::string session = gw.register_user("alice", "correct horse battery")["token"];
  HttpReply made = gw.call("POST", "/api/auth/api-keys", "{}", session);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key = Json::parse(made.body)["token"];
  // The same well-formed claim is sent three times below: with an API key, with the gateway token,
  // and once more with it. The body never changes, so the different answers come from the caller
  // and from the account's state.
  const std::string claim = R"({"username":"owner","password":"long enough"})";
  // The two rows that expect 200 are set-up in mid-table. They make the account and give it a
  // password, which the "already has a password" row after them relies on.
  test::expect_refusals(
      gw,
      {
          {"POST", "/api/auth/local-session", "", session, 403, "Only the gateway's own token"},
          {"POST", "/api/auth/claim", claim, key, 403, "An API key cannot claim the account"},
          {"POST", "/api/auth/claim", R"({"username":"owner"})", gateway_token, 422, "password"},
          // Reading the account's status makes the machine owner's account, which the claim needs.
          {"GET", "/api/auth/account", "", gateway_token, 200, ""},
          {"POST", "/api/auth/claim", claim, gateway_token, 200, ""},
          {"POST", "/api/auth/claim", claim, gateway_token, 400, "already has a password"},
          {"PUT", "/api/me/profile", R"({"workingStyle":"sideways"})", session, 400,
           R"(workingStyle must be "holistic", "linear" or "unset")"},
          {"POST", "/api/me/onboarding", R"({"answers":null})", session, 422, "answers"},
          {"POST", "/api/auth/change-password", R"({"currentPassword":"not it","newPassword":"long enough"})",
           session, 400, "the current password is not right"},
      });
}

TEST(AuthLocalEndToEnd, ProfileAndOnboarding) {
  AuthGateway gw;
  const std::string token = gw.static_token();
  HttpReply me = gw.call("GET", "/api/me", "", token);
  ASSERT_EQ(me.status, 200) << me.body;
  // The body is compared as text, which pins the key order and the defaults. displayName and
  // onboardedAt are left out until they are set, not sent as null.
  EXPECT_EQ(
      me.body,
      R"({"userId":"bearer","username":"bearer","workspaceId":"default","profile":{"workingStyle":"unset","showAllNav":false,"answers":{}}})");
  EXPECT_EQ(gw.call("GET", "/api/auth/me", "", token).body, me.body);

  // Both values are trimmed, but only the style is lower-cased: " Holistic " becomes "holistic",
  // while "Ann" keeps its capital.
  HttpReply updated =
      gw.call("PUT", "/api/me/profile",
              R"({"workingStyle":" Holistic ","displayName":"  Ann ","markOnboarded":true})", token);
  ASSERT_EQ(updated.status, 200) << updated.body;
  Json profile = Json::parse(updated.body);
  EXPECT_EQ(profile["workingStyle"], "holistic");
  EXPECT_EQ(profile["displayName"], "Ann");
  ASSERT_TRUE(profile.contains("onboardedAt"));
  // Kept for the comparison after the onboarding below, which must not move the time of the first
  // one.
  const std::string stamp = profile["onboardedAt"];

  // A word that is no working style changes nothing, not even the valid keys beside it.
  EXPECT_EQ(
      gw.call("PUT", "/api/me/profile", R"({"workingStyle":"sideways","displayName":"Bea"})", token).status,
      400);
  // Each answer lands in a profile field: focusChoice in workingStyle, identity in role, intent in
  // primaryIntent. The blank displayName leaves the stored name alone.
  HttpReply onboarded = gw.call(
      "POST", "/api/me/onboarding",
      R"({"displayName":"  ","answers":{"focusChoice":" LINEAR ","identity":" a founder ","intent":"ship the app","autonomy":")" +
          std::string(100, 'a') + R"("}})",
      token);
  ASSERT_EQ(onboarded.status, 200) << onboarded.body;
  profile = Json::parse(onboarded.body);
  // "Ann" rather than "Bea" also shows that the refused update stored none of its keys.
  EXPECT_EQ(profile["displayName"], "Ann");
  EXPECT_EQ(profile["workingStyle"], "linear");
  EXPECT_EQ(profile["role"], "a founder");
  EXPECT_EQ(profile["primaryIntent"], "ship the app");
  EXPECT_EQ(profile["onboardedAt"], stamp);
  EXPECT_EQ(profile["answers"]["focusChoice"], "linear");
  // An overlong answer is cut, not refused: 100 characters go in and 64 are kept.
  EXPECT_EQ(profile["answers"]["autonomy"].get<std::string>().size(), 64u);

  // The stored profile is what /api/me reads back.
  EXPECT_EQ(Json::parse(gw.call("GET", "/api/me", "", token).body)["profile"], profile);

  // The answers became the narrative of the caller's personal space, in its table at once; a later
  // onboarding does not overwrite it.
  auto personal = [&] {
    auto found = test::db_rows(
        gw.process().home(),
        "SELECT data FROM entities WHERE personal_user_id = 'bearer' AND workspace_id = 'default'");
    // Exactly one row may match. With none or several the object is empty, so the value() lookups
    // below fall back to "" and fail.
    return found.size() == 1u ? Json::parse(memory::content_text(found.front(), 0)) : Json::object();
  };
  Json space = personal();
  EXPECT_EQ(space.value("profile", ""), "a founder") << space.dump();
  EXPECT_EQ(space.value("goals", ""), "ship the app") << space.dump();
  // The 200 matters: the narrative has to stay as it was although this onboarding was accepted,
  // not because it was refused.
  ASSERT_EQ(gw.call("POST", "/api/me/onboarding",
                    R"({"answers":{"identity":"someone else","intent":"other"}})", token)
                .status,
            200);
  space = personal();
  EXPECT_EQ(space.value("profile", ""), "a founder");
  EXPECT_EQ(space.value("goals", ""), "ship the app");
}

}  // namespace
}  // namespace qv::gateway
