// Finding, creating and loading the configuration file on a real file system, and the environment's
// part in it.

#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/config/file_config.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/startup_config.hpp"
#include "gateway/src/config/template.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"

namespace qv::gateway::config {
namespace {

namespace fs = std::filesystem;
using test::fake_env;
using test::TempDir;

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string instead of throwing, so a comparison with the expected content fails with a readable
// difference.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The warnings about the gateway's own variables, without those about the file.
std::vector<std::string> environment_warnings(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& w : all) {
    // Matches on the prefix because these warnings begin with the variable's name, as in
    // "QUORVESSAN_WORLD_PORT is `abc`...". The order is kept, so callers can compare the whole
    // list. A message that starts with another variable, such as SURREAL_URL, is left out.
    if (w.starts_with("QUORVESSAN_WORLD_")) out.push_back(w);
  }
  return out;
}

// Expansion applies to a leading "~/" and nothing else: a lone "~", "~user/a", and a "~" further
// inside the path all come back unchanged.
TEST(ConfigPaths, ExpandTilde) {
  struct Case {
    // An optional, so that an unset HOME stays distinct from an empty one. The row with "" sets
    // HOME to the empty string, and "~/a" then becomes "/a" without falling back to the password
    // entry.
    std::optional<std::string> home;
    std::string path;
    std::string expected;
  };
  // The first two rows fix the joining rule: "/home/u" and "/home/u/" both give exactly one slash
  // before the rest of the path.
  const std::vector<Case> cases = {
      {"/home/u", "~/a/b.toml", "/home/u/a/b.toml"},
      {"/home/u/", "~/a", "/home/u/a"},
      {"", "~/a", "/a"},
      {"/home/u", "~", "~"},
      {"/home/u", "~user/a", "~user/a"},
      {"/home/u", "/x/~/a", "/x/~/a"},
      {"/home/u", "", ""},
      {"/home/u", "rel/~/a", "rel/~/a"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.home) vars["HOME"] = *c.home;
    EXPECT_EQ(expand_tilde(c.path, fake_env(vars)), c.expected) << c.path;
  }
}

// The expected folder is looked up for the account running the test, so no particular home is
// assumed.
TEST(ConfigPaths, WithoutHomeTheUsersPasswordEntryIsUsed) {
  const passwd* pw = ::getpwuid(::getuid());
  // Fatal, because the next line dereferences the pointer; an account without a password entry
  // stops here.
  ASSERT_NE(pw, nullptr);
  std::string expected = pw->pw_dir;
  // Repeats the joining rule: "/home/u" gains a slash and gives "/home/u/x", while a home of "/"
  // keeps its single one and gives "/x".
  if (!expected.ends_with('/')) expected += '/';
  EXPECT_EQ(expand_tilde("~/x", fake_env({})), expected + "x");
  // home_folder returns the entry as it stands, with no slash added; joining is left to
  // expand_tilde.
  EXPECT_EQ(home_folder(fake_env({})), std::string(pw->pw_dir));
}

// Precedence is the environment variable, then the command-line option, then the built-in path.
// The result still carries its "~/": expanding it is a separate step, which ensure_config_file
// takes with its own environment argument.
TEST(ConfigPaths, EffectiveConfigPath) {
  struct Case {
    std::optional<std::string> env_value;
    std::optional<std::string> option;
    std::string expected;
  };
  // The variable is trimmed, so "  /etc/q.toml \t" becomes "/etc/q.toml" and beats the option. One
  // of three spaces trims to nothing and counts as unset, which lets "/opt/x.toml" through.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "~/.quorvessan-world/quorvessan_world.toml"},
      {std::nullopt, "~/other.toml", "~/other.toml"},
      {"  /etc/q.toml \t", "/opt/x.toml", "/etc/q.toml"},
      {"   ", "/opt/x.toml", "/opt/x.toml"},
      {"", std::nullopt, "~/.quorvessan-world/quorvessan_world.toml"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.env_value) vars["QUORVESSAN_WORLD_CONFIG"] = *c.env_value;
    EXPECT_EQ(effective_config_path(c.option, fake_env(vars)), c.expected);
  }
}

