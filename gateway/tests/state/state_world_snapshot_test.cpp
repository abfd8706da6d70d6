// The snapshot document: its keys, its two written forms, and how a document is read.

#include <gtest/gtest.h>

#include <string>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/state/state_world_support.hpp"

namespace qv::gateway {
namespace {

// Writes ControlStateSnapshot values out as JSON and checks the text, then reads documents back
// and checks the value or the error. The round trip on a filled snapshot is repeated on thousands
// of records, with one of them then broken. The rules table runs small documents, many built by
// minimal_with and array_of, through both json::decode and snapshot_from_json, which must agree on
// outcome and error text. The last tests feed in cut-off text and a bad byte. This list holds the
// top-level keys in the order they must be written, and array_of relies on the same positions.
const char* const kKeys[] = {"departments",
                             "tasks",
                             "entities",
                             "missions",
                             "llm_providers",
                             "llm_models",
                             "llm_mode",
                             "current_model_display",
                             "cloud_config",
                             "storage_backends",
                             "storage_items",
                             "orchestration_rules",
                             "agent_messages",
                             "agent_groups",
                             "agents",
                             "director_states",
                             "action_events",
                             "operator_feed",
                             "mission_metrics",
                             "routing_task_kind_overrides",
                             "routing_model_tier_overrides",
                             "entity_connections",
                             "entity_connection_sessions",
                             "entity_connection_events",
                             "approvals",
                             "entity_files",
                             "chat_attachments",
                             "raw_captures",
                             "external_agent_runs",
                             "verifications"};

// The eleven required keys and nothing else.
const std::string kMinimal =
    R"({"departments":[],"tasks":[],"entities":[],"llm_providers":[],"llm_models":[],"llm_mode":"balance",)"
    R"("current_model_display":"m","cloud_config":{},"storage_backends":[],"storage_items":[],)"
    R"("orchestration_rules":[]})";

// kMinimal with `extra` members added before the closing brace.
std::string minimal_with(const std::string& extra) {
  // `extra` must not be empty, or the comma would be left dangling. It is pasted in unchecked, so
  // a case can repeat a key or add malformed text on purpose.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

// An array form with the first `n` values of a valid document (values past the twelfth are empty).
std::string array_of(size_t n) {
  // Values go by position in kKeys: index 6 is llm_mode, 7 is current_model_display and 8 is
  // cloud_config, so those are two strings and an object among the lists.
  const char* const values[] = {"[]",           "[]",     "[]", "[]", "[]", "[]",
                                R"("balance")", R"("m")", "{}", "[]", "[]", "[]"};
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    if (i < 12) {
      out += values[i];
    } else {
      // Positions 12 and 18 to 20 are agent_messages, mission_metrics and the two routing
      // overrides, which read from an object; a list there would be refused for its type before
      // the length mattered. Index 30, the 31st value, has no key and gets a list.
      const bool map = i == 12 || (i >= 18 && i <= 20);
      out += map ? "{}" : "[]";
    }
  }
  return out + "]";
}

TEST(WorldSnapshotFormat, BothFormsReadBackEqualWithThirtyKeysInOrder) {
  const ControlStateSnapshot snap = world_test::full_snapshot();
  const std::string compact = json::to_json(snap);
  const std::string pretty = json::to_json_pretty(snap);
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(compact).value(), snap);
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(pretty).value(), snap);
  // snapshot_to_json has to give the same bytes as the general writers, with its flag choosing the
  // pretty form.
  EXPECT_EQ(snapshot_to_json(snap, false), compact);
  EXPECT_EQ(snapshot_to_json(snap, true), pretty);

  // Key order, checked on the raw text so nothing reorders it on the way.
  size_t at = 0;
  for (const char* key : kKeys) {
    // The line break and exactly two spaces tie the match to the top level. A department also has
    // an "agents" member, but it sits six spaces in and cannot be taken for the collection.
    const std::string needle = std::string("\n  \"") + key + "\": ";
    const size_t found = pretty.find(needle, at);
    ASSERT_NE(found, std::string::npos) << key;
    // The next search starts after this match, so a key written too early is not found again and
    // the assertion names it.
    at = found + 1;
  }
  // With all thirty names found above, a size of 30 leaves no room for another key.
  EXPECT_EQ(Json::parse(compact).size(), 30u);

