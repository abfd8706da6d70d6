/*
 * Checks how connection, session and event records pass through JSON, and how the helpers around
 * them build secret references, scopes, detail texts and event listings. Each record test runs a
 * table of inputs through `round_trip`, which returns either the rewritten JSON or the error as
 * one string, so a single substring check serves accepted and refused input alike. The tests share
 * constants but no mutable state, so they can run in any order. Where a time is needed, the test
 * hands in its own ManualClock.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/src/state/entity_connection.hpp"
#include "gateway/src/state/entity_connection_event.hpp"
#include "gateway/src/state/entity_connection_session.hpp"

namespace qv::gateway {
namespace {

// Reading and writing back in one step means a row covers both directions. A refusal comes back as
// "<error> " followed by the message, so a row names a piece of the expected error in the same
// place where another names JSON.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? json::to_json(*r) : "<error> " + r.error().message();
}

// Held without braces so that a row can append members before closing the object. Because "status"
// is already in it, appending another "status" is enough to produce the duplicate case.
constexpr const char* kConnRequired =
    R"("id":"c","entityId":"e","kind":"domain","provider":"p","label":"l","status":"s","createdAt":"t1","updatedAt":"t2")";

// Absent and null are not treated alike for every member: absent `scopes` is written as [], while
// null `scopes` is refused. `capabilityState` and `config` are written as null when absent, but
// `secretRef` is then left out. An empty `secretRef` is kept as "".
TEST(EntityConnectionRecord, ReadingAndWritingRules) {
  struct Case {
    std::string in;
    // A fragment of the result. Fragments spanning neighbouring keys also prove an omission:
    // `"config":null,"scopes":[]` can only match if no `secretRef` was written between the two.
    std::string expect;
  };
  const std::string req = kConnRequired;
  // The rows starting with "[" give a record as an array, by position. Seventeen values reach up
  // to `updatedAt` and suffice; sixteen are an invalid length. An eighteenth is read as
  // `verificationToken`, and a nineteenth is refused as trailing. Inserting or moving a member of
  // the record therefore shifts these rows.
  const Case cases[] = {
      {"{" + req + "}",
       R"({"id":"c","entityId":"e","kind":"domain","provider":"p","label":"l","status":"s","capabilityState":null,)"
       R"("config":null,"scopes":[],"createdAt":"t1","updatedAt":"t2"})"},
      {"{" + req + R"(,"secretRef":null,"notes":"x"})", R"("config":null,"scopes":[],"createdAt")"},
      {"{" + req + R"(,"secretRef":""})", R"("config":null,"secretRef":"","scopes":[])"},
      {"{" + req + R"(,"capabilityState":[1,"a"],"config":{"z":1,"a":{"m":2,"b":3}}})",
       R"("capabilityState":[1,"a"],"config":{"z":1,"a":{"m":2,"b":3}},"scopes":[])"},
      {"{" + req + R"(,"scopes":null})", "scopes: invalid type"},
      {"{" + req + R"(,"scopes":["a",1]})", "scopes[1]: invalid type"},
      {"{" + req + R"(,"status":"s"})", "duplicate field `status`"},
      {R"({"id":"c","entityId":"e","kind":"k","provider":"p","status":"s","updatedAt":"u"})",
       "missing field `label`"},
      {"null", "struct EntityConnection"},
      {R"(["c","e","k","p","l","s",null,{},null,null,null,[],null,null,null,"t1","t2"])",
       R"({"id":"c","entityId":"e","kind":"k","provider":"p","label":"l","status":"s","capabilityState":null,)"
       R"("config":{},"scopes":[],"createdAt":"t1","updatedAt":"t2"})"},
      {R"(["c","e","k","p","l","s",null,{},null,null,null,[],null,null,null,"t1"])", "invalid length 16"},
      {R"(["c","e","k","p","l","s",null,{},null,null,null,[],null,null,null,"t1","t2","tok"])",
       R"("createdAt":"t1","updatedAt":"t2","verificationToken":"tok"})"},
      {R"(["c","e","k","p","l","s",null,{},null,null,null,[],null,null,null,"t1","t2",null,1])", "trailing"},
  };
  for (const auto& c : cases) {
    const auto got = round_trip<EntityConnection>(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

// The reference must name the connection it is given for. Accepting checks text supplied for "c1";
// resolving checks again what a record already holds, so a stored value gets no exemption.
TEST(EntityConnectionSecrets, OnlyTheConnectionsOwnSecretResolves) {
  EXPECT_EQ(connection_secret_ref("c1"), "keyring://quorvessan-world/entity.connection.c1");
  struct Case {
    const char* given;
    // The inner none means accepted with no reference. An empty std::optional<std::string> in a
    // row fills the outer level and leaves the inner one empty, whereas std::nullopt empties the
    // outer level. Swapping the two would turn "blank is allowed" into "blank is refused".
    std::optional<std::optional<std::string>> expect;  // outer none: refused
  };
  // White space around the text is dropped before the comparison, so the row with a leading space
  // and a trailing newline yields the plain reference. Another id, another service, another scheme
  // or anything after the connection's own name is refused.
  const Case cases[] = {
      {"", std::optional<std::string>{}},
      {"   ", std::optional<std::string>{}},
      {"keyring://quorvessan-world/entity.connection.c1", "keyring://quorvessan-world/entity.connection.c1"},
      {" keyring://quorvessan-world/entity.connection.c1\n",
       "keyring://quorvessan-world/entity.connection.c1"},
      {"keyring://quorvessan-world/quorvessan_world.gateway.auth_token", std::nullopt},
      {"keyring://quorvessan-world/entity.connection.c2", std::nullopt},
      {"keyring://quorvessan-world/entity.connection.c1/../c2", std::nullopt},
      {"env://ANTHROPIC_API_KEY", std::nullopt},
      {"keyring://other-service/entity.connection.c1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = accept_connection_secret_ref("c1", c.given);
    if (!c.expect) {
      EXPECT_FALSE(got) << c.given;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line reads the value and there is none after a
    // refusal.
    ASSERT_TRUE(got) << c.given;
    EXPECT_EQ(*got, *c.expect) << c.given;
  }

  EntityConnection conn;
  conn.id = "c1";
  // With no reference set there is nothing to resolve, and the call reports a failure instead of
  // an empty name.
  EXPECT_FALSE(resolve_connection_secret_entry(conn));
  conn.secret_ref = connection_secret_ref("c1");
  EXPECT_EQ(resolve_connection_secret_entry(conn).value(), "entity.connection.c1");
  // A reference stored before references were checked, pointing elsewhere, never resolves.
  conn.secret_ref = "keyring://quorvessan-world/quorvessan_world.gateway.auth_token";
  EXPECT_FALSE(resolve_connection_secret_entry(conn));
  // Well formed, but `conn.id` is still "c1", so the reference belongs to another connection and
  // is refused.
  conn.secret_ref = connection_secret_ref("c2");
  EXPECT_FALSE(resolve_connection_secret_entry(conn));
}

// Zero is a real `pollIntervalSeconds` and is written back, while null counts as absent and is
// omitted. A negative number is an invalid value, a fraction an invalid type. The same split holds
// for `userCode`: "" stays, null goes.
TEST(EntityConnectionSessionRecord, ReadingAndWritingRules) {
  const std::string req =
      R"("id":"s","entityId":"e","provider":"github","state":"x","status":"pending","expiresAt":"t2","createdAt":"t1")";
  struct Case {
    std::string in;
    std::string expect;
  };
  // Where a row lacks several required members, one is named: the row without `provider` also
  // lacks `createdAt`, and the error speaks of `provider`, which is written earlier in the record.
  const Case cases[] = {
      {"{" + req + "}",
       R"({"id":"s","entityId":"e","provider":"github","requestedCapabilities":[],"state":"x","status":"pending",)"
       R"("expiresAt":"t2","createdAt":"t1"})"},
      {"{" + req + R"(,"pollIntervalSeconds":0,"userCode":"","workspaceId":"w"})",
       R"("userCode":"","pollIntervalSeconds":0,"status")"},
      {"{" + req + R"(,"pollIntervalSeconds":null,"userCode":null})", R"("state":"x","status":"pending")"},
      {"{" + req + R"(,"pollIntervalSeconds":-5})", "pollIntervalSeconds: invalid value"},
      {"{" + req + R"(,"pollIntervalSeconds":5.5})", "pollIntervalSeconds: invalid type"},
      {"{" + req + R"(,"requestedCapabilities":null})", "requestedCapabilities: invalid type"},
      {"{" + req + R"(,"requestedCapabilities":[1]})", "requestedCapabilities[0]: invalid type"},
      {"{" + req + R"(,"state":"y"})", "duplicate field `state`"},
      {R"({"id":"s","entityId":"e","state":"x","status":"p","expiresAt":"t"})", "missing field `provider`"},
      {R"({"id":"s","entityId":"e","provider":"p","state":"x","status":"p","createdAt":"t"})",
       "missing field `expiresAt`"},
  };
  for (const auto& c : cases) {
    const auto got = round_trip<EntityConnectionSession>(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
  // This is the bare entry name, without scheme or service. The "session." part keeps it apart
  // from a connection's entry "entity.connection.<id>".
  EXPECT_EQ(session_secret_entry("s1"), "entity.connection.session.s1");
  EXPECT_EQ(github_device_scope({}), "repo read:user");
  EXPECT_EQ(github_device_scope({" ", ""}), "repo read:user");
  // Names are trimmed, blank ones dropped and the rest joined by a space. The default scope is
  // used only when nothing remains, so {" ", ""} gives the same result as an empty list.
  EXPECT_EQ(github_device_scope({" repo ", "", "gist"}), "repo gist");
}

TEST(EntityConnectionEventRecord, KindsAndReadingRules) {
  // Going through the wire table covers each kind listed there, including ones added later. The
  // cast needs the enumerators to count up from 0 in step with the table. Two kinds sharing a wire
  // name would fail here, since reading could return only one of them.
  for (size_t i = 0; i < json::EnumWire<EntityConnectionEventKind>::wire.size(); ++i) {
    const auto kind = static_cast<EntityConnectionEventKind>(i);
    EXPECT_EQ(json::from_json<EntityConnectionEventKind>(json::to_json(kind)).value(), kind);
  }
  // The capital A starts a new word, hence "o_auth". The spelling "oauth_started" is not an alias:
  // a row below expects it to be refused.
  EXPECT_EQ(json::to_wire(EntityConnectionEventKind::OAuthStarted), "o_auth_started");
  // The timestamp is deliberately not a time: reading a record keeps the text as it is and does
  // not parse it.
  const std::string req = R"("id":"v","timestamp":"not a time","entityId":"e","connectionId":"c")";
  struct Case {
    std::string in;
    std::string expect;
  };
  // A kind may also be an object with one key whose value is null, and it is written back as a
  // plain string. A value other than null is an invalid type, and two keys are an invalid length.
  // Names are matched with their case.
  const Case cases[] = {
      {"{" + req + R"(,"kind":"o_auth_started"})",
       R"({"id":"v","timestamp":"not a time","entityId":"e","connectionId":"c","kind":"o_auth_started"})"},
      {"{" + req + R"(,"kind":"connection_created","detail":null,"workspaceId":"w"})",
       R"("connectionId":"c","kind":"connection_created"})"},
      {"{" + req + R"(,"kind":{"secret_rotated":null}})", R"("kind":"secret_rotated"})"},
      {"{" + req + R"(,"kind":{"secret_rotated":1}})", "kind: invalid type"},
      {"{" + req + R"(,"kind":{"secret_rotated":null,"action_succeeded":null}})", "kind: invalid length"},
      {"{" + req + R"(,"kind":"oauth_started"})", "unknown variant `oauth_started`"},
      {"{" + req + R"(,"kind":"O_AUTH_STARTED"})", "unknown variant"},
      {"{" + req + R"(,"kind":null})", "kind: invalid type"},
      {"{" + req + R"(,"kind":"secret_rotated","kind":"secret_rotated"})", "duplicate field `kind`"},
      {R"({"id":"v","timestamp":"t","entityId":"e","kind":"secret_rotated"})",
       "missing field `connectionId`"},
      {R"({"timestamp":"t","entityId":"e","connectionId":"c"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    const auto got = round_trip<EntityConnectionEvent>(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

TEST(EntityConnectionEventRecord, DetailFormatsAndNewestFirstListing) {
  // Just the keys of the payload enter the text, joined by commas. With no keys the label stays,
  // followed by nothing.
  EXPECT_EQ(detail_action_attempted("publish_post", "x", "social", {"text", "media"}),
            "action=publish_post provider=x channel=social payload_keys=text,media");
  EXPECT_EQ(detail_action_attempted("send_email", "sendgrid", "email", {}),
            "action=send_email provider=sendgrid channel=email payload_keys=");
  EXPECT_EQ(detail_action_blocked("send_email", "approval required"),
            "action=send_email blocked: approval required");
  EXPECT_EQ(detail_order_ingested("o-1", "t-2"), "openclaw_order_ingested external_id=o-1 task_id=t-2");
  EXPECT_EQ(detail_oauth_started("github"), "provider=github");
  EXPECT_EQ(detail_oauth_completed("s1"), "session_id=s1");

  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  ManualClock clock(parse_rfc3339("2026-03-01T12:00:00Z").value());
  const auto made = make_connection_event(EntityConnectionEventKind::ConnectionCreated, "e", "c",
                                          detail_connection_created(), clock);
  // The clock's "Z" is written as the offset "+00:00". The id is checked by length alone, 36 being
  // the length of a UUID in text form.
  EXPECT_EQ(made.timestamp, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.detail, "source=api");

  // The clock is never advanced, so all 500 events carry the same timestamp and the order can come
  // only from their position in the vector. Events of "other" alternate with those of "e" to
  // exercise the filter.
  std::vector<EntityConnectionEvent> events;
  for (int i = 0; i < 250; ++i) {
    events.push_back(make_connection_event(EntityConnectionEventKind::ActionAttempted, "e", std::to_string(i),
                                           std::nullopt, clock));
    events.push_back(
        make_connection_event(EntityConnectionEventKind::ActionAttempted, "other", "x", std::nullopt, clock));
  }
  const auto newest = newest_connection_events(events, "e");
  // The limit of 200 applies after filtering by entity. Cutting first would leave only 100 events
  // of "e". Newest first, the ids run from 249 down to 249 - 199 = 50.
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.front().connection_id, "249");
  EXPECT_EQ(newest.back().connection_id, "50");
}

}  // namespace
}  // namespace qv::gateway
