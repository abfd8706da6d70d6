// The coding-agent probe against fake agent programs on PATH: found or not, the version answer, the
// sign-in hints, the test invocations, the shortening of answers and the records' JSON.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/engine/agent_cli_probe.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeCliOnPath;
using qv::test::run_coro;
using qv::test::ScopedEnv;
using qv::test::TempDir;
using Json = nlohmann::ordered_json;

// `n` counts repetitions, not bytes. The default "é" takes two bytes in UTF-8, so chars(2000) is
// 4000 bytes long and a limit counted in bytes would cut it.
std::string chars(size_t n, const std::string& one = "é") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(AgentCliProbe, TruncateCountsCharactersAndTrims) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // The limit includes the ellipsis: 2500 characters cut to 2000 become 1999 plus "…". Trimming
  // comes first, so 2000 characters with three line breaks around them still fit uncut, and a text
  // of blanks alone gives "" even at limit 0, where "abc" gives "…". The last case shows that wide
  // and no-break spaces are trimmed as well, while the space between the words stays.
  const std::vector<Case> cases = {
      {"\n\n  " + chars(2500) + " \n", 2000, chars(1999) + "…"},
      {"\n" + chars(2000) + "\n\n", 2000, chars(2000)},
      {chars(2001), 2000, chars(1999) + "…"},
      {"  OK\r\n", 10, "OK"},
      {"abc", 0, "…"},
      {"  \n ", 0, ""},
      {"abcdef", 1, "…"},
      {"abcdef", 4, "abc…"},
      {"\u3000wide space\u00a0", 20, "wide space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_cli_probe::truncate(c.text, c.max), c.expected) << c.text.substr(0, 40) << " / " << c.max;
  }
}

TEST(AgentCliProbe, TestInvocationsPerKind) {
  using Args = std::vector<std::string>;
  // The last argument of each invocation expected below, after whatever options the program takes.
  const std::string prompt = "Reply with only: OK";
  EXPECT_EQ(agent_cli_probe::verify_invocation("claude"),
            (Args{"-p", "--max-turns", "1", "--no-session-persistence", prompt}));
  {
    // A null value takes the variable out of the environment, so a base URL set on the developer's
    // machine cannot add the extra `-c` pair to the expected arguments.
    qv::test::ScopedEnv no_base("OPENAI_BASE_URL", nullptr);
    EXPECT_EQ(
        agent_cli_probe::verify_invocation("codex"),
        (Args{"exec", "--json", "--ephemeral", "--sandbox", "read-only", "--skip-git-repo-check", prompt}));
  }
  {
    // The check must reach the service the operator configured, which codex takes only this way.
    qv::test::ScopedEnv base("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
    // The pair stands directly after `exec`, and the inner double quotes are part of the argument
    // itself: codex receives the address as a quoted value.
    EXPECT_EQ(agent_cli_probe::verify_invocation("codex"),
              (Args{"exec", "-c", "openai_base_url=\"http://127.0.0.1:9/v1\"", "--json", "--ephemeral",
                    "--sandbox", "read-only", "--skip-git-repo-check", prompt}));
  }
  EXPECT_EQ(agent_cli_probe::verify_invocation("opencode"), (Args{"run", prompt}));
  EXPECT_EQ(agent_cli_probe::verify_invocation("cursor-agent"), (Args{"-p", prompt}));
  // Kinds are matched exactly. Another case, a trailing blank or an empty name gives no invocation
  // rather than a near match.
  for (const char* unknown : {"gemini", "Claude", "", "claude "}) {
    EXPECT_EQ(agent_cli_probe::verify_invocation(unknown), std::nullopt) << unknown;
  }
}

TEST(AgentCliProbe, SignInHintsFollowTheHomeFolder) {
  TempDir home;
  // Points the hints at an empty folder, so that the sign-ins of whoever runs the test play no
  // part.
  ScopedEnv env("HOME", home.path().string());
  for (auto kind : agent_cli_probe::kKinds) EXPECT_FALSE(agent_cli_probe::credentials_likely(kind)) << kind;

  // A file named like the folder is not the folder.
  home.write(".claude", "");
  home.write(".cursor", "");
  EXPECT_FALSE(agent_cli_probe::credentials_likely("claude"));
  EXPECT_FALSE(agent_cli_probe::credentials_likely("cursor-agent"));
  // `.claude` is still a plain file at this point, so the hint comes from `.claude.json` alone.
  home.write(".claude.json", "{}");
  EXPECT_TRUE(agent_cli_probe::credentials_likely("claude"));

  fs::create_directories(home / ".codex");  // empty
  EXPECT_TRUE(agent_cli_probe::credentials_likely("codex"));
  fs::create_directories(home / ".local/share/opencode");
  EXPECT_TRUE(agent_cli_probe::credentials_likely("opencode"));
  // The plain file written earlier must go before a folder can take its name.
  fs::remove(home / ".cursor");
  fs::create_directories(home / ".cursor");
  EXPECT_TRUE(agent_cli_probe::credentials_likely("cursor-agent"));
  EXPECT_FALSE(agent_cli_probe::credentials_likely("gemini"));

  // The temporary home now holds a sign-in trace for all four kinds, yet without HOME each hint is
  // false: there is no fallback to another folder.
  ScopedEnv no_home("HOME", nullptr);
  for (auto kind : agent_cli_probe::kKinds) EXPECT_FALSE(agent_cli_probe::credentials_likely(kind)) << kind;
}

TEST(AgentCliProbe, NothingInstalledGivesFourNotFoundEntries) {
  TempDir home;
  // No fakes, and nothing else on PATH, so agents really installed on the machine are not picked
  // up from there.
  FakeCliOnPath empty({}, /*alone_on_path=*/true);
  ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home / ".codex");  // a sign-in folder alone does not make a program usable
  const auto all = run_coro(agent_cli_probe::probe_all());
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string kind(agent_cli_probe::kKinds[i]);
    // Entries come in the order of kKinds. The credentials field is expected false for codex too,
    // although its folder exists: the hint is reported only for a program that was found.
    EXPECT_EQ(all[i], (CliStatus{kind, false, std::nullopt, std::nullopt, false,
                                 "`" + kind + "` was not found on PATH or in the usual install locations."}));
  }
}

