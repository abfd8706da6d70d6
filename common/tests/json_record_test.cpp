/*
 * Reads JSON text into records, strings, floats and free-form values, writes them back, and pins
 * the exact output and error texts. `Sample` brings the field kinds and value types together; its
 * `RecordFields` entry ties members to keys, and reading and writing both follow that entry. Most
 * tests are tables whose loop feeds each row through a read or a write. The string tests move
 * special bytes through plain text and compare with simple expectations. The specialisations must
 * stand before the first test that uses a `Sample`, since the templates are instantiated there.
 */
#include "common/json/record.hpp"
#include "common/json/utf8.hpp"
#include "common/json/written_form.hpp"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

enum class Color { Red, DeepBlue };

struct Inner {
  std::string name;
  uint32_t count = 5;
};

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // Eight bits, so 255 is the largest level that reads; 256 and -1 are refused rather than
  // wrapped.
  uint8_t level = 0;
  bool flag = false;
  std::optional<Json> meta;
  std::optional<Inner> inner;
  std::optional<Color> color;
  std::optional<int64_t> code;
  std::optional<double> ratio;
  std::optional<std::string> owner;
};

}  // namespace

// The specialisations stand between two unnamed namespaces because C++ wants them in a namespace
// that encloses the primary template; the types themselves can stay local.
template <>
struct EnumWire<Color> {
  static constexpr std::string_view type_name = "Color";
  // In the order of the enumerators: `DeepBlue` has value 1 and its text is at index 1. A new
  // enumerator needs its entry at the same place in both arrays.
  static constexpr std::array<std::string_view, 2> wire = {"red", "deep-blue"};
  static constexpr std::array<std::string_view, 2> names = {"Red", "DeepBlue"};
};

template <>
struct RecordFields<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("name", &Inner::name), defaulted("count", &Inner::count));
};

template <>
struct RecordFields<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order here is the order of writing. `required` fails when the key is absent; `defaulted`
  // then keeps the member's initial value, but refuses null; `optional` takes absent or null as
  // empty and is left out when empty; `nullable` may be absent too, yet is written as null.
  static constexpr auto fields = std::make_tuple(
      required("id", &Sample::id), optional("note", &Sample::note), required("tags", &Sample::tags),
      required("level", &Sample::level), defaulted("flag", &Sample::flag), optional("meta", &Sample::meta),
      optional("inner", &Sample::inner), optional("color", &Sample::color), optional("code", &Sample::code),
      optional("ratio", &Sample::ratio), nullable("owner", &Sample::owner));
};

