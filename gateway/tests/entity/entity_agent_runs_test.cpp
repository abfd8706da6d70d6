// The pieces of an entity agent run that need no program: the run's title, the permission mode a
// launch gets by workspace, the artifact folder of a run id, and cancellation of an entity's runs.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/engine/entity_agent_runs.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

// Calls the run helpers directly, without starting a gateway. The title and permission cases
// compare plain inputs with results; the artifact case points HOME at a temporary folder, beneath
// which the artifact folders are looked up. The cancellation case builds a ControlState in memory
// and checks both sides of a cancel: the stored run rows, and the stop callback registered under a
// run's id.
TEST(EntityAgentRunTitle, TitleOrFirstPromptLineCutToItsCharacters) {
  EXPECT_EQ(agent_run_title(std::string("  Named  "), "prompt"), "Named");
  // A title of spaces counts as no title, so the prompt's first line stands in, trimmed and
  // without the \r of its \r\n ending.
  EXPECT_EQ(agent_run_title(std::string("   "), "  First line\r\nsecond"), "First line");
  EXPECT_EQ(agent_run_title(std::nullopt, "Only\nlines"), "Only");
  EXPECT_EQ(agent_run_title(std::string(130, 'x'), ""), std::string(120, 'x'));
  // Characters, not bytes: 130 two-byte letters keep 120 letters.
  std::string accents;
  // Each letter is two UTF-8 bytes, so the 120 letters kept are 240 bytes; a cut at 120 bytes
  // would leave only 60 letters.
  for (int i = 0; i < 130; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(agent_run_title(accents, ""), accents.substr(0, 240));
}

TEST(EntityAgentRunPermission, OtherWorkspacesKeepTheProgramsChecks) {
  struct Case {
    std::optional<std::string> asked;
    bool by_operator;
    bool bypass_allowed;
    std::optional<PermissionMode> expected;
  };
  // An expected nullopt is a refusal. With nothing asked, the operator gets SkipPermissions even
  // where bypass is not allowed, while anyone else gets it only where it is allowed and
  // AcceptEdits otherwise. A non-operator who asks for bypassPermissions without that allowance is
  // lowered to AcceptEdits, not refused.
  const Case cases[] = {
      {std::nullopt, true, false, PermissionMode::SkipPermissions},
      {std::string("Default"), true, false, std::nullopt},  // case-sensitive, and refused
      {std::string("plan"), true, true, std::nullopt},
      {std::string(" default "), true, false, PermissionMode::Default},
      {std::string("accept-edits"), true, false, PermissionMode::AcceptEdits},
      {std::nullopt, false, false, PermissionMode::AcceptEdits},
      {std::string("bypassPermissions"), false, false, PermissionMode::AcceptEdits},
      {std::string("default"), false, false, PermissionMode::Default},
      {std::nullopt, false, true, PermissionMode::SkipPermissions},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entity_run_permission_mode(c.asked, c.by_operator, c.bypass_allowed), c.expected)
        << c.asked.value_or("(none)") << " operator=" << c.by_operator << " bypass=" << c.bypass_allowed;
  }
  EXPECT_EQ(permission_mode_text(PermissionMode::AcceptEdits), "acceptEdits");
}

TEST(EntityAgentRunArtifacts, OnlyASafeIdWithAnExistingFolder) {
  qv::test::TempDir home;
  // Must be set before the first lookup, or ids would resolve under the real home of the user
  // running the test.
  qv::test::ScopedEnv env("HOME", home.path().string());
  const fs::path root = home.path() / ".quorvessan-world" / "artifacts";
  fs::create_directories(root / "run-1_a");
  fs::create_directories(home.path() / "elsewhere");
  // The name "leaves" is well formed and sits directly under the root, but its target is outside,
  // so checking the id's characters alone would accept it; the resolved path has to be checked
  // too.
  fs::create_symlink(home.path() / "elsewhere", root / "leaves");
  EXPECT_EQ(artifact_dir_for_run("run-1_a"), fs::canonical(root / "run-1_a"));
  for (const std::string& id :
       std::vector<std::string>{"", "a/b", "a.b", "..", std::string(65, 'a'), "missing", "leaves"}) {
    EXPECT_FALSE(artifact_dir_for_run(id)) << id;
  }
  // 64 characters is still accepted and 65 is not. The folder has to be made first, since a valid
  // id without one is refused like "missing" above.
  fs::create_directories(root / std::string(64, 'a'));
  EXPECT_TRUE(artifact_dir_for_run(std::string(64, 'a')));
}

TEST(EntityAgentRunCancel, EndsTheEntitysLiveRunsAndTheirProcesses) {
  ControlState world;
  auto run = [](std::string id, std::string entity, std::string status) {
    ExternalAgentRun r;
    r.id = std::move(id);
    r.entityId = std::move(entity);
    r.workspaceId = "default";
    r.status = std::move(status);
    return r;
  };
  world.external_agent_runs.rewrite_all([&](auto& runs) {
    // The checks below read the rows by index, so this order matters.
    runs = {run("live", "e1", "running"), run("limited", "e1", "rate_limited"),
            run("done", "e1", "completed"), run("other", "e2", "running")};
  });
  bool stopped = false;
  // Only "live" has a process registered; "limited" has none, which is why the two cancelled runs
  // end with different error texts.
  world.agent_processes.add("live", [&] {
    stopped = true;
    return true;
  });
  // Counts the running and the rate_limited run of e1; the completed one and the run of e2 stay as
  // they were.
  EXPECT_EQ(cancel_entity_agent_runs(world, "e1"), 2u);
  EXPECT_TRUE(stopped);
  world.external_agent_runs.read([&](const auto& runs) {
    EXPECT_EQ(runs[0].status, "cancelled");
    EXPECT_EQ(runs[0].error, "Cancelled by user; the agent process was stopped.");
    EXPECT_EQ(runs[1].status, "cancelled");
    EXPECT_EQ(runs[1].error,
              "Cancelled by user. No live process was owned by this gateway; a late result is ignored.");
    EXPECT_EQ(runs[2].status, "completed");
    EXPECT_EQ(runs[3].status, "running");
  });
  // The run exists but was cancelled above, so the answer is 409 and not the 404 of an id that
  // matches nothing.
  auto again = cancel_agent_run(world, [](const ExternalAgentRun& r) { return r.id == "live"; });
  EXPECT_EQ(std::get<int>(again), 409);
  auto none = cancel_agent_run(world, [](const ExternalAgentRun& r) { return r.id == "nope"; });
  EXPECT_EQ(std::get<int>(none), 404);
}

}  // namespace
}  // namespace qv::gateway
