/*
 * Pins down the text forms of capabilities and execution levels and the way capability lists are
 * narrowed. The same names are taken through plain parsing, through JSON as single values and
 * through JSON lists, and the error texts are checked along with the results. Names are matched
 * exactly after white space at the ends is trimmed, and that rule holds on every one of these
 * paths. The last test covers intersection, where order, duplicates and reuse of storage matter.
 */
#include "common/capabilities.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Encodes one code point in up to three bytes, which is enough below 0x10000; the largest used
// here is 0x3000. For 0xA0 the two-byte branch gives C0 | 2 = C2 and 80 | 20 = A0; 0x3000 takes
// three bytes, E3 80 80.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Capabilities, DeclarationOrderWireStringsAndNames) {
  // Both enums have to stay one byte wide; a wider underlying type stops the build here.
  static_assert(sizeof(CapabilityId) == 1 && sizeof(ExecutionLevel) == 1);
  // Listed in the order of declaration, so moving an enumerator fails here even if every name
  // stays right.
  const std::vector<std::string_view> wire = {
      "fs.read",    "fs.write",         "shell.exec.safe",  "shell.exec.privileged",
      "http.fetch", "message.internal", "message.external", "publish.public"};
  EXPECT_EQ(capability_wire_strings(all_capabilities()), wire);
  EXPECT_EQ(all_capabilities().back(), CapabilityId::PublishPublic);
  EXPECT_TRUE(capability_wire_strings({}).empty());

  EXPECT_EQ(json::enumerator_name(CapabilityId::ShellExecPrivileged), "ShellExecPrivileged");
  EXPECT_EQ(json::enumerator_name(ExecutionLevel::SensitiveExec), "SensitiveExec");
  EXPECT_EQ(json::to_wire(ExecutionLevel::InternalAct), "internal_act");
  EXPECT_EQ(json::to_wire(ExecutionLevel::SensitiveExec), "sensitive_exec");
  // The number is pinned as well as the name, so a level put in before this one is noticed.
  EXPECT_EQ(static_cast<int>(ExecutionLevel::ExternalPublish), 6);
  EXPECT_EQ(fmt::format("capability '{}' is not allowed", CapabilityId::FsWrite),
            "capability 'fs.write' is not allowed");

  // Every wire string parses back to its own value.
  for (auto c : all_capabilities()) EXPECT_EQ(parse_capability(json::to_wire(c)), c);
  // Counts through the levels by number, relying on there being eight of them, from 0 without a
  // gap.
  for (uint8_t i = 0; i < 8; ++i) {
    auto level = static_cast<ExecutionLevel>(i);
    EXPECT_EQ(parse_execution_level(json::to_wire(level)), level);
  }
}