namespace {

TEST(JsonRecord, SmallestRecordWritesDeclaredOrder) {
  auto s = from_json<Sample>(R"({"level":3,"tags":[],"id":"x"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(to_json(*s), R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null})");
}

TEST(JsonRecord, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors inside a value name its path, as in `inner.count`. In the first row, column 21 is the
  // closing brace, where the absence of `id` becomes certain; in the row with a stray `x`, column
  // 32 is that `x`. Rows may leave out the position, since the check is a search.
  const Case cases[] = {
      {R"({"tags":[],"level":1})", "missing field `id` at line 1 column 21"},
      {R"({"id":"a","id":"b","tags":[],"level":1})", "duplicate field `id`"},
      {R"({"id":"a","tags":[],"level":256})", "level: invalid value: integer `256`, expected u8"},
      {R"({"id":"a","tags":[],"level":-1})", "level: invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","tags":[],"level":1.0})", "level: invalid type: floating point `1.0`, expected u8"},
      {R"({"id":"a","tags":[],"level":"1"})", "level: invalid type: string \"1\", expected u8"},
      {R"({"id":null,"tags":[],"level":1})", "id: invalid type: null, expected a string"},
      {R"({"id":"a","tags":[1],"level":1})", "tags[0]: invalid type: integer `1`, expected a string"},
      {R"({"id":"a","tags":null,"level":1})", "tags: invalid type: null, expected a sequence"},
      {R"({"id":"a","tags":[],"level":1,"flag":null})", "flag: invalid type: null, expected a boolean"},
      {R"({"id":"a","tags":[],"level":1,"inner":{}})", "inner: missing field `name`"},
      {R"({"id":"a","tags":[],"level":1,"inner":{"name":"n","count":-2}})",
       "inner.count: invalid value: integer `-2`, expected u32"},
      {R"({"id":"a","tags":[],"level":1,"color":"Red"})",
       "color: unknown variant `Red`, expected one of `red`, `deep-blue`"},
      {R"({"id":"a","tags":[],"level":1,"code":9223372036854775808})",
       "code: invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
      {R"({"id":"a","tags":[],"level":1} x)", "trailing characters at line 1 column 32"},
      {R"({"id":"a",})", "trailing comma"},
      {R"({"id":"a")", "EOF while parsing an object"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto s = from_json<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << s.error().message();
  }
}

// One reader reset onto each text in turn reads it exactly as a new reader would: a failure left
// half-way (inside a nested record, an array, with a path pushed) leaves nothing behind for the
// next text, neither the error nor the path nor the open containers.
TEST(JsonRecord, AReaderResetReadsEachTextAsANewReaderWould) {
  const std::string good =
      R"({"id":"a","tags":["t","u"],"level":2,"inner":{"name":"n","count":7},"meta":{"k":[1,{"z":null}]}})";
  // Failing texts come both singly and in pairs, with a good one after each group, so leftovers
  // would show in an error text as well as in a value. The row ending in `[1,2,` stops with four
  // containers open.
  const char* texts[] = {
      R"({"id":"a","tags":[],"level":1,"inner":{"name":"n","count":-2}})",
      good.c_str(),
      R"({"id":"a","tags":[1],"level":1})",
      R"({"id":"a","tags":["x","y"],"level":1,"inner":{"name":"n","count":-2}})",
      good.c_str(),
      R"({"id":"a",)",
      R"({"tags":[],"level":1})",
      good.c_str(),
      R"({"id":"a","tags":[],"level":1,"meta":{"deep":{"deeper":[1,2,)",
      good.c_str(),
  };
  JsonReader reused({});
  for (const char* text : texts) {
    reused.reset(text);
    Sample again;
    // `finish` is skipped after a failed read, so the error compared below is the read's own.
    const bool ok_again = read(reused, again) && reused.finish();
    JsonReader fresh(text);
    Sample first;
    const bool ok_first = read(fresh, first) && fresh.finish();
    ASSERT_EQ(ok_again, ok_first) << text;
    if (ok_first) {
      EXPECT_EQ(to_json(again), to_json(first)) << text;
    } else {
      EXPECT_EQ(reused.error().render(), fresh.error().render()) << text;
    }
  }
}

TEST(JsonRecord, OptionalsNullUnknownKeysAndNesting) {
  auto s =
      from_json<Sample>(R"({"id":"a","note":null,"x":{"deep":[1,{"y":null}]},"tags":["t"],"level":255,)"
                        R"("meta":{"b":1,"a":[true,null,1.5,-3]},"inner":{"name":"n"},"color":"deep-blue",)"
                        R"("code":-9223372036854775808,"ratio":2,"owner":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->note);
  EXPECT_EQ(s->inner->count, 5u);
  // The sign must count in the range check: without it, 9223372036854775808 is refused as i64 in
  // ReadErrors.
  EXPECT_EQ(s->code, INT64_MIN);
  // The null `note` and the unknown `x` are gone, `count` has its default 5, and the integer 2
  // read into a double comes back as 2.0. Inside `meta`, `b` stays before `a`, as free-form values
  // keep their key order.
  EXPECT_EQ(to_json(*s),
            R"({"id":"a","tags":["t"],"level":255,"flag":false,"meta":{"b":1,"a":[true,null,1.5,-3]},)"
            R"("inner":{"name":"n","count":5},"color":"deep-blue","code":-9223372036854775808,"ratio":2.0,)"
            R"("owner":null})");
}

TEST(JsonRecord, WrittenFormIsRecognisedOnlyWhereWritingGivesTheTextBack) {
  // False does not prove that writing would change the text: the row with `a\"b` holds the very
  // escape the writer uses for a quote, yet false is expected. Only true is a promise, and the
  // loop checks it by reading and writing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null})", true},
      {R"({"id":"a","note":"n","tags":["t"],"level":255,"flag":true,"meta":{"b":1,"a":[true,null,1.5,-3]},)"
       R"("inner":{"name":"n","count":5},"color":"deep-blue","code":-9,"ratio":2.0,"owner":"o"})",
       true},
      {R"({"id":"café ✓","note":"","tags":[],"level":3,"flag":false,"owner":null})", true},
      // White space anywhere.
      {R"({"id":"x", "tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id": "x","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"( {"id":"x","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null} )", false},
      {R"({"id":"x","tags":[ ],"level":3,"flag":false,"owner":null})", false},
      // Members writing would add, drop, move or spell otherwise.
      {R"({"id":"x","tags":[],"level":3,"flag":false})", false},
      {R"({"id":"x","tags":[],"level":3,"owner":null})", false},
      {R"({"tags":[],"id":"x","level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","note":null,"tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"ratio":2,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"ratio":1e0,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"inner":{"name":"n"},"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"meta":{"a":1.50},"owner":null})", false},
      {R"({"id":"\u0078","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"a\"b","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"\u0069d":"x","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","id":"x","tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","zz":1,"tags":[],"level":3,"flag":false,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null,"zz":1})", false},
      // Texts that do not read at all.
      {R"({"id":"x","tags":[],"level":300,"flag":false,"owner":null})", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null)", false},
      {R"({"id":"x","tags":[],"level":3,"flag":false,"owner":null}x)", false},
      {"", false},
      {"{}", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_written_form<Sample>(text), written);
    if (written) {
      auto read = decode<Sample>(text);
      ASSERT_TRUE(read) << read.error().render();
      EXPECT_EQ(to_json(*read), text);
    }
  }
}

TEST(JsonRecord, PrettyAndCompactCarrySameContent) {
  auto s = from_json<Sample>(R"({"id":"a","tags":[],"level":1,"meta":{"k":[],"o":{}},"inner":{"name":"n"}})");
  ASSERT_TRUE(s);
  const std::string pretty = to_json_pretty(*s);
  // Empty arrays and objects stay on one line; filled ones indent by two spaces a level. `count`
  // appears though the text did not give it.
  EXPECT_EQ(pretty, R"({
  "id": "a",
  "tags": [],
  "level": 1,
  "flag": false,
  "meta": {
    "k": [],
    "o": {}
  },
  "inner": {
    "name": "n",
    "count": 5
  },
  "owner": null
})");
  auto back = from_json<Sample>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), to_json(*s));
}