TEST(ConfigFirstRun, WritesTheTemplateOnceWithPrivateModes) {
  TempDir dir;
  // HOME points into the temporary folder, so the "~/" path below resolves there and the real home
  // is not touched.
  const auto env = fake_env({{"HOME", dir.path().string()}});
  auto first = ensure_config_file("~/.quorvessan-world/quorvessan_world.toml", env);
  // Fatal, because the lines below read through the result; the rendered error explains the
  // failure.
  ASSERT_TRUE(first) << first.error().render();
  const fs::path file = dir.path() / ".quorvessan-world" / "quorvessan_world.toml";
  EXPECT_EQ(first->path, file.string());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(slurp(file), kConfigTemplate);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits, since st_mode also holds the file type. 0600 lets the
  // owner alone read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder did not exist either, so its mode comes from the same call: 0700, closed to group
  // and others.
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An edited file is never touched again.
  std::ofstream(file) << "[gateway]\nport = 1\n";
  // The temporary stream above is closed at the end of its statement, so the edited text is on
  // disk before this call looks. The same path now reports created as false, which makes the call
  // repeatable at each start.
  auto second = ensure_config_file("~/.quorvessan-world/quorvessan_world.toml", env);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(slurp(file), "[gateway]\nport = 1\n");
}

// What counts is whether something exists at the path, not whether it is a usable file. Success
// here therefore does not promise that load_config will succeed.
TEST(ConfigFirstRun, AnythingAlreadyThereIsLeftAlone) {
  TempDir dir;
  const auto env = fake_env({{"HOME", dir.path().string()}});
  // A folder: returned unchanged; loading it then fails.
  fs::create_directory(dir.path() / "folder.toml");
  auto folder = ensure_config_file((dir.path() / "folder.toml").string(), env);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->created);
  EXPECT_FALSE(load_config(folder->path, env));

  // A dangling symbolic link is not followed: nothing is created at its target.
  const auto target = dir.path() / "elsewhere.toml";
  const auto link = dir.path() / "link.toml";
  // The target does not exist when the link is made. Had the template been written through the
  // link, the file would appear at the target, which is what the last check looks for.
  fs::create_symlink(target, link);
  auto linked = ensure_config_file(link.string(), env);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->created);
  EXPECT_FALSE(fs::exists(target));
}

TEST(ConfigFirstRun, AnUnreadablePathIsReportedNotOverwritten) {
  TempDir dir;
  const auto env = fake_env({{"HOME", dir.path().string()}});
  // A plain file stands where a parent folder is needed, so looking up "plain-file/q.toml" fails
  // with an error other than "not there". That must be reported and not taken for a first run.
  const auto blocker = dir.write("plain-file", "x");
  auto under_file = ensure_config_file(blocker + "/q.toml", env);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "Inspect config file " + blocker + "/q.toml");
  EXPECT_EQ(slurp(blocker), "x");
}

