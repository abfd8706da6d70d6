// The interview's pure parts and its session files: folder names and paths, readiness, progress,
// the palette pick, and what the store reads back or leaves out.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/entity/colour_palette.hpp"
#include "gateway/src/entity/creation_interview.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

// Checks the interview helpers with literal inputs and exact results, without starting a gateway.
// Typed paths and the session store resolve their folders from HOME, so the tests that need them
// point HOME at a fixed or temporary folder for their own duration. The readiness, progress and
// palette tests work on plain values and touch no files. The last test saves one session, then
// surrounds it with files and ids that must not pass for it.
TEST(CreationInterview, FolderOfATypedPath) {
  qv::test::ScopedEnv home("HOME", "/home/ann");
  // A name, typed or not, is one of the workspace's own project folders, never a folder found
  // wherever the gateway was started.
  const std::string projects = "/home/ann/.quorvessan-world/projects/acme/";
  struct Case {
    const char* typed;
    const char* name;
    std::string folder;
  };
  const Case cases[] = {
      {"", "Acme Corp", projects + "acmecorp"},
      {"  ~/work/acme  ", "x", "/home/ann/work/acme"},
      {"/srv/acme/", "x", "/srv/acme/"},
      {"acme files", "x", projects + "acmefiles"},
      {"etc", "x", projects + "etc"},
      {"~/.quorvessan-world/entities/acme-corp/", "x", "/home/ann/.quorvessan-world/entities/acme-corp/"},
      // Nothing usable in the name: the entity's own id, never the workspace's project folder itself.
      {"", "!!!", projects + "id-1"},
      {"???", "x", projects + "id-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_local_path_input(c.typed, c.name, "id-1", "acme"), c.folder) << c.typed;
  }
  // Letters are lowered, and spaces and punctuation go without leaving a separator, but
  // underscores and hyphens stay, even leading or doubled.
  EXPECT_EQ(slugify_run_together("My New Project!"), "mynewproject");
  EXPECT_EQ(slugify_run_together("__x--y"), "__x--y");
  EXPECT_TRUE(has_parent_component("~/a/../../etc"));
  EXPECT_TRUE(has_parent_component(".."));
  // Only a component that is exactly two dots counts; a name that merely begins with them, such as
  // ..b, is an ordinary folder.
  EXPECT_FALSE(has_parent_component("~/a/..b/c"));
}

TEST(CreationInterview, ReadinessOfAnInterviewedEntity) {
  Entity e;
  refresh_creation_readiness(e);
  EXPECT_EQ(e.readiness.percent, 0);
  EXPECT_EQ(e.readiness.label, "name only");
  EXPECT_EQ(e.readiness.missing_fields.size(), 6u);

  e.name = "Acme";
  e.local_path = "/srv/acme";
  refresh_creation_readiness(e);
  EXPECT_EQ(e.readiness.percent, 25);
  EXPECT_EQ(e.readiness.label, "basic setup");

  e.profile = "p";
  e.goals = "g";
  e.active_context = "c";
  refresh_creation_readiness(e);
  // The name and path gave 25 and the three texts add 45. The label already reads execution ready
  // at 70 while a question is still open.
  EXPECT_EQ(e.readiness.percent, 70);
  EXPECT_EQ(e.readiness.label, "execution ready");
  EXPECT_EQ(e.readiness.next_question, "What does success look like for this entity?");
}

TEST(CreationInterview, ProgressCountsEachFieldOnce) {
  EntityCreationSession s;
  s.answered_fields = {"profile", "goals", "goals:skipped", "stage", "goals", "profile"};
  CreationProgress p = interview_progress(s);
  // The skipped mark, stage and the repeats add nothing, which leaves profile and goals: 2 of 7 is
  // 28.57 percent, cut to 28.
  EXPECT_EQ(p.answered, 2u);
  EXPECT_EQ(p.percent, 28);
  s.answered_fields = {"profile",         "goals",   "active_context",
                       "operating_rules", "notes",   "content_pipeline",
                       "local_path",      "profile", "goals"};
  p = interview_progress(s);
  EXPECT_EQ(p.answered, 7u);
  EXPECT_EQ(p.percent, 100);
}

TEST(CreationInterview, PaletteAndQuestions) {
  EXPECT_EQ(pick_entity_colour(""), "#a78bfa");
  EXPECT_EQ(pick_entity_colour("abc"), "#60a5fa");
  // The same letters in another order pick the same colour.
  EXPECT_EQ(pick_entity_colour("ab"), pick_entity_colour("ba"));
  EXPECT_EQ(entity_colour_palette().size(), 8u);
  EXPECT_TRUE(is_palette_colour("#A78BFA"));
  EXPECT_FALSE(is_palette_colour("Violet"));
  EntityCreationSession s;
  s.entity_name = "Acme";
  s.current_step = 6;
  EXPECT_EQ(get_question(s).question,
            "Where should Acme's files live on this machine? (e.g. ~/projects/Acme)");
  // Steps count from 0, so 6 asks the seventh and last question and 7 lies past the end.
  s.current_step = 7;
  EXPECT_EQ(get_question(s).question, "Creation complete!");
}

TEST(CreationInterview, SessionFiles) {
  qv::test::TempDir home;
  qv::test::ScopedEnv env("HOME", home.path().string());
  EXPECT_TRUE(load_all_sessions().empty());
  EntityCreationSession s;
  s.id = "s1";
  s.entity_name = "Acme";
  s.workspace_id = "default";
  s.collected.goals = "g";
  ASSERT_TRUE(save_session(s));
  const std::string text = qv::test::read_text_file(sessions_dir() / "s1.json");
  EXPECT_NE(text.find("\"proposedColour\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"profile\": null"), std::string::npos) << text;
  EXPECT_EQ(load_session("s1"), s);

  // Three files that must not load: a JSON object without a session's fields, and two copies of
  // valid text whose names do not end in exactly .json, lower case.
  std::ofstream(sessions_dir() / "bad.json") << "{}";
  std::ofstream(sessions_dir() / "upper.JSON") << text;
  std::ofstream(sessions_dir() / "s1.json.bak") << text;
  EXPECT_EQ(load_all_sessions().size(), 1u);
  for (const char* id : {"", ".", "..", "../s1", "a\\b"}) EXPECT_FALSE(load_session(id)) << id;
  // An id that climbs out and comes back in through creation_sessions must delete nothing, so s1
  // still loads afterwards.
  delete_session("../creation_sessions/s1");
  EXPECT_TRUE(load_session("s1"));
  delete_session("s1");
  EXPECT_FALSE(load_session("s1"));
}

}  // namespace
}  // namespace qv::gateway