TEST(JsonRecord, ValueRoundTrip) {
  Sample s;
  s.id = "v";
  s.meta = Json::parse(R"({"z":1,"a":2})");
  Json v = to_json_value(s);
  // The record's declared order holds in the value too; sorted keys would put `flag` first.
  EXPECT_EQ(v.begin().key(), "id");
  auto back = from_json_value<Sample>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->meta->dump(), R"({"z":1,"a":2})");
}

TEST(JsonWriterTest, StringsAndFloats) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each stray byte turns into U+FFFD, the bytes EF BF BD: 0xFF, which never occurs in UTF-8, and
  // a final 0xC3 whose second byte is lacking. Valid two- and three-byte sequences pass unescaped.
  const Case strings[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nt\t\x01", R"("q\"b\\n\nt\t\u0001")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFFz\xC3", "\"bad\xEF\xBF\xBDz\xEF\xBF\xBD\""},
  };
  for (const auto& c : strings) EXPECT_EQ(to_json(c.in), c.out);
  // A whole number keeps `.0`, so it still reads as floating point. JSON has no spelling for NaN
  // or infinity, which become null.
  const std::pair<double, const char*> floats[] = {
      {0.0, "0.0"},   {0.25, "0.25"},    {100.0, "100.0"},       {0.1, "0.1"},
      {-2.5, "-2.5"}, {1e300, "1e+300"}, {std::nan(""), "null"}, {INFINITY, "null"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(to_json(v), text);
}

TEST(JsonReaderTest, StringEscapesAndDepth) {
  // The halves d83d and de00 make one character: 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four
  // bytes in UTF-8. `\/` is a legal escape for a plain slash.
  auto s = from_json<std::string>(R"("a\u00e9\ud83d\ude00\/\"")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\xC3\xA9\xF0\x9F\x98\x80/\"");
  EXPECT_FALSE(from_json<std::string>(R"("\ud83d")"));
  EXPECT_FALSE(from_json<std::string>("\"a\x01\""));
  EXPECT_FALSE(from_json<std::string>("\"\xC3(\""));
  // Both texts are balanced, so only depth tells them apart: 127 nested arrays read, 128 do not.
  std::string deep127(127, '['), deep128(128, '[');
  deep127 += std::string(127, ']');
  deep128 += std::string(128, ']');
  EXPECT_TRUE(from_json<Json>(deep127));
  auto too_deep = from_json<Json>(deep128);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

// Plain text is passed over several bytes at a time; a byte that needs care must be caught wherever
// it falls in such a stretch, on writing and on reading.
TEST(JsonStringsTest, SpecialBytesAnywhereInLongText) {
  struct Case {
    std::string raw;      // as held in memory
    std::string written;  // as written inside the quotes
    bool reads_back;      // whether the written form, read, gives `raw` again
  };
  // 0x7F is neither escaped nor refused, unlike the control characters below 0x20. The 0xFF row
  // cannot come back, since the text written holds the replacement character.
  const Case cases[] = {
      {"\"", "\\\"", true},
      {"\\", "\\\\", true},
      {"\n", "\\n", true},
      {"\x01", "\\u0001", true},
      {"\x1F", "\\u001f", true},
      {" ", " ", true},
      {std::string(1, '\0'), "\\u0000", true},
      {"\x7F", "\x7F", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", true},
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  // The text's length moves too, so that the byte falls in each place of a last stretch shorter
  // than the bytes taken at a time.
  for (const auto& c : cases) {
    for (size_t longer = 0; longer < 8; ++longer) {
      // The plain bytes around number 24 + longer whatever `at` is: with longer 3 and at 5 there
      // are 5 before and 22 after. The upper bound is included, so the byte also stands last.
      for (size_t at = 0; at <= 24 + longer; ++at) {
        const std::string before(at, 'a');
        const std::string after(24 + longer - at, 'z');
        const std::string raw = before + c.raw + after;
        EXPECT_EQ(to_json(raw), "\"" + before + c.written + after + "\"")
            << "at " << at << " of " << raw.size();
        if (!c.reads_back) continue;
        auto back = from_json<std::string>("\"" + before + c.written + after + "\"");
        ASSERT_TRUE(back) << "at " << at << ": " << back.error().joined();
        EXPECT_EQ(*back, raw) << "at " << at;
      }
    }
  }
  for (size_t n = 0; n < 17; ++n) EXPECT_EQ(to_json(std::string(n, 'q')), "\"" + std::string(n, 'q') + "\"");
  // Unescaped, a control character or a broken sequence is refused wherever it stands.
  for (const std::string& bad :
       {std::string("\x01"), std::string("\x1F"), std::string("\xC3("), std::string("\xFF")}) {
    for (size_t at = 0; at <= 24; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + bad + std::string(24 - at, 'z') + "\"";
      EXPECT_FALSE(from_json<std::string>(text)) << "at " << at;
    }
  }
  auto unterminated = from_json<std::string>("\"" + std::string(40, 'a'));
  ASSERT_FALSE(unterminated);
  EXPECT_NE(unterminated.error().message().find("EOF while parsing a string"), std::string::npos);
}

// The scan for the end of a plain run lands on the first special byte itself, also where a special
// byte's neighbour would be marked by the borrow of the word-wide arithmetic (a quote then '#', a
// nul then 0x01), and never past it.
TEST(JsonStringsTest, TheScanStopsAtTheFirstSpecialByte) {
  // Built from a list because a string made from a literal would end at the nul. `#` (0x23) is one
  // above the quote (0x22) and `]` (0x5D) one above the backslash (0x5C): plain bytes that a
  // borrow from the neighbour could mark wrongly.
  const std::string bytes{'a', ' ', '#', ']', '"', '\\', '\x00', '\x01', '\x1F', '\x7F', '\x80', '\xFF'};
  auto special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; };
  for (size_t length = 0; length <= 19; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char first : bytes) {
        for (char next : bytes) {
          std::string text(length, 'x');
          text[at] = first;
          if (at + 1 < length) text[at + 1] = next;
          for (size_t from = 0; from <= at; ++from) {
            // Found one byte at a time, as the yardstick. With length 5, at 2, a quote then `#`,
            // and from 1, it is 2; with a space in place of the quote it is 5, the end of the
            // text.
            size_t expected = from;
            while (expected < text.size() && !special(static_cast<unsigned char>(text[expected]))) ++expected;
            ASSERT_EQ(detail::skip_plain_ascii(text, from), expected)
                << "length " << length << ", at " << at << ", from " << from;
          }
        }
      }
    }
  }
}