TEST(Capabilities, ParseCapability) {
  // `error` is left empty where a value is expected, and is compared only where `value` is none.
  struct Case {
    std::string text;
    std::optional<CapabilityId> value;
    std::string error;
  };
  // Matching is exact: no case folding, no enumerator names, no numbers, no other separators. The
  // error shows the text after trimming, so input of white space alone ends with nothing after the
  // colon. In the row that is not UTF-8 the FF byte stays, while the space at the end still goes.
  const Case cases[] = {
      {" fs.read\n", CapabilityId::FsRead, ""},
      {"\u00A0\t fs.write\u3000\r", CapabilityId::FsWrite, ""},
      {"FS.READ", std::nullopt, "unknown capability: FS.READ"},
      {"fs_read", std::nullopt, "unknown capability: fs_read"},
      {"FsRead", std::nullopt, "unknown capability: FsRead"},
      {"fs. read", std::nullopt, "unknown capability: fs. read"},
      {"fs-read", std::nullopt, "unknown capability: fs-read"},
      {"0", std::nullopt, "unknown capability: 0"},
      {"", std::nullopt, "unknown capability: "},
      {" \t\n\u2028 ", std::nullopt, "unknown capability: "},
      // White space inside stays, and it is shown trimmed at the ends only.
      {"  fs.\u00A0read ", std::nullopt, "unknown capability: fs.\u00A0read"},
      // Zero-width space, BOM and U+180E are not white space: they stay and the parse fails.
      {"\u200Bfs.read", std::nullopt, "unknown capability: \u200Bfs.read"},
      {"fs.read\uFEFF", std::nullopt, "unknown capability: fs.read\uFEFF"},
      {"\u180Efs.read", std::nullopt, "unknown capability: \u180Efs.read"},
      // Not UTF-8: kept as given.
      {"\xFF fs.read ", std::nullopt, "unknown capability: \xFF fs.read"},
  };
  for (const auto& c : cases) {
    auto r = parse_capability(c.text);
    // The result is dereferenced below, so a failed parse has to end the test here and not go on
    // to the comparison.
    if (c.value) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error().message();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Capabilities, EveryUnicodeWhiteSpaceIsTrimmed) {
  // Together with the two ranges added below, these are the 25 code points Unicode gives the
  // White_Space property.
  std::vector<char32_t> white = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x09; cp <= 0x0D; ++cp) white.push_back(cp);
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) white.push_back(cp);
  for (char32_t cp : white) {
    const std::string ws = utf8(cp);
    // Two in front and one behind, so that trimming a single character at each end would not be
    // enough.
    auto r = parse_capability(ws + ws + "http.fetch" + ws);
    ASSERT_TRUE(r) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(*r, CapabilityId::HttpFetch);
    // The same character inside the name is kept, and it appears unchanged in the error.
    auto inner = parse_capability("http" + ws + ".fetch");
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "unknown capability: http" + ws + ".fetch");
  }
}

