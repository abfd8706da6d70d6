// The rules start-up applies before anything is served: the .env file, the gateway token file, the
// loopback and bind-address rules.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/server/auth.hpp"
#include "gateway/src/startup/dotenv.hpp"
#include "gateway/src/startup/gateway_token.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace startup_rules_test {

namespace fs = std::filesystem;

using config::test::TempDir;

// The inner block destroys the stream, which flushes and closes the file before chmod runs. The
// explicit chmod is needed because the mode of a newly created file depends on the process umask;
// with it, a test that asks for 0644 or 0666 really starts from that mode.
void write_file(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  { std::ofstream(p, std::ios::binary) << text; }
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which cannot pass for the 0600 the tests expect.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits; without it a regular file of mode 0600 would compare as
  // 0100600.
  return st.st_mode & 0777;
}

// Accepts 64 lower-case hex digits, that is two UUIDs of 32 digits written without hyphens. The
// fixed digits of the first sit at 12 and 16, those of the second at 32 + 12 = 44 and 32 + 16 =
// 48. The size check must come first, since it makes these indexes valid.
bool is_token(const std::string& t) {
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Two random UUIDs: version nibble 4, variant 8..b in each half.
  return t[12] == '4' && t[44] == '4' && std::string("89ab").find(t[16]) != std::string::npos &&
         std::string("89ab").find(t[48]) != std::string::npos;
}

TEST(Dotenv, ParsesAssignmentsUntilTheFirstMalformedLine) {
  // Quoting decides what is decoded: single quotes keep `$X` and the backslash as they stand,
  // double quotes turn \n and \" into the characters meant. A `#` begins a comment only after
  // white space, so `a#b` stays whole. The `\r` of a CRLF line end is not part of the value.
  const std::string text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED =  padded value   # trailing comment\n"
      "HASH=a#b\n"
      "SINGLE='lit $X \\n'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
      "EMPTY=\n"
      "dotted.name=1\r\n"
      "not an assignment\n"
      "AFTER=never\n";
  // Pairs in file order, compared as a whole, so an extra, lost or reordered entry fails. AFTER is
  // absent although its line is well formed, because reading stopped at the line before it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"}, {"EXPORTED", "yes"},      {"SPACED", "padded value"},
      {"HASH", "a#b"},    {"SINGLE", "lit $X \\n"}, {"DOUBLE", "line\nnext \"q\""},
      {"EMPTY", ""},      {"dotted.name", "1"},
  };
  EXPECT_EQ(parse_dotenv(text), expected);
}

TEST(Dotenv, MalformedLinesEndTheLoading) {
  // In turn: a name starting with a digit, an empty name, a space inside the name, a quote that
  // never closes, and text after a closed quote.
  for (const std::string bad : {"1NAME=x", "=x", "A B=x", "Q=\"unterminated", "Q='x' trailing"}) {
    // The bad line stands between two good ones: FIRST must survive and LAST must not be reached,
    // so exactly one entry is left.
    auto parsed = parse_dotenv("FIRST=1\n" + bad + "\nLAST=2\n");
    // An ASSERT leaves the test on failure, which guards the parsed[0] below against an empty
    // result.
    ASSERT_EQ(parsed.size(), 1u) << bad;
    EXPECT_EQ(parsed[0].first, "FIRST") << bad;
  }
}

TEST(Dotenv, NearestFileFromTheFolderUpwards) {
  TempDir dir;
  // Only folders are made here, so the first search from `c` passes `c` and `b` without a hit and
  // ends at `a`.
  fs::create_directories(dir.path() / "a" / "b" / "c");
  write_file(dir.path() / "a" / ".env", "X=1\n");
  EXPECT_EQ(find_dotenv(dir.path() / "a" / "b" / "c"), dir.path() / "a" / ".env");
  // Written only after the first search. Both files now lie on the way up from `c`, and the one in
  // `b`, a single step away, must win over the one in `a`.
  write_file(dir.path() / "a" / "b" / ".env", "X=2\n");
  EXPECT_EQ(find_dotenv(dir.path() / "a" / "b" / "c"), dir.path() / "a" / "b" / ".env");
}