TEST(ConfigLoading, TheTemplateLoadsWithoutAnyWarning) {
  TempDir dir;
  const auto path = dir.write("t.toml", std::string(kConfigTemplate));
  auto loaded = load_config(path, fake_env({{"HOME", "/h"}}));
  ASSERT_TRUE(loaded) << loaded.error().render();
  // The text after << is evaluated only when the check fails, and then the list has at least one
  // element, so front() is valid. The same holds for the refused list below.
  EXPECT_TRUE(loaded->warnings.empty()) << loaded->warnings.front();
  EXPECT_TRUE(loaded->errors.empty());
  EXPECT_TRUE(loaded->refused.empty()) << loaded->refused.front();
  const auto& c = loaded->config;
  EXPECT_EQ(c.port, 18800);
  // The built-in provider is "anthropic", so this value shows that the template was really read.
  // The port proves less, because 18800 is also the default.
  EXPECT_EQ(c.llm_provider, "claude-code");
  EXPECT_EQ(c.llm_api_key_env, "CLAUDE_CODE_CLI");
  EXPECT_EQ(c.llm_providers.size(), 6u);
  EXPECT_EQ(c.llm_models.at("interpreter-fallback"), (LlmModelAlias{"google", "gemini-2.5-flash"}));
  EXPECT_EQ(c.model_tiers.at("interpreter"), (ModelTierRoute{"ollama", "interpreter-default", "fast"}));
  EXPECT_EQ(c.task_kinds.at("entity-enrichment").fallback_tiers, std::vector<std::string>{"interpreter"});
  EXPECT_EQ(c.modes.size(), 4u);
  EXPECT_EQ(c.local_fallback_pass, "vurn");
  EXPECT_FALSE(c.external_identity);
}

TEST(ConfigLoading, ABlankFileGivesDefaultsAndStillTheEnvironment) {
  TempDir dir;
  const std::map<std::string, std::string> vars = {
      {"QUORVESSAN_WORLD_PORT", "8080"}, {"QUORVESSAN_WORLD_BIND", "0.0.0.0"}, {"SURREAL_URL", "memory"}};
  const auto path = dir.write("blank.toml", " \n\t\n");
  auto loaded = load_config(path, fake_env(vars));
  ASSERT_TRUE(loaded) << loaded.error().render();
  // The whole list is compared: a file of nothing but white space gives this one message in place
  // of a warning per absent section.
  EXPECT_EQ(loaded->warnings,
            std::vector<std::string>{"Config file at " + path + " is empty; using defaults"});
  EXPECT_EQ(loaded->config.port, 8080);
  EXPECT_EQ(loaded->config.bind, "0.0.0.0");
  EXPECT_EQ(loaded->config.surreal_url, "memory");
}

TEST(ConfigLoading, AFileThatCannotBeUsedFailsNamingItAndTheCause) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.toml");
  struct Case {
    std::string path;
    std::string message;
    std::string cause;  // contained in the one cause
  };
  // Both byte sequences are invalid UTF-8: 0xE9 opens a three-byte sequence but a quote follows
  // it, and 0xFF occurs in no sequence at all. The files are written while the table is built, so
  // they exist before the loop starts.
  const std::vector<Case> cases = {
      {(dir.path() / "missing.toml").string(), "Failed to read configuration file",
       "No such file or directory"},
      {(dir.path() / "folder.toml").string(), "Failed to read configuration file", "Is a directory"},
      {dir.write("latin1.toml", "[gateway]\nbind = \"caf\xe9\"\n"), "Failed to parse configuration file",
       "invalid UTF-8"},
      {dir.write("lone.toml", "\xff"), "Failed to parse configuration file", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // A valid port in the environment does not rescue a file that cannot be read or parsed; the
    // load still fails as a whole.
    auto loaded = load_config(c.path, fake_env({{"QUORVESSAN_WORLD_PORT", "8080"}}));
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message(), c.message + " " + c.path);
    // Fatal, because the next line indexes the first cause.
    ASSERT_EQ(loaded.error().causes().size(), 1u) << loaded.error().render();
    EXPECT_NE(loaded.error().causes()[0].find(c.cause), std::string::npos) << loaded.error().render();
  }
}