  // The pretty form: two spaces per level, empty containers inline, no final line break; the same
  // content as the compact form apart from whitespace.
  EXPECT_EQ(pretty.rfind("\n}"), pretty.size() - 2);
  EXPECT_NE(pretty.find("\n    {\n      \"id\": \"1\",\n"), std::string::npos);
  const std::string empty_pretty = json::to_json_pretty(ControlStateSnapshot{});
  EXPECT_NE(empty_pretty.find("\"tasks\": [],\n"), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(pretty), Json::parse(compact));
  // Quoted text, non-ASCII and control characters keep only the escapes JSON requires.
  EXPECT_NE(compact.find(R"("Stratégie \"A\"")"), std::string::npos);
  EXPECT_NE(compact.find(R"("Write é\ttab")"), std::string::npos);
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so it
  // shows that counters are written as unsigned integers.
  EXPECT_NE(compact.find(R"("missions_created":18446744073709551615)"), std::string::npos);
}

// A world with thousands of tasks and captures is read by slices side by side; what comes out is
// what one pass reads, in order, and a fault anywhere in a slice is reported as one pass reports it.
TEST(WorldSnapshotFormat, ALargeWorldReadsTheSameAsOnePassReadsIt) {
  ControlStateSnapshot snap = world_test::full_snapshot();
  // Copied rather than referenced, because the lists are cleared before the copies are made from
  // these models.
  const Task model = snap.tasks.front();
  const RawCapture capture_model = snap.raw_captures.front();
  snap.tasks.clear();
  for (size_t i = 0; i < 9000; ++i) {
    Task t = model;
    t.id = "task-" + std::to_string(i);
    // Every third title holds quotes, brackets and commas inside a string. A reader that took
    // those for the end of a record would split the list in the wrong place.
    t.title = i % 3 ? "plain" : "with \"quotes\", brackets ] } and a comma,";
    snap.tasks.push_back(std::move(t));
  }
  for (size_t i = 0; i < 5000; ++i) {
    RawCapture c = capture_model;
    c.id = "capture-" + std::to_string(i);
    snap.raw_captures.push_back(std::move(c));
  }
  for (const bool pretty : {false, true}) {
    const std::string text = pretty ? json::to_json_pretty(snap) : json::to_json(snap);
    // Guards the test itself: the text must stay above 1048576 bytes, or the checks below would
    // say nothing about a large document.
    ASSERT_GT(text.size(), 1u << 20);
    auto read = snapshot_from_json(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, snap) << (pretty ? "pretty" : "compact");

    // A task deep in a slice that is not a task.
    std::string broken = text;
    const size_t at = broken.find("\"task-7777\"");
    ASSERT_NE(at, std::string::npos);
    // Turns the nearest brace before the id into a bracket. One character replaces one, so the
    // text keeps its length and later positions do not move.
    broken.replace(broken.rfind('{', at), 1, "[");
    auto refused = snapshot_from_json(broken);
    auto one_pass = json::from_json<ControlStateSnapshot>(broken);
    ASSERT_FALSE(refused);
    ASSERT_FALSE(one_pass);
    // The whole messages are compared, so the sliced read must name the same fault in the same
    // place as the single pass.
    EXPECT_EQ(refused.error().message(), one_pass.error().message());
  }
}

TEST(WorldSnapshotFormat, ReadingRules) {
  struct Case {
    std::string doc;
    std::string error;  // empty: reads; else the start of the error message
  };
  // 130 lists inside an object. Placed as a task's metadata, they lie below the document, the task
  // list, the task and that object, which makes 134 levels in all.
  std::string deep_listed = R"({"a":)" + std::string(130, '[') + std::string(130, ']') + "}";
  const std::string task =
      R"({"id":"t","title":"x","dept":"d","roles":[],"status":"queued","tries":"0","progress":1,)"
      R"("requires_human_approval":false,"created_at":"2025-01-01T00:00:00+00:00"})";
  std::string deep_task = task;
  // Inserts before the task's closing brace, making metadata its last member.
  deep_task.insert(deep_task.size() - 1, R"(,"metadata":)" + deep_listed);
  // Some results depend on order. A document lacking both tasks and cloud_config names tasks, the
  // earlier key. A second llm_mode is refused as a duplicate before its wrong type is looked at,
  // yet a lone llm_mode of 5 is reported ahead of the missing keys. Unlisted keys may repeat, but
  // their values must still be valid JSON. Three array values give "invalid length 4", not 3:
  // missions at index 3 may be absent, so the first value truly missed is llm_providers at index
  // 4.
  const Case cases[] = {
      {kMinimal, ""},
      {kMinimal + "\n", ""},
      {"{}", "missing field `departments`"},
      {R"({"departments":[],"entities":[],"llm_providers":[],"llm_models":[],"llm_mode":"x",)"
       R"("current_model_display":"m","storage_backends":[],"storage_items":[],"orchestration_rules":[]})",
       "missing field `tasks`"},
      {minimal_with(R"("missions":null)"), "missions: invalid type: null, expected a sequence"},
      {minimal_with(R"("llm_mode":5)"), "duplicate field `llm_mode`"},
      {minimal_with(R"("tasks":[])"), "duplicate field `tasks`"},
      {R"({"llm_mode":5})", "llm_mode: invalid type: integer `5`, expected a string"},
      {R"({"departments":[],"tasks":[],"entities":[],"llm_providers":[],"llm_models":[],"llm_mode":"b",)"
       R"("current_model_display":"m","cloud_config":"x"})",
       "cloud_config: invalid type: string \"x\", expected struct CloudConfig"},
      {minimal_with(R"("agent_messages":[])"), "agent_messages: invalid type: sequence, expected a map"},
      {minimal_with(R"("unlisted":{"a":[1,{"b":null}],"c":"d"},"unlisted":1)"), ""},
      {minimal_with(R"("unlisted":[1,})"), "expected value"},
      {minimal_with(R"("mission_metrics":{"a":1,"a":18446744073709551615})"), ""},
      {minimal_with(R"("mission_metrics":{"a":-1})"), "mission_metrics.a: invalid value: integer `-1`"},
      {minimal_with(R"("mission_metrics":{"a":5.0})"),
       "mission_metrics.a: invalid type: floating point `5.0`"},
      {minimal_with(R"("mission_metrics":{"a":5e0})"), "mission_metrics.a: invalid type: floating point"},
      {minimal_with(R"("mission_metrics":{"a":18446744073709551616})"), "mission_metrics.a: invalid"},
      {array_of(12), ""},
      {array_of(30), ""},
      {array_of(11), "invalid length 11, expected struct ControlStateSnapshot with 30 elements"},
      {array_of(3), "invalid length 4, expected struct ControlStateSnapshot with 30 elements"},
      {array_of(0), "invalid length 0, expected struct ControlStateSnapshot with 30 elements"},
      {array_of(31), "trailing characters"},
      {kMinimal + kMinimal, "trailing characters"},
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
      {"null", "invalid type: null, expected struct ControlStateSnapshot"},
      {"\"x\"", "invalid type: string \"x\", expected struct ControlStateSnapshot"},
      {R"({"tasks":[)" + deep_task + "]}", "recursion limit exceeded"},
      {R"({"tasks":[)" + task + "," +
           std::string(task).replace(task.find("\"progress\":1"), 12, "\"progress\":\"x\"") + "]}",
       "tasks[1].progress: invalid type: string \"x\", expected u8"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<ControlStateSnapshot>(c.doc);
    const std::string shown = c.doc.size() > 200 ? c.doc.substr(0, 200) + "..." : c.doc;
    // The saving and loading entry point reads the same and fails with the same text.
    auto via = snapshot_from_json(c.doc);
    // Has to stop the test on a mismatch, since the next check calls r.error() whenever `via`
    // failed, which needs `r` to have failed too.
    ASSERT_EQ(via.has_value(), r.has_value()) << shown;
    if (!via) {
      EXPECT_EQ(via.error().message(), r.error().render()) << shown;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << shown << "\n" << (r ? "" : r.error().render());
      continue;
    }
    ASSERT_FALSE(r) << shown;
    const std::string got = r.error().render();
    // Searching back from position 0 can match only at the start, so this is a prefix test; the
    // rest of the message, such as the position checked next, is left free.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << shown << "\n got: " << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }

  // What the minimal document reads to, and that the later of two equal metric names wins.
  auto minimal = json::from_json<ControlStateSnapshot>(kMinimal).value();
  EXPECT_EQ(minimal.llm_mode, "balance");
  // Optional collections that the document leaves out come back empty instead of failing the read.
  EXPECT_TRUE(minimal.missions.empty() && minimal.agent_messages.empty() && minimal.verifications.empty());
  auto metrics =
      json::from_json<ControlStateSnapshot>(minimal_with(R"("mission_metrics":{"a":1,"a":7})")).value();
  EXPECT_EQ(metrics.mission_metrics.at("a"), 7u);
}

TEST(WorldSnapshotFormat, CutShortAnywhereNeverReads) {
  const std::string doc = json::to_json_pretty(world_test::full_snapshot());
  // `n` stays below the full size, so each piece lacks at least the closing brace. This works
  // because the pretty form ends without a line break; with one, a piece missing only that break
  // would still read.
  for (size_t n = 0; n < doc.size(); n += 7) {
    auto r = json::decode<ControlStateSnapshot>(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(r) << n;
  }
}

TEST(WorldSnapshotFormat, InvalidUtf8InAStringIsRefused) {
  const std::string doc = minimal_with("\"unused\":\"ok\"");
  std::string bad = kMinimal;
  // 0xFF occurs nowhere in valid UTF-8. It takes the place of the second "a", so the value stays
  // seven bytes long and the JSON around it is intact.
  bad.replace(bad.find("balance"), 7,
              "bal\xFF"
              "nce");
  auto r = json::decode<ControlStateSnapshot>(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid unicode code point");
  // The counterpart: an unknown key with an ordinary string reads, so the refusal above comes from
  // the byte.
  EXPECT_TRUE(json::decode<ControlStateSnapshot>(doc));
}

}  // namespace
}  // namespace qv::gateway