TEST(LoopbackRule, OnlyTheFourLoopbackTextsCount) {
  struct Case {
    const char* bind;
    bool loopback;
  };
  for (const Case c : std::initializer_list<Case>{{"", true},
                                                  {"   ", true},
                                                  {"127.0.0.1", true},
                                                  {" 127.0.0.1 ", true},
                                                  {"::1", true},
                                                  {"localhost", true},
                                                  {"LOCALHOST", true},
                                                  {"localhost.", false},
                                                  {"127.0.0.2", false},
                                                  {"0.0.0.0", false},
                                                  {"[::1]", false},
                                                  {"example.org", false},
                                                  {"192.168.1.5", false}}) {
    EXPECT_EQ(is_loopback_bind(c.bind), c.loopback) << "'" << c.bind << "'";
  }
}

TEST(ListenAddress, LoopbackNamesListenOnIpv4LoopbackOthersMustBeLiterals) {
  struct Case {
    const char* bind;
    const char* host;  // nullptr: refused
    // Host and port joined for reading; an IPv6 host gets brackets, so that `::1` with port 18800
    // reads `[::1]:18800` and the port stays distinguishable.
    const char* display;
  };
  for (const Case c : std::initializer_list<Case>{{"127.0.0.1", "127.0.0.1", "127.0.0.1:18800"},
                                                  {"localhost", "127.0.0.1", "127.0.0.1:18800"},
                                                  {" LocalHost ", "127.0.0.1", "127.0.0.1:18800"},
                                                  {"", "127.0.0.1", "127.0.0.1:18800"},
                                                  {"0.0.0.0", "0.0.0.0", "0.0.0.0:18800"},
                                                  {"::1", "::1", "[::1]:18800"},
                                                  {"[::1]", "::1", "[::1]:18800"},
                                                  {"example.org", nullptr, nullptr},
                                                  {" 127.0.0.1 ", nullptr, nullptr},
                                                  {"localhost.", nullptr, nullptr}}) {
    auto got = listen_address(c.bind, 18800);
    if (!c.host) {
      ASSERT_FALSE(got) << c.bind;
      // The message repeats the bind text as given, padding included, with the port appended.
      EXPECT_EQ(got.error().message(), std::string("Invalid bind address ") + c.bind + ":18800");
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(got) << c.bind << ": " << got.error().joined();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->display, c.display);
  }
}

TEST(LocalToken, FirstUseWritesAPrivateRandomTokenInTheDataFolder) {
  TempDir dir;
  const auto file = gateway_token_path(dir.path());
  EXPECT_EQ(file, dir.path() / "gateway_auth_token");
  // The file does not exist yet, so this call has to generate the token and write it.
  auto token = provision_local_auth_token(file);
  ASSERT_TRUE(token) << token.error().joined();
  EXPECT_TRUE(is_token(*token)) << *token;
  EXPECT_EQ(qv::test::read_text_file(file), *token);  // exactly the token, no line end
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The second call finds the file and must return its token; a new one at each start would lock
  // out clients holding the first.
  auto again = provision_local_auth_token(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  // Provisioning does not create the parent folder, so callers must have made it.
  auto other = provision_local_auth_token(dir.path() / "other" / "gateway_auth_token");
  EXPECT_FALSE(other);  // the folder does not exist: the error is returned
}

// Older gateways kept the token beside the configuration file, wherever that was: it moves into the
// data folder, so that clients holding it keep working and no copy stays behind.
TEST(LocalToken, ATokenOfTheOlderPlaceMovesIn) {
  TempDir dir;
  // Both folders must exist beforehand, as provisioning creates none.
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "elsewhere");
  const auto file = dir.path() / "data" / "gateway_auth_token";
  const auto earlier = dir.path() / "elsewhere" / "gateway_auth_token";
  // The line end and the wide mode are deliberate: the moved token must arrive trimmed and in a
  // file of mode 0600, so a plain rename of the old file would not satisfy the checks.
  write_file(earlier, "old-token\n", 0644);
  auto token = provision_local_auth_token(file, earlier);
  ASSERT_TRUE(token) << token.error().joined();
  EXPECT_EQ(*token, "old-token");
  EXPECT_EQ(qv::test::read_text_file(file), "old-token");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(earlier));

  // The data folder's own token wins over one found later in the old place, which is left alone.
  write_file(earlier, "stale\n");
  // The first call removed the old file, so it was written anew with another value. Since the data
  // folder already holds a token, the old place is neither read as a source nor removed.
  auto kept = provision_local_auth_token(file, earlier);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "old-token");
  EXPECT_TRUE(fs::exists(earlier));
  // The old place being the data folder itself (the default configuration path) changes nothing.
  auto same = provision_local_auth_token(file, file);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "old-token");
  // With both paths equal, removing the old place after a move would delete the only copy of the
  // token.
  EXPECT_TRUE(fs::exists(file));
}