TEST(ConfigLoading, EnvironmentOverrides) {
  TempDir dir;
  // The file sets each value the environment can replace, so a row can tell an override from a
  // default.
  const auto path =
      dir.write("c.toml",
                "[gateway]\nport = 9000\nbind = \"127.0.0.1\"\n[memory]\nsurreal_url = \"file://x\"\n"
                "surreal_ns = \"ns\"\nsurreal_db = \"db\"\n");
  struct Case {
    std::map<std::string, std::string> vars;
    std::uint16_t port;
    std::string bind;
    std::string url;
    bool port_warned = false;
  };
  // The port takes a plus sign but no spaces: "+8080" gives 8080, " 8080" is warned of. 65536 is
  // one above the largest port, and 0 is allowed. An empty port, or a blank address or URL, counts
  // as unset and brings no warning. A value that is not blank is kept with its spaces, as " ::1"
  // shows.
  const std::vector<Case> cases = {
      {{}, 9000, "127.0.0.1", "file://x"},
      {{{"QUORVESSAN_WORLD_PORT", "+8080"}}, 8080, "127.0.0.1", "file://x"},
      {{{"QUORVESSAN_WORLD_PORT", "0"}}, 0, "127.0.0.1", "file://x"},
      {{{"QUORVESSAN_WORLD_PORT", " 8080"}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", "8080 "}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", "-80"}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", "+"}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", "65536"}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", "abc"}}, 9000, "127.0.0.1", "file://x", true},
      {{{"QUORVESSAN_WORLD_PORT", ""}}, 9000, "127.0.0.1", "file://x"},
      {{{"QUORVESSAN_WORLD_BIND", "   "}, {"SURREAL_URL", "   "}}, 9000, "127.0.0.1", "file://x"},
      {{{"QUORVESSAN_WORLD_BIND", " ::1"}, {"SURREAL_URL", " postgres://h/db"}},
       9000,
       " ::1",
       " postgres://h/db"},
  };
  for (const auto& c : cases) {
    auto loaded = load_config(path, fake_env(c.vars));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.port, c.port);
    EXPECT_EQ(loaded->config.bind, c.bind);
    EXPECT_EQ(loaded->config.surreal_url, c.url);
    // A value that is no port is named, never taken and never silently dropped.
    const std::vector<std::string> warned =
        c.port_warned
            ? std::vector<std::string>{"QUORVESSAN_WORLD_PORT is `" + c.vars.begin()->second +
                                       "`, which is no port (digits only, 0 to 65535); it is ignored and "
                                       "the port stays 9000"}
            : std::vector<std::string>{};
    // Rows that warn have a single variable, so begin() in the expected text is the port. The
    // other rows expect an empty list, which proves that blank values pass silently.
    EXPECT_EQ(environment_warnings(loaded->warnings), warned);
  }
  auto ns = load_config(path, fake_env({{"SURREAL_NS", "n2"}, {"SURREAL_DB", "d2"}}));
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->config.surreal_ns, "n2");
  EXPECT_EQ(ns->config.surreal_db, "d2");
}