TEST(JsonValue, EraseMovesLastIntoPlace) {
  struct Case {
    const char* before;
    const char* key;
    const char* after;
  };
  // Erasing `a` from a, b, c puts `c` in its place, so the order becomes c, b; erasing the last
  // member moves nothing. An absent key and a value that is not an object are left as they are.
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", "a", R"({"c":3,"b":2})"},
      {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2,"c":3})", "b", R"({"a":1,"c":3})"},
      {R"({"a":1})", "x", R"({"a":1})"},
      {R"([1])", "a", R"([1])"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.before);
    erase_swap_last(v, c.key);
    EXPECT_EQ(v.dump(), c.after) << c.before << " - " << c.key;
  }
}

TEST(JsonFloat32, ShortestFormThatReadsBackTheSameFloat) {
  // 0.7f widened to double is about 0.699999988, so the digits must be chosen for the float and
  // not for the double.
  EXPECT_EQ(to_json(0.7f), "0.7");
  EXPECT_EQ(to_json(1.0f), "1.0");
  EXPECT_EQ(to_json(std::numeric_limits<float>::infinity()), "null");
  auto v = from_json<std::vector<float>>("[0.1, 3, -2.5e3]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{0.1f, 3.0f, -2500.0f}));
  EXPECT_FALSE(from_json<float>("\"1\""));
}

TEST(JsonFloat32, NumbersPastTheRangeAreRefusedSoWhatIsStoredReadsBack) {
  // The largest float is about 3.40282347e38, and values from about 3.40282357e38 up, half a step
  // further, round to infinity. 3.4028235e38 lies between the two and rounds down to the largest
  // float; 3.4028236e38 lies past both. Comparing the double with the largest float would wrongly
  // refuse the former.
  const std::pair<const char*, bool> cases[] = {
      {"3.4028234e38", true},                    // the largest float
      {"-3.4028234e38", true}, {"1e-50", true},  // underflow to zero is no loss of readability
      {"1e39", false},         {"-1e39", false},
      {"3.4028235e38", true},   // its shortest form, slightly above it as a double
      {"3.4028236e38", false},  // rounds to infinity
      {"3.5e38", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    auto v = from_json<std::vector<float>>(std::string("[") + text + "]");
    ASSERT_EQ(v.has_value(), ok);
    if (ok) {
      EXPECT_TRUE(from_json<std::vector<float>>(to_json(*v))) << to_json(*v);
    } else {
      EXPECT_EQ(v.error().message().find(std::string("[0]: invalid value: floating point `") + text +
                                         "`, expected f32"),
                0u)
          << v.error().message();
    }
  }
}

TEST(JsonValue, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  // Past the size where members are indexed (the speed itself is measured in bench/json_bench).
  std::string text = "{";
  constexpr int kKeys = 1000;
  for (int i = 0; i < kKeys; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k0":"last","k17":"again"})";
  auto v = from_json<Json>(text);
  ASSERT_TRUE(v);
  // 1002 members were given; the repeats of `k0` and `k17` add none.
  ASSERT_EQ(v->size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ((*v)["k0"], "last");
  EXPECT_EQ((*v)["k17"], "again");
  // Still at index 17: the repeat replaced the value and did not move the key.
  EXPECT_EQ(std::next(v->begin(), 17).key(), "k17");
  EXPECT_EQ((*v)["k999"], 999);

  // Small objects behave the same.
  auto small = from_json<Json>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->dump(), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace qv::json