TEST(LocalToken, ExistingFileIsReadTrimmedAndTightenedBlankIsReplaced) {
  TempDir dir;
  const auto file = dir.path() / "gateway_auth_token";

  // A usable token with surplus white space and too wide a mode: the returned value is trimmed and
  // the mode narrowed, but the bytes on disk stay as written.
  write_file(file, "  my-token\n", 0644);
  auto kept = provision_local_auth_token(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "my-token");
  EXPECT_EQ(qv::test::read_text_file(file), "  my-token\n");  // content untouched
  EXPECT_EQ(mode_of(file), 0600u);                            // but no longer readable by others

  // White space alone trims to nothing and counts as no token, so the file is rewritten with a
  // generated one, and its 0666 mode must not carry over.
  write_file(file, " \n\t", 0666);
  auto fresh = provision_local_auth_token(file);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_token(*fresh));
  EXPECT_EQ(qv::test::read_text_file(file), *fresh);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LocalToken, SymbolicLinkIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "elsewhere";
  // The target holds text that would be taken as a token if the link were followed; is_token
  // rejects it, so the result shows which of the two happened.
  write_file(target, "outside-secret\n");
  fs::create_symlink(target, dir.path() / "gateway_auth_token");
  auto token = provision_local_auth_token(dir.path() / "gateway_auth_token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_token(*token));
  EXPECT_EQ(qv::test::read_text_file(target), "outside-secret\n");
  // is_symlink looks at the entry itself rather than at its target, so this proves that the link
  // is gone from the folder.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "gateway_auth_token"));
}

// The configured token comes first, then the resolver's, then the local file. A network bind
// additionally needs static principals, and without any token it is refused even with them.
TEST(TokenRules, DecisionTable) {
  // Refusals are compared by their beginning only, so this text stops where the token file would
  // be named.
  const std::string no_token_refusal =
      "Refusing to start: gateway is bound to non-loopback address `0.0.0.0` with no auth token configured — "
      "the anonymous fallback would leave the API open to the network. No token was found in "
      "GATEWAY_AUTH_TOKEN, in the credential store's entry quorvessan_world.gateway.auth_token or in the "
      "file ";
  const std::string static_refusal_start =
      "Refusing to start: gateway is bound to non-loopback address `0.0.0.0` with a static auth token.";
  struct Case {
    const char* bind;
    std::optional<std::string> configured;
    std::optional<std::string> resolved;
    bool static_principals;
    std::optional<std::string> expected_token;  // "<local>" for the provisioned one
    std::string refusal_prefix;                 // empty: starts
  };
  // ` env ` is trimmed to `env`, and three blanks count as no token, so that row falls through to
  // the local one. In the last row the padded bind appears trimmed in the message, and static
  // principals do not make up for the missing token.
  const std::vector<Case> cases = {
      {"127.0.0.1", "cfg", "env", false, "cfg", ""},
      {"127.0.0.1", std::nullopt, " env ", false, "env", ""},
      {"127.0.0.1", std::nullopt, std::nullopt, false, "<local>", ""},
      {"127.0.0.1", std::nullopt, "   ", false, "<local>", ""},
      {"0.0.0.0", std::nullopt, "env", true, "env", ""},
      {"0.0.0.0", std::nullopt, "env", false, std::nullopt, static_refusal_start},
      {" 0.0.0.0 ", std::nullopt, std::nullopt, true, std::nullopt, no_token_refusal},
  };
  for (const auto& c : cases) {
    TempDir dir;
    config::AppConfig cfg;
    cfg.bind = c.bind;
    cfg.auth_token = c.configured;
    cfg.static_principals = c.static_principals;
    // Counts the calls of the resolver, which must not run when the configuration already has a
    // token and must run exactly once otherwise.
    int asked = 0;
    auto status =
        settle_gateway_token(cfg, dir.path() / "gateway_auth_token", [&]() -> std::optional<ConfiguredToken> {
          ++asked;
          if (!c.resolved) return std::nullopt;
          // The empty second member means there is nothing to forget at the source. Such a token
          // is used without being written to the token file, unlike the stored one further down.
          return ConfiguredToken{*c.resolved, {}};
        });
    EXPECT_EQ(asked, c.configured ? 0 : 1) << c.bind;
    if (!c.refusal_prefix.empty()) {
      ASSERT_FALSE(status) << c.bind;
      EXPECT_TRUE(status.error().message().starts_with(c.refusal_prefix)) << status.error().message();
      // A refused start must leave no token file behind.
      EXPECT_FALSE(fs::exists(dir.path() / "gateway_auth_token"));
      continue;
    }
    ASSERT_TRUE(status) << status.error().joined();
    ASSERT_TRUE(cfg.auth_token);
    ASSERT_TRUE(c.expected_token);
    // A generated token is random and cannot be listed in the table, so this marker selects a
    // check of its form and of its equality with the file.
    if (*c.expected_token == "<local>") {
      EXPECT_TRUE(is_token(*cfg.auth_token));
      EXPECT_EQ(qv::test::read_text_file(dir.path() / "gateway_auth_token"), *cfg.auth_token);
    } else {
      EXPECT_EQ(*cfg.auth_token, *c.expected_token);
      EXPECT_FALSE(fs::exists(dir.path() / "gateway_auth_token"));
    }
  }
}