TEST(ConfigLoading, InvalidTomlNamesThePathAndTheCause) {
  TempDir dir;
  const auto syntax = dir.write("s.toml", "[gateway]\nport = 1\n[gateway\n");
  auto broken = load_config(syntax, fake_env({}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to parse configuration file " + syntax);
  ASSERT_EQ(broken.error().causes().size(), 1u);
  EXPECT_TRUE(broken.error().causes()[0].starts_with("TOML parse error: ")) << broken.error().causes()[0];
  EXPECT_NE(broken.error().causes()[0].find("line 3"), std::string::npos) << broken.error().causes()[0];

  const auto twice = dir.write("d.toml", "[gateway]\nport = 1\nport = 2\n");
  auto repeated = load_config(twice, fake_env({}));
  ASSERT_FALSE(repeated);
  // Searches the rendered text, which includes the causes. A repeated key is an error at its
  // second place, not a silent last-one-wins.
  EXPECT_NE(repeated.error().render().find("line 3"), std::string::npos) << repeated.error().render();
}

TEST(ConfigLoading, BytesOutsideAsciiAreRefusedOutsideStringsAndComments) {
  struct Case {
    std::string text;
    std::string where;  // empty: the file loads
  };
  const Case cases[] = {
      {"\xC3\xA9", "line 1 column 1"},  // a lone letter outside ASCII
      {"[gateway]\nport = 1 \xC3\xA9\n", "line 2 column 10"},
      {"[gateway]\n\xC3\xA9 = 1\n", "line 2 column 1"},          // a bare key must be ASCII
      {"# caf\xC3\xA9\n[gateway]\nport = 1\n", ""},              // comments may hold any character
      {"[gateway]\nbind = \"caf\xC3\xA9\"\n", ""},               // and strings
      {"[gateway]\nbind = 'a\\'\n\xC3\xA9", "line 3 column 1"},  // no escapes in literal strings
      {"[gateway]\nbind = \"\"\"a\n\xC3\xA9\"\"\"\n", ""},       // multi-line strings span lines
      {"[gateway]\nbind = \"a\\\"\xC3\xA9\"\n", ""},             // an escaped quote does not end it
      {"[gateway]\nport = 1 # \xFF\n", "line 2 column 12"},      // invalid UTF-8 anywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parses the text directly, without a file or an environment, so any failure comes from the
    // content.
    auto loaded = parse_file_config(c.text);
    if (c.where.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().render();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().render().find("TOML parse error"), std::string::npos) << loaded.error().render();
    EXPECT_NE(loaded.error().render().find(c.where), std::string::npos) << loaded.error().render();
  }
}

TEST(ConfigStartup, CommandLinePortBeatsEnvironmentBeatsFile) {
  TempDir dir;
  const auto path = dir.write("c.toml", "[gateway]\nport = 9000\nbind = \"127.0.0.1\"\n");
  auto env_only = settle_startup_config(path, std::nullopt, fake_env({{"QUORVESSAN_WORLD_PORT", "9100"}}));
  ASSERT_TRUE(env_only);
  EXPECT_EQ(env_only->loaded.config.port, 9100);
  auto both = settle_startup_config(path, 9200, fake_env({{"QUORVESSAN_WORLD_PORT", "9100"}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->loaded.config.port, 9200);

  // The match is exact and untrimmed: " 1" and "true" leave the setting off and are named, while
  // "" is off without a word.
  for (const auto& [value, on] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {" 1", false}, {"true", false}, {"", false}}) {
    auto settled =
        settle_startup_config(path, std::nullopt, fake_env({{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", value}}));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->loaded.config.static_principals, on) << value;
    // Anything else but blank is named: it looks as if it meant to turn them on.
    const std::vector<std::string> warned =
        on || value.empty()
            ? std::vector<std::string>{}
            : std::vector<std::string>{"QUORVESSAN_WORLD_STATIC_PRINCIPALS is `" + value +
                                       "`; only `1` turns static principals on, so they stay off"};
    EXPECT_EQ(environment_warnings(settled->loaded.warnings), warned) << value;
  }

  // A refused setting stops start-up, every refusal named at once.
  const auto harmful =
      dir.write("h.toml", "[gateway]\nport = 1\nbind = \"b\"\nmax_connections = 0\nprojects_root = \"/\"\n");
  // load_config returns such a file as loaded and lists what it refused; settle_startup_config
  // turns a list that is not empty into a failure. The missing port would be no reason for that,
  // the two harmful settings are.
  auto refused = settle_startup_config(harmful, std::nullopt, fake_env({{"HOME", "/home/tester"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Refusing to start: the configuration file " + harmful + " has settings that can only do harm");
  ASSERT_EQ(refused.error().causes().size(), 2u) << refused.error().render();
  // Causes follow the lines of the file. The check stops at "is refused" because advice on what to
  // write follows it.
  EXPECT_TRUE(refused.error().causes()[0].starts_with("`gateway.max_connections` = 0 at line 4 is refused"));
  EXPECT_TRUE(
      refused.error().causes()[1].starts_with("`gateway.projects_root` = \"/\" at line 5 is refused"));
}

}  // namespace
}  // namespace qv::gateway::config
