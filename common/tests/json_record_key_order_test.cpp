// A record's members are looked for from the field after the last one read, as writing puts them in
// declaration order; members in any other order, repeated, under an older key or unknown must read
// exactly as before, with the same errors at the same places.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"

namespace {

struct Step {
  std::string name;
  uint32_t count = 5;
};

struct Row {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  uint8_t level = 0;
  std::optional<Step> step;
  std::map<std::string, uint8_t> marks;
  std::optional<std::string> seen_at;
  bool done = false;
};

struct KeptRow {
  std::string id;
  qv::Json unknown = qv::Json::object();
  std::optional<std::string> seen_at;
  uint8_t level = 0;
};

// An older key of the first field that is also the key of a later one: the first declared reads it.
struct Overlap {
  int a = 0;
  int b = 0;
};

}  // namespace

template <>
struct qv::json::RecordFields<Step> {
  static constexpr std::string_view name = "Step";
  static constexpr auto fields =
      std::make_tuple(required("name", &Step::name), defaulted("count", &Step::count));
};

template <>
struct qv::json::RecordFields<Row> {
  using T = Row;
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), optional("note", &T::note), defaulted("tags", &T::tags),
      required("level", &T::level), optional("step", &T::step), omit_empty("marks", &T::marks),
      also_reads(optional("seen_at", &T::seen_at), "seenAt"), defaulted("done", &T::done));
};

template <>
struct qv::json::RecordFields<KeptRow> {
  using T = KeptRow;
  static constexpr std::string_view name = "KeptRow";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), rest(&T::unknown),
                      also_reads(optional("seen_at", &T::seen_at), "seenAt"), defaulted("level", &T::level));
};

template <>
struct qv::json::RecordFields<Overlap> {
  using T = Overlap;
  static constexpr std::string_view name = "Overlap";
  static constexpr auto fields =
      std::make_tuple(also_reads(defaulted("a", &T::a), "b"), defaulted("b", &T::b));
};

namespace {

using qv::json::decode;
using qv::json::to_json;

std::string error_of(std::string_view text) {
  auto read = decode<Row>(text);
  return read ? std::string("(read)") : read.error().render();
}

TEST(JsonRecordKeyOrder, MembersInAnyOrderReadAsInDeclaredOrder) {
  const std::vector<std::string> members = {
      R"("id":"a")",
      R"("note":"n")",
      R"("tags":["t","u"])",
      R"("level":7)",
      R"("seenAt":"s")",
      R"("done":true)",
      R"("step":{"count":2,"name":"x"})",
      R"("zz":[1,{"id":"no"}])",
  };
  const std::string expected =
      R"({"id":"a","note":"n","tags":["t","u"],"level":7,"step":{"name":"x","count":2},"seen_at":"s","done":true})";
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t orders = 0;
  do {
    std::string text = "{";
    for (size_t i : order) text += (text.size() > 1 ? "," : "") + members[i];
    text += "}";
    auto read = decode<Row>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().render();
    ASSERT_EQ(to_json(*read), expected) << text;
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 40320u);
}

TEST(JsonRecordKeyOrder, RepeatsAreRefusedWhereverTheyFall) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // The repeat is the very field looked for first.
      {R"({"note":"n","id":"a","note":"m"})", "duplicate field `note` at line 1 column 28"},
      // After the last field the search starts again at the first.
      {R"({"id":"a","level":1,"done":true,"id":"b"})", "duplicate field `id` at line 1 column 37"},
      {R"({"id":"a","id":"a","level":1})", "duplicate field `id` at line 1 column 15"},
      // A field read under its older key, then its own, and the other way round.
      {R"({"id":"a","level":1,"seenAt":"t","seen_at":"u"})", "duplicate field `seen_at` at line 1 column 43"},
      {R"({"seen_at":"t","id":"a","level":1,"seenAt":"u"})", "duplicate field `seen_at` at line 1 column 43"},
      {R"({"done":false,"seen_at":"t","seenAt":"u","id":"a","level":1})",
       "duplicate field `seen_at` at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // Where an older key is also a later field's key, the first declared field reads it, in every
  // order.
  auto only_b = decode<Overlap>(R"({"b":2})");
  ASSERT_TRUE(only_b);
  EXPECT_EQ(only_b->a, 2);
  EXPECT_EQ(only_b->b, 0);
  for (const char* text : {R"({"a":1,"b":2})", R"({"b":2,"a":1})", R"({"b":2,"b":3})"}) {
    auto read = decode<Overlap>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, "duplicate field `a`") << text;
  }
}