TEST(AgentCliProbe, VersionAnswersDecideTheDetail) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  FakeCliOnPath fake({"claude", "codex", "opencode", "cursor-agent"}, /*alone_on_path=*/true);
  // The blanks and line breaks around the answer are there to be trimmed: the expected version is
  // "2.1.0 (Claude Code)".
  fake.set_scenario("claude", {{"steps", {{{"out", "  2.1.0 (Claude Code)\n\n"}}}}});
  fake.set_scenario("codex", {{"steps", {{{"out", " \n"}}}}});                     // blank answer
  fake.set_scenario("opencode", {{"steps", {{{"out", "1.0\n"}}}}, {"exit", 1}});   // failure status
  fake.set_scenario("cursor-agent", {{"steps", {{{"out_hex", "76 31 ff 0a"}}}}});  // invalid UTF-8
  fs::create_directories(home / ".claude");

  const auto all = run_coro(agent_cli_probe::probe_all());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (CliStatus{"claude", true, fake.program("claude").string(), "2.1.0 (Claude Code)", true,
                               std::nullopt}));
  // A blank answer and a failing exit status end alike. The "1.0" that opencode printed is dropped
  // because it exited with 1, but both programs still count as installed, with their path.
  for (size_t i : {1, 2}) {
    const std::string kind(agent_cli_probe::kKinds[i]);
    EXPECT_EQ(all[i], (CliStatus{kind, true, fake.program(kind).string(), std::nullopt, false,
                                 "`" + kind + "` is installed but did not respond to --version."}));
  }
  // The byte that is not valid UTF-8 becomes the replacement character instead of voiding the
  // answer, so the version can still be written as JSON.
  EXPECT_EQ(all[3].version, "v1\uFFFD");
  EXPECT_EQ(all[3].detail, std::nullopt);

  // The program is asked exactly `--version`, and gets no variable of the gateway's own.
  ScopedEnv secret("GATEWAY_AUTH_TOKEN", "not-for-children");
  // Replaces the earlier scenario of claude with one that also records how the program was
  // started. The probe's own result is ignored below; only the record is checked.
  fake.set_scenario("claude",
                    {{"record", fake.record_path("claude").string()}, {"steps", {{{"out", "2\n"}}}}});
  run_coro(agent_cli_probe::probe("claude"));
  const Json run = fake.record("claude");
  // The first element is the full path the probe resolved, not the bare name, and `--version` is
  // the sole argument after it.
  EXPECT_EQ(run["argv"], Json::array({fake.program("claude").string(), "--version"})) << run.dump();
  EXPECT_FALSE(run["env"].contains("GATEWAY_AUTH_TOKEN")) << run.dump();
}

