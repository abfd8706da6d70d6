/*
 * Checks two things: the router's rule list, and how persona files become a system prompt. The
 * persona tests write real files into a temporary directory, load a Persona from it, and compare
 * the loaded parts or the composed text.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/persona.hpp"
#include "agents/router.hpp"
#include "testing/temp_dir.hpp"

namespace qv::agents {
namespace {

namespace fs = std::filesystem;

TEST(AgentRouter, RulesKeepInsertionOrderDuplicatesIncluded) {
  AgentRouter router("default");
  EXPECT_EQ(router.default_agent_id(), "default");
  EXPECT_TRUE(router.rules().empty());
  const RoutingRule a{"helper", "alice", ChannelKind::Web};
  const RoutingRule b{"other", std::nullopt, std::nullopt};
  router.add_rule(a);
  router.add_rule(b);
  // Adding an equal rule again shows that the router neither merges duplicates nor sorts: {a, b,
  // a} must come back, not {a, b}.
  router.add_rule(a);
  EXPECT_EQ(router.rules(), (std::vector<RoutingRule>{a, b, a}));
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Binary mode keeps "\n" from being translated on platforms that do so, so loaded text can be
  // compared byte for byte. Opening truncates an existing file, and the destructor closes it
  // before the caller loads it.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(Persona, ComposesPresentNonBlankSectionsInFixedOrder) {
  struct Case {
    const char* label;
    // nullopt means the file is never created, while "" creates an empty one; both add nothing to
    // the prompt, but they load as different values.
    std::optional<std::string> soul, user, agents;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"only user, padded", std::nullopt, "  \n be kind \n\n", std::nullopt, "## USER\n\nbe kind"},
      {"all blank", " ", "\n\t", "", ""},
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
      {"all three", "calm", "Ann", " rules\n", "## SOUL\n\ncalm\n\n## USER\n\nAnn\n\n## AGENTS\n\nrules"},
      {"inner lines kept", "a\n\n b", std::nullopt, "x", "## SOUL\n\na\n\n b\n\n## AGENTS\n\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh directory per case keeps files of an earlier case from counting as present.
    qv::test::TempDir tmp;
    if (c.soul) write_file(tmp.path() / "SOUL.md", *c.soul);
    if (c.user) write_file(tmp.path() / "USER.md", *c.user);
    if (c.agents) write_file(tmp.path() / "AGENTS.md", *c.agents);
    const Persona p = Persona::load_from_workspace(tmp.path());
    // Loaded parts keep their padding; trimming shows only in the prompt. "  \n be kind \n\n"
    // stays whole in `user` and appears as "be kind" under its heading.
    EXPECT_EQ(p.soul, c.soul);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.agents, c.agents);
    EXPECT_EQ(p.system_prompt(), c.prompt);
  }
}

TEST(Persona, DirectoriesAndInvalidUtf8CountAsAbsent) {
  qv::test::TempDir tmp;
  fs::create_directory(tmp.path() / "SOUL.md");
  write_file(tmp.path() / "USER.md", "caf\xc3");                         // cut-off sequence
  write_file(tmp.path() / "AGENTS.md", "ok \xc3\xa9 \xf0\x9f\x99\x82");  // é and an emoji are fine
  const Persona p = Persona::load_from_workspace(tmp.path());
  EXPECT_FALSE(p.soul);
  EXPECT_FALSE(p.user);
  EXPECT_EQ(p.agents, "ok \xc3\xa9 \xf0\x9f\x99\x82");

  // Overlong forms and encoded surrogates are not UTF-8 either.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
    // F4 90 80 80 would decode to U+110000, one past the last code point, and FF never occurs in
    // UTF-8.
    write_file(tmp.path() / "USER.md", bad);
    EXPECT_FALSE(Persona::load_from_workspace(tmp.path()).user) << bad;
  }
  // A missing directory yields an empty persona.
  EXPECT_EQ(Persona::load_from_workspace(tmp.path() / "missing").system_prompt(), "");
}

}  // namespace
}  // namespace qv::agents
