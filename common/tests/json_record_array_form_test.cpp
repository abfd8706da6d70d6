// Records that opt into the array form read from an array of their values in declaration order.

#include <gtest/gtest.h>

#include "common/json/record.hpp"

namespace {

struct Pair {
  std::string first;
  std::optional<std::string> second;
  bool flag = false;
};

struct LenientPair {
  std::string first;
  std::optional<std::string> second;
  bool flag = false;
};

struct Plain {
  std::string id;
};

struct Gapped {
  std::string a;
  int b = 7;
  std::string c;
};

}  // namespace

template <>
struct qv::json::RecordFields<Gapped> {
  using T = Gapped;
  static constexpr std::string_view name = "Gapped";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("a", &T::a), defaulted("b", &T::b), required("c", &T::c));
};

template <>
struct qv::json::RecordFields<Pair> {
  using T = Pair;
  static constexpr std::string_view name = "Pair";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("first", &T::first), optional("second", &T::second),
                                                 defaulted("flag", &T::flag));
};

template <>
struct qv::json::RecordFields<LenientPair> {
  using T = LenientPair;
  static constexpr std::string_view name = "LenientPair";
  static constexpr bool array_form = true;
  static constexpr size_t array_min_values = 1;
  static constexpr auto fields = std::make_tuple(required("first", &T::first), optional("second", &T::second),
                                                 defaulted("flag", &T::flag));
};

template <>
struct qv::json::RecordFields<Plain> {
  using T = Plain;
  static constexpr std::string_view name = "Plain";
  static constexpr auto fields = std::make_tuple(required("id", &T::id));
};

namespace {

using qv::json::decode;
using qv::json::DecodeError;

TEST(JsonRecordArrayForm, ValuesInOrderWithDefaultsForMissingTrailingOnes) {
  auto full = decode<Pair>(R"(["a", null, true])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, "a");
  EXPECT_FALSE(full->second);
  EXPECT_TRUE(full->flag);
  // A defaulted value may be left off; an optional one holds its place, as null.
  auto short_one = decode<Pair>(R"(["a", null])");
  ASSERT_TRUE(short_one);
  EXPECT_FALSE(short_one->flag);
  EXPECT_EQ(qv::json::to_json(*short_one), R"({"first":"a","flag":false})");
  auto without_optional = decode<Pair>(R"(["a"])");
  ASSERT_FALSE(without_optional);
  EXPECT_EQ(without_optional.error().render(),
            "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
  // A record whose form lets its optional values be left off says from where.
  auto lenient = decode<LenientPair>(R"(["a"])");
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->second);
}

TEST(JsonRecordArrayForm, Errors) {
  struct Case {
    const char* text;
    const char* rendered;
    DecodeError::Kind kind;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2",
       DecodeError::Kind::Data},
      {R"(["a",null,true,1])", "trailing characters at line 1 column 16", DecodeError::Kind::Syntax},
      {R"(["a",5])", "[1]: invalid type: integer `5`, expected a string at line 1 column 6",
       DecodeError::Kind::Data},
  };
  for (const auto& c : cases) {
    auto r = decode<Pair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render(), c.rendered) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
  // Records that do not opt in keep refusing arrays.
  auto plain = decode<Plain>(R"(["x"])");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "invalid type: sequence, expected struct Plain");
}

}  // namespace

// A short array names the index of the first required field it lacks, not its own length: the
// defaulted fields before that one are filled in.
TEST(JsonRecordArrayForm, InvalidLengthNamesTheFirstMissingRequiredField) {
  auto one = decode<Gapped>(R"(["x"])");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 2, expected struct Gapped with 3 elements");
  auto two = decode<Gapped>(R"(["x",1])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "invalid length 2, expected struct Gapped with 3 elements");
  auto none = decode<Gapped>("[]");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "invalid length 0, expected struct Gapped with 3 elements");
}