// The file a loopback start made is the token of a network bind too; static principals still decide.
TEST(TokenRules, TheTokenFileCountsOnANetworkBind) {
  // Same file and bind both times; only static principals turn the refusal into a start. The
  // file's token is found in both, as the refusal is the one for a static token, not the one for a
  // missing token.
  for (const bool static_principals : {true, false}) {
    TempDir dir;
    write_file(dir.path() / "gateway_auth_token", " from-file\n");
    config::AppConfig cfg;
    cfg.bind = "0.0.0.0";
    cfg.static_principals = static_principals;
    auto status = settle_gateway_token(cfg, dir.path() / "gateway_auth_token", [] { return std::nullopt; });
    if (static_principals) {
      ASSERT_TRUE(status) << status.error().joined();
      EXPECT_EQ(cfg.auth_token, "from-file");
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().message().starts_with(
          "Refusing to start: gateway is bound to non-loopback address `0.0.0.0` with a static auth token."))
          << status.error().message();
    }
  }
}

// A token from the credential store moves into a token file that has none, and only then.
TEST(TokenRules, AStoredTokenMovesIntoAnEmptyTokenFileOnly) {
  struct Case {
    // nullopt means that no file is written beforehand, which differs from a file holding only
    // white space, though both count as having no token.
    std::optional<std::string> file_before;
    bool forget_fails;
    std::string file_after;
    int forgotten;
  };
  // In the `in-file` row the gateway runs with `stored`, but the file keeps its own token and the
  // store is not asked to forget; otherwise `stored` would be left in neither place.
  const std::vector<Case> cases = {
      {std::nullopt, false, "stored", 1},
      {"  \n", false, "stored", 1},
      {"in-file", false, "in-file", 0},
      {std::nullopt, true, "stored", 1},  // kept in both, with a warning: the start goes on
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "gateway_auth_token";
    if (c.file_before) write_file(file, *c.file_before);
    config::AppConfig cfg;
    int forgotten = 0;
    auto status = settle_gateway_token(cfg, file, [&]() -> std::optional<ConfiguredToken> {
      return ConfiguredToken{"stored", [&]() -> Status {
                               // Raised before the failure is returned, so the count shows that
                               // forgetting was attempted even when the store refuses.
                               ++forgotten;
                               if (c.forget_fails) return fail("the store refused");
                               return {};
                             }};
    });
    ASSERT_TRUE(status) << status.error().joined();
    EXPECT_EQ(cfg.auth_token, "stored");
    EXPECT_EQ(qv::test::read_text_file(file), c.file_after);
    EXPECT_EQ(forgotten, c.forgotten);
  }
}

TEST(TokenRules, UnwritableTokenFileIsTheProvisioningError) {
  config::AppConfig cfg;
  // Neither the configuration nor the resolver gives a token, so a local one has to be
  // provisioned, and that fails because the folder does not exist.
  auto status = settle_gateway_token(cfg, "/nonexistent-folder/gateway_auth_token",
                                     [] { return std::optional<ConfiguredToken>(); });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("Failed to provision a local gateway auth token: "))
      << status.error().message();
  // Only the beginning of the message and this advice are checked; the text between them is free
  // to vary.
  EXPECT_NE(status.error().message().find(
                "credentials set quorvessan_world.gateway.auth_token -` (it reads the token "
                "from standard input)."),
            std::string::npos);
}

}  // namespace startup_rules_test
}  // namespace qv::gateway
