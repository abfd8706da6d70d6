/*
 * Pins the text forms of sessions, scopes and channels, and the filtering of sessions and streamed
 * tool calls. Small helpers build sessions and times, so a case sets just the fields it looks at.
 * The session JSON is compared as whole strings, which makes key order, omitted keys and time
 * precision part of the contract. The session filters are checked by joining the surviving ids
 * into one string, so a lost entry and a changed order both show.
 */
#include "common/conversation.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono;

Timestamp at(sys_seconds s, nanoseconds extra = {}) {
  return Timestamp(s) + extra;
}

// Channel, scope and times keep the defaults of Session; the JSON case relies on them for web,
// principal and an empty scope id.
Session session(std::string id, std::string agent) {
  Session s;
  s.id = std::move(id);
  s.agent_id = std::move(agent);
  s.peer_id = "peer";
  return s;
}

TEST(ScopeTypeTest, JsonAndLogForms) {
  EXPECT_EQ(json::from_json<ScopeType>(R"("entity")"), ScopeType::Entity);
  EXPECT_EQ(json::to_json(ScopeType::Principal), R"("principal")");
  EXPECT_EQ(json::enumerator_name(ScopeType::Principal), "Principal");
  EXPECT_EQ(json::enumerator_name(ScopeType::Entity), "Entity");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case errors[] = {
      {R"("Principal")", "unknown variant `Principal`, expected one of `principal`, `entity`"},
      {R"(" entity")", "unknown variant ` entity`"},
      {"0", "invalid type: integer `0`"},
      {"true", "invalid type: boolean `true`"},
      {R"(["entity"])", "invalid type: sequence"},
  };
  for (const auto& c : errors) {
    auto r = json::from_json<ScopeType>(c.text);
    ASSERT_FALSE(r) << c.text;
    // A part of the message is enough here, so the full list of expected variants is pinned by the
    // first case alone.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
}

TEST(ChannelKindTest, Parse) {
  EXPECT_EQ(json::to_json(ChannelKind::Web), R"("web")");
  for (const char* ok : {"web", "WEB", "Web", "wEb"}) {
    auto r = parse_channel_kind(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, ChannelKind::Web);
  }
  // Fullwidth letters lower-case to fullwidth letters, never to ASCII.
  for (const char* bad : {" web", "web ", "Web\n", "sms", "", "we", "webb", "w eb",
                          "\xEF\xBD\x97\xEF\xBD\x85\xEF\xBD\x82", "\xEF\xBC\xB7\xEF\xBC\xA5\xEF\xBC\xA2"}) {
    auto r = parse_channel_kind(bad);
    ASSERT_FALSE(r) << bad;
    // The refused text comes back unchanged in the message, spaces, newline and non-ASCII bytes
    // included.
    EXPECT_EQ(r.error().message(), std::string("unknown channel: ") + bad);
  }
}

TEST(SessionTest, WrittenWithKeysInOrder) {
  Session s = session("s1", "agent-1");
  s.created_at = at(sys_days{2025y / 3 / 1} + 12h);
  // A whole second is written without a fraction, while 250 ms on top of 12:00:05 gives .250,
  // three digits.
  s.last_active = at(sys_days{2025y / 3 / 1} + 12h + 5s, 250ms);
  EXPECT_EQ(json::to_json(s),
            R"({"id":"s1","agent_id":"agent-1","channel":"web","peer_id":"peer","scope_type":"principal",)"
            R"("scope_id":"","created_at":"2025-03-01T12:00:00Z","last_active":"2025-03-01T12:00:05.250Z"})");

  s.scope_type = ScopeType::Entity;
  s.scope_id = "ent-9";
  // The key z stands before a and must still do so in the output: metadata keeps its insertion
  // order, and a null value is written.
  s.channel_binding_metadata = Json::parse(R"({"z":1,"a":null})");
  s.resolution_reason = "binding";
  s.last_active = at(sys_days{2025y / 3 / 1} + 12h, 1ns);
  const std::string full =
      R"({"id":"s1","agent_id":"agent-1","channel":"web","peer_id":"peer","scope_type":"entity",)"
      R"("scope_id":"ent-9","channel_binding_metadata":{"z":1,"a":null},"resolution_reason":"binding",)"
      R"("created_at":"2025-03-01T12:00:00Z","last_active":"2025-03-01T12:00:00.000000001Z"})";
  EXPECT_EQ(json::to_json(s), full);
  // The eight keys of the first form plus the metadata and the reason, which are left out while
  // unset.
  EXPECT_EQ(json::to_json_value(s).size(), 10u);
  EXPECT_EQ(json::to_json(Json::parse(json::to_json_pretty(s))), full);
}

TEST(SessionTest, SelectByAgent) {
  const std::vector<Session> all = {session("1", "a"), session("2", "A"), session("3", "b"),
                                    session("4", "a"), session("5", " a")};
  auto ids = [](const auto& list) {
    std::string out;
    for (const auto& s : list) {
      // Serves both filters: one trims a vector of sessions in place, the other answers pointers
      // to them.
      if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(s)>>) {
        out += s->id;
      } else {
        out += s.id;
      }
    }
    return out;
  };

  auto kept = all;
  select_sessions_by_agent(kept, "a");
  // Agent ids match exactly, so "A" and " a" drop out, and the survivors keep their order.
  EXPECT_EQ(ids(kept), "14");

  kept = all;
  select_sessions_by_agent(kept, std::nullopt);
  EXPECT_EQ(ids(kept), "12345");

  kept = all;
  select_sessions_by_agent(kept, "x");
  EXPECT_TRUE(kept.empty());

  auto refs = sessions_of_agent(all, "a");
  EXPECT_EQ(ids(refs), "14");
  ASSERT_EQ(refs.size(), 2u);
  // The pointers lead into the caller's vector, so they hold only while it lives unchanged;
  // session 4 is element 3.
  EXPECT_EQ(refs[1], &all[3]);
  EXPECT_TRUE(sessions_of_agent(all, "B").empty());
}

TEST(ToolCallTest, CollectStreamedCalls) {
  // Arguments must be one complete JSON document: empty text, a cut-off object, two documents in a
  // row and plain words each drop their call. Surrounding spaces and a non-object such as an array
  // are accepted.
  StreamedToolCalls calls = {
      {"c1", {"read", "{}"}},
      {"c2", {"write", ""}},
      {"c3", {"shell", R"({"cmd":"ls","args":[)"}},
      {"c4", {"fetch", R"( {"url":"http://x","n":1.5} )"}},
      {"c5", {"list", "[1,2]"}},
      {"c6", {"bad", "{} {}"}},
      {"c7", {"dup", "not json"}},
  };
  auto out = collect_streamed_tool_calls(std::move(calls));
  const std::vector<ToolCall> expected = {
      {"c1", "read", Json::object()},
      {"c4", "fetch", Json::parse(R"({"url":"http://x","n":1.5})")},
      {"c5", "list", Json::parse("[1,2]")},
  };
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(out[0].arguments.is_object());

  EXPECT_TRUE(collect_streamed_tool_calls({}).empty());
  EXPECT_TRUE(collect_streamed_tool_calls({{"x", {"t", "{"}}}).empty());
}

}  // namespace
}  // namespace qv