TEST(JsonRecordKeyOrder, UnknownMembersBetweenKnownOnesAreSkippedOrKept) {
  auto row =
      decode<Row>(R"({"x":1,"id":"a","":"e","note":"n","y":{"id":"z","level":300},"level":2,"z":[1,"a"]})");
  ASSERT_TRUE(row) << row.error().render();
  EXPECT_EQ(to_json(*row), R"({"id":"a","note":"n","tags":[],"level":2,"done":false})");

  // Kept in the order first read, a repeat taking the last value in place, written at the rest
  // field's place; an empty key is an unknown one, not the rest field's.
  auto kept = decode<KeptRow>(R"({"q":1,"id":"a","r":{"s":2},"seenAt":"t","":0,"level":3,"q":[4]})");
  ASSERT_TRUE(kept) << kept.error().render();
  EXPECT_EQ(to_json(*kept), R"({"id":"a","q":[4],"r":{"s":2},"":0,"seen_at":"t","level":3})");
  auto repeated = decode<KeptRow>(R"({"id":"a","q":1,"level":3,"id":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().render(), "duplicate field `id` at line 1 column 31");
}

TEST(JsonRecordKeyOrder, ErrorsInsideMembersKeepTheirPathAndPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"a","note":"n","level":1,"step":{"name":"s","count":-2}})",
       "step.count: invalid value: integer `-2`, expected u32 at line 1 column 60"},
      {R"({"level":1,"step":{"count":1,"name":2},"id":"a"})",
       "step.name: invalid type: integer `2`, expected a string at line 1 column 37"},
      {"{\n  \"id\": \"a\",\n  \"level\": 300\n}",
       "level: invalid value: integer `300`, expected u8 at line 3 column 14"},
      {R"({"zz":[1,2],"id":"a","level":"1"})",
       "level: invalid type: string \"1\", expected u8 at line 1 column 32"},
      // A key written with an escape, and a map key whose value's escape reuses the reader's room.
      {R"({"\u0069d":5})", "id: invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"id":"a","level":1,"marks":{"ok":1,"a\"b":"x\ny"}})",
       "marks.a\"b: invalid type: string \"x\ny\", expected u8 at line 1 column 49"},
      {R"({"id":"a","level":1,"marks":{"k":256}})",
       "marks.k: invalid value: integer `256`, expected u8 at line 1 column 36"},
      {R"({"level":1,"note":"n"})", "missing field `id` at line 1 column 22"},
      {R"({"id":"a","level":1,"tags":["t",3]})",
       "tags[1]: invalid type: integer `3`, expected a string at line 1 column 33"},
      // A syntax error in a member that is skipped has no path.
      {R"({"id":"a","zz":[1,}})", "expected value at line 1 column 19"},
      {R"({"id":"a" "level":1})", "expected `,` or `}` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  auto kept = decode<KeptRow>(R"({"id":"a","x":[1,}})");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().render(), "expected value at line 1 column 18");
}

TEST(JsonRecordKeyOrder, NestingIsLimitedAndAReusedReaderRecovers) {
  auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"k":)";
    text += "0";
    for (size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  qv::json::JsonReader reader({});
  for (size_t depth : {126u, 127u, 128u, 200u}) {
    SCOPED_TRACE(depth);
    // As a member the record skips, inside the record's own object.
    const std::string text = R"({"id":"a","level":1,"deep":)" + nested(depth - 1) + "}";
    reader.reset(text);
    Row row;
    const bool ok = qv::json::read(reader, row) && reader.finish();
    EXPECT_EQ(ok, depth <= 127);
    if (!ok) {
      EXPECT_EQ(reader.error().message, "recursion limit exceeded");
    }
    auto value = decode<qv::Json>(nested(depth));
    EXPECT_EQ(value.has_value(), depth <= 127);

    reader.reset(R"({"id":"b","step":{"name":"s"},"level":2,"tags":["t"]})");
    Row again;
    ASSERT_TRUE(qv::json::read(reader, again) && reader.finish()) << reader.error().render();
    EXPECT_EQ(to_json(again),
              R"({"id":"b","tags":["t"],"level":2,"step":{"name":"s","count":5},"done":false})");
  }
}

}  // namespace