TEST(Capabilities, ParseExecutionLevel) {
  EXPECT_EQ(parse_execution_level("\n observe\t"), ExecutionLevel::Observe);
  struct Case {
    const char* text;
    const char* error;
  };
  // The last row is U+3000 written as its UTF-8 bytes: it is trimmed away and leaves an empty
  // name.
  const Case cases[] = {
      {" Draft ", "unknown execution level: Draft"},
      {"internal-act", "unknown execution level: internal-act"},
      {"SENSITIVE_EXEC", "unknown execution level: SENSITIVE_EXEC"},
      {"1", "unknown execution level: 1"},
      {"\xE3\x80\x80", "unknown execution level: "},
  };
  for (const auto& c : cases) {
    auto r = parse_execution_level(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Capabilities, JsonValues) {
  // The doubled backslash puts a JSON escape in the text, so the newline exists only after the
  // string is decoded; trimming has to come after that.
  auto one = json::from_json<CapabilityId>("\" fs.read\\n\"");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, CapabilityId::FsRead);
  // Writing gives the plain wire string, so the white space accepted on reading does not come
  // back.
  EXPECT_EQ(json::to_json(*one), R"("fs.read")");
  EXPECT_EQ(json::to_json_pretty(ExecutionLevel::ExternalPublish), R"("external_publish")");
  EXPECT_EQ(json::to_json_value(ExecutionLevel::Notify), Json("notify"));
  EXPECT_EQ(json::from_json_value<ExecutionLevel>(Json(" schedule")), ExecutionLevel::Schedule);

  struct Case {
    const char* text;
    const char* error;
  };
  // The first five rows fail on the type of the JSON value, before any name is looked at; the last
  // two are strings and fail with the parser's own message.
  const Case capability_errors[] = {
      {"0", "invalid type: integer `0`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {R"(["fs.read"])", "invalid type: sequence, expected a string"},
      {R"({"fs.read":1})", "invalid type: map, expected a string"},
      {R"("FsRead")", "unknown capability: FsRead"},
      {R"(" FS.READ ")", "unknown capability: FS.READ"},
  };
  for (const auto& c : capability_errors) {
    auto r = json::from_json<CapabilityId>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searched for and not compared whole, so the JSON reader is free to put more around the
    // message.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
  auto level = json::from_json<ExecutionLevel>(R"("Draft")");
  ASSERT_FALSE(level);
  EXPECT_NE(level.error().message().find("unknown execution level: Draft"), std::string::npos);
  // A number is refused even though it is within the range of the enum's values.
  EXPECT_FALSE(json::from_json_value<ExecutionLevel>(Json(3)));
}

TEST(Capabilities, JsonLists) {
  using Caps = std::vector<CapabilityId>;
  // A list is a sequence and not a set: the duplicate survives reading and writing.
  auto twice = json::from_json<Caps>(R"(["fs.read","fs.read"])");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (Caps{CapabilityId::FsRead, CapabilityId::FsRead}));
  EXPECT_EQ(json::to_json(*twice), R"(["fs.read","fs.read"])");

  auto empty = json::from_json<Caps>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(json::to_json(Caps{}), "[]");
  // Even the pretty form of an empty list stays on one line.
  EXPECT_EQ(json::to_json_pretty(Caps{}), "[]");

  struct Case {
    const char* text;
    const char* error;
  };
  // An element's error begins with its index, counted from zero, so the second element is [1]. One
  // bad element fails the whole list, the good ones around it included, and a lone string is not
  // taken for a list of one.
  const Case errors[] = {
      {R"(["fs.read","fs.delete","fs.write"])", "[1]: unknown capability: fs.delete"},
      {R"(["fs.read",7])", "[1]: invalid type: integer `7`, expected a string"},
      {R"("fs.read")", "invalid type: string \"fs.read\", expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"a":"fs.read"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : errors) {
    auto r = json::from_json<Caps>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << r.error().message();
  }

  // The order given is kept as well, here with a higher level ahead of a lower one.
  auto levels =
      json::from_json<std::vector<ExecutionLevel>>(R"(["sensitive_exec","observe","sensitive_exec"])");
  ASSERT_TRUE(levels);
  EXPECT_EQ(json::to_json(*levels), R"(["sensitive_exec","observe","sensitive_exec"])");
  auto bad_level = json::from_json<std::vector<ExecutionLevel>>(R"(["observe","Observe"])");
  ASSERT_FALSE(bad_level);
  EXPECT_NE(bad_level.error().message().find("[1]: unknown execution level: Observe"), std::string::npos);
}

TEST(Capabilities, Intersection) {
  using enum CapabilityId;
  struct Case {
    std::vector<CapabilityId> base;
    std::vector<CapabilityId> restricting;
    std::vector<CapabilityId> result;
  };
  // The result follows the base list in order and in duplicates, while the restricting list only
  // says what may stay. Write, read, write restricted to write gives write twice; the other way
  // round, a duplicate in the restricting list adds nothing.
  const Case cases[] = {
      {{FsWrite, FsRead, FsWrite}, {FsWrite}, {FsWrite, FsWrite}},
      {{FsRead, HttpFetch}, {HttpFetch, FsRead}, {FsRead, HttpFetch}},
      {{FsRead, HttpFetch}, {HttpFetch, HttpFetch}, {HttpFetch}},
      {{FsRead}, {PublishPublic}, {}},
      {{}, {FsRead}, {}},
      {all_capabilities(), {PublishPublic, ShellExecSafe}, {ShellExecSafe, PublishPublic}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intersect_capabilities(c.base, c.restricting), c.result)
        << json::to_json(c.base) << " & " << json::to_json(c.restricting);
  }

  // The base list's storage carries the result.
  std::vector<CapabilityId> base = {FsRead, FsWrite, HttpFetch};
  // Taken before the move, since `base` no longer has the buffer afterwards. An equal address at
  // the end means the list was filtered in place, without a new allocation.
  const CapabilityId* storage = base.data();
  auto narrowed = intersect_capabilities(std::move(base), {HttpFetch});
  EXPECT_EQ(narrowed.data(), storage);
}

}  // namespace
}  // namespace qv