TEST(AgentCliProbe, AHangingVersionQueryIsCutAndDelaysNoOtherProbe) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  FakeCliOnPath fake({"claude", "codex"}, /*alone_on_path=*/true);
  fake.set_scenario("claude", {{"steps", {{{"hang", true}}}}});
  fake.set_scenario("codex", {{"steps", {{{"out", "codex-cli 0.5\n"}}}}});
  // Comes back only if the hanging query is given up, since the fake itself never finishes.
  const auto all = run_coro(agent_cli_probe::probe_all());
  ASSERT_EQ(all.size(), 4u);
  // A query that was cut off reads like a blank or failed one: installed, no version, the same
  // detail. The answer of codex is kept all the same, and opencode, which has no fake here, is
  // simply not installed.
  EXPECT_TRUE(all[0].installed);
  EXPECT_EQ(all[0].version, std::nullopt);
  EXPECT_EQ(all[0].detail, "`claude` is installed but did not respond to --version.");
  EXPECT_EQ(all[1].version, "codex-cli 0.5");
  EXPECT_FALSE(all[2].installed);
}

TEST(AgentCliProbe, RecordsWriteNullsInKeyOrderAndReadBack) {
  const CliStatus missing{"codex", false, std::nullopt, std::nullopt, false, "not found"};
  // Compared as exact text, which fixes the order of the keys, the spelling `credentialsLikely`,
  // and that an absent value is written as null rather than left out.
  EXPECT_EQ(
      json::to_json(missing),
      R"({"kind":"codex","installed":false,"path":null,"version":null,"credentialsLikely":false,"detail":"not found"})");
  const CliStatus found{"claude", true, "/usr/bin/claude", "2.1", true, std::nullopt};
  EXPECT_EQ(
      json::to_json(found),
      R"({"kind":"claude","installed":true,"path":"/usr/bin/claude","version":"2.1","credentialsLikely":true,"detail":null})");
  // Reading back turns null into an empty optional again, so both the full and the sparse record
  // must equal their originals.
  EXPECT_EQ(json::from_json<CliStatus>(json::to_json(found)).value(), found);
  EXPECT_EQ(json::from_json<CliStatus>(json::to_json(missing)).value(), missing);

  const CliVerification ok{"claude", true, "OK", std::nullopt};
  EXPECT_EQ(json::to_json(ok), R"({"kind":"claude","ok":true,"output":"OK","detail":null})");
  const CliVerification failed{"gemini", false, std::nullopt, "no test"};
  EXPECT_EQ(json::to_json(failed), R"({"kind":"gemini","ok":false,"output":null,"detail":"no test"})");
  EXPECT_EQ(json::from_json<CliVerification>(json::to_json(failed)).value(), failed);

  // Reading is strict: an object with just `kind` and `installed` gives no value, and neither does
  // one that names `ok` twice with different answers.
  EXPECT_FALSE(json::from_json<CliStatus>(R"({"kind":"x","installed":true})").has_value());
  EXPECT_FALSE(json::from_json<CliVerification>(R"({"kind":"x","ok":true,"ok":false})").has_value());
}

}  // namespace
}  // namespace qv::gateway
