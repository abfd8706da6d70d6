// Fields that read an older key as well, and records that keep the members they do not know.
#include <gtest/gtest.h>

#include "common/json/record.hpp"

namespace {

struct Keeper {
  std::string id;
  std::optional<std::string> seen_at;
  qv::Json unknown = qv::Json::object();
};

}  // namespace

template <>
struct qv::json::RecordFields<Keeper> {
  using T = Keeper;
  static constexpr std::string_view name = "Keeper";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), also_reads(optional("seen_at", &T::seen_at), "seenAt"), rest(&T::unknown));
};

namespace {

TEST(JsonRecordRest, UnknownMembersSurviveARewriteInTheirOrder) {
  auto k = qv::json::from_json<Keeper>(R"({"z":[1,{"b":2}],"id":"a","m":"x","z":3})");
  ASSERT_TRUE(k) << k.error().message();
  // `id` moves to the front because it is a declared field. `z` is unknown and occurs twice: it
  // keeps its first place, ahead of `m`, and takes its last value, 3, not the array.
  EXPECT_EQ(qv::json::to_json(*k), R"({"id":"a","z":3,"m":"x"})");
  EXPECT_EQ(qv::json::to_json_pretty(Keeper{"b", std::nullopt, qv::Json::object()}), "{\n  \"id\": \"b\"\n}");
}

TEST(JsonRecordRest, AliasReadsAsTheFieldAndIsWrittenUnderItsOwnKey) {
  auto k = qv::json::from_json<Keeper>(R"({"id":"a","seenAt":"t"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->seen_at, "t");
  EXPECT_TRUE(k->unknown.empty());
  EXPECT_EQ(qv::json::to_json(*k), R"({"id":"a","seen_at":"t"})");

  auto both = qv::json::from_json<Keeper>(R"({"id":"a","seen_at":"t","seenAt":"u"})");
  ASSERT_FALSE(both);
  // The message names the field's own key though the repeat came in through the alias. Column 33
  // is the colon right after `seenAt`.
  EXPECT_EQ(both.error().message(), "duplicate field `seen_at` at line 1 column 33");
  auto missing = qv::json::from_json<Keeper>(R"({"x":1})");
  ASSERT_FALSE(missing);
  // Column 7 is the closing brace: only there is it certain that no `id` will come.
  EXPECT_EQ(missing.error().message(), "missing field `id` at line 1 column 7");
}

TEST(JsonRecordRest, ABadUnknownValueIsStillASyntaxError) {
  // An unknown value is parsed too, so `[1,}` fails here.
  auto k = qv::json::from_json<Keeper>(R"({"id":"a","x":[1,}})");
  ASSERT_FALSE(k);
}

}  // namespace
