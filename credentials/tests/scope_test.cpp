// Credential scopes: parsing, order, labels, name rules and the scoped-secret map's JSON.

#include <algorithm>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "credentials/scope.hpp"

namespace qv::credentials {
namespace {

// Checks that scope text is parsed into one normal form, that scopes sort and resolve in a fixed
// order, and that the same rules hold when scopes are the keys of a JSON map. Most tests build
// their scopes through this helper. It records a failure and returns a default Scope when the text
// does not parse, because a fatal assertion cannot be used in a function that returns a value.
Scope parse(std::string_view text) {
  auto s = Scope::from_str(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : Scope();
}

TEST(Scope, ParsesAndWritesBack) {
  // Blanks around the text are trimmed, including the no-break and ideographic spaces, and the
  // case of "global" is ignored. Blank text means global as well.
  for (const char* g : {"global", "GLOBAL", " Global\t", "", "\u00a0global\u3000"})
    EXPECT_EQ(parse(g), Scope::global()) << g;
  EXPECT_EQ(parse("entity:acme").to_string(), "entity:acme");
  EXPECT_EQ(parse("project:site.v2_beta-1").to_string(), "project:site.v2_beta-1");

  struct Bad {
    const char* text;
    const char* message;
  };
  // Only "global" ignores case, so "Entity:" is an unknown scope. Trimming stops at the outer
  // ends, so the blank after the colon counts as part of the name. A control character is shown
  // escaped in the message, a printable one such as é as itself.
  const Bad bad[] = {
      {"globals", R"(unknown scope "globals"; expected "global", "entity:<id>" or "project:<name>")"},
      {"Entity:acme", R"(unknown scope "Entity:acme"; expected "global", "entity:<id>" or "project:<name>")"},
      {"entity:", "scope name must not be empty"},
      {"entity: acme", "scope name may not contain ' '; use letters, digits, '.', '_' or '-'"},
      {"entity:a/b", "scope name may not contain '/'; use letters, digits, '.', '_' or '-'"},
      {"entity:a\x7f", "scope name may not contain '\\u{7f}'; use letters, digits, '.', '_' or '-'"},
      {"entity:caf\u00e9", "scope name may not contain '\u00e9'; use letters, digits, '.', '_' or '-'"},
  };
  for (const auto& b : bad) {
    auto s = Scope::from_str(b.text);
    ASSERT_FALSE(s) << b.text;
    EXPECT_EQ(s.error().message(), b.message);
  }
  // The limit covers the name alone: 128 characters pass although the prefix makes the whole text
  // 136.
  EXPECT_EQ(Scope::from_str("project:" + std::string(129, 'a')).error().message(),
            "scope name must be 128 characters or fewer");
  EXPECT_TRUE(Scope::from_str("project:" + std::string(128, 'a')));
}

TEST(Scope, OrderResolutionAndLabels) {
  // Global sorts first, then entities, then projects, and names decide within a kind. Names
  // compare character by character, so "ab" comes before "b" and a prefix before its extension.
  std::vector<Scope> scopes{parse("project:a"), parse("entity:b"), parse("global"), parse("entity:a")};
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::string> texts;
  for (const auto& s : scopes) texts.push_back(s.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"global", "entity:a", "entity:b", "project:a"}));
  EXPECT_LT(parse("entity:ab"), parse("entity:b"));
  EXPECT_LT(parse("entity:a"), parse("entity:ab"));

  // A scope is searched before global, and global itself is listed once.
  EXPECT_EQ(parse("entity:acme").resolution_order(),
            (std::vector<Scope>{parse("entity:acme"), Scope::global()}));
  EXPECT_EQ(Scope::global().resolution_order(), std::vector<Scope>{Scope::global()});
  EXPECT_EQ(Scope::global().label(), "Global");
  EXPECT_EQ(parse("entity:acme").label(), "Entity \u00b7 acme");
  EXPECT_EQ(parse("project:site").label(), "Project \u00b7 site");
  EXPECT_EQ(json::to_json(item_scope_entry(parse("entity:acme"), 3)),
            "{\"scope\":\"entity:acme\",\"label\":\"Entity \u00b7 acme\",\"itemCount\":3}");
}

TEST(Scope, EnvironmentKeyRules) {
  EXPECT_TRUE(validate_env_key("OPENAI_API_KEY"));
  EXPECT_TRUE(validate_env_key("db.password"));
  const std::pair<std::string, std::string> bad[] = {
      {"", "environment variable name must not be empty"},
      {"1PASSWORD", "environment variable name must not start with a digit"},
      {"MY-KEY", "environment variable name may not contain '-'"},
      {std::string(257, 'A'), "environment variable name must be 256 characters or fewer"},
  };
  for (const auto& [name, message] : bad) EXPECT_EQ(validate_env_key(name).error().message(), message);
  EXPECT_TRUE(validate_env_key(std::string(256, 'A')));
}

TEST(ScopedSecretsJson, KeysParseAsScopesAndLaterDuplicatesWin) {
  // "GLOBAL" and " global " are the same key, and the later object replaces the earlier one whole,
  // so A is lost and not merged with B. The inner duplicate N also keeps its last value. Output
  // follows scope order, not input order.
  auto m = json::from_json<ScopedSecrets>(
      R"({"project:b":{"X":"1"},"GLOBAL":{"A":"a"},"entity:a":{"N":"1","N":"2"}," global ":{"B":"b"}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(json::to_json(*m), R"({"global":{"B":"b"},"entity:a":{"N":"2"},"project:b":{"X":"1"}})");
  auto bad = json::from_json<ScopedSecrets>(R"({"team:x":{}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unknown scope \"team:x\"")) << bad.error().message();
}

}  // namespace
}  // namespace qv::credentials
