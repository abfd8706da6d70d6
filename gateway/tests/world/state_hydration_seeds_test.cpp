// The entities and agents seeds: candidate files in the working directory and the data folder, and
// the embedded agents seed, with HOME and the working directory pointed at a private folder.
#include <gtest/gtest.h>

#include "gateway/src/world/seeds.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;

// Builds a seed document with one minimal entity per id. The ids go into the JSON unescaped, so
// they must not contain quotes or backslashes. An empty list gives {"entities":[]}, which parses
// but holds nothing.
std::string entities_seed(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) {
    if (!list.empty()) list += ",";
    list += R"({"id":")" + id + R"(","name":"N","status":"active"})";
  }
  return R"({"entities":[)" + list + "]}";
}

AgentGroup group(std::string id) {
  AgentGroup g;
  g.id = std::move(id);
  return g;
}

// With only an id given, this equals a state whose heartbeat is off and which has no task kinds.
DirectorState state(std::string id, bool heartbeat = false, std::vector<std::string> kinds = {}) {
  DirectorState s;
  s.id = std::move(id);
  s.heartbeatEnabled = heartbeat;
  s.autoTaskKinds = std::move(kinds);
  return s;
}

// Works on a copy of the list and keeps its order, so the tests compare order as well as content.
std::vector<std::string> entity_ids(ControlState& world) {
  std::vector<std::string> out;
  for (const auto& e : world.entities.copy()) out.push_back(e.id);
  return out;
}

TEST(Seeds, CandidatePathsAreWorkingDirectoryThenDataFolder) {
  TempHome home;
  auto paths = seed_candidate_paths("agents_seed.json");
  ASSERT_EQ(paths.size(), 2u);
  // Compared as paths, not as strings, so differences in separators do not matter.
  EXPECT_EQ(std::filesystem::path(paths[0]), std::filesystem::current_path() / "agents_seed.json");
  EXPECT_EQ(paths[1], (home.data() / "agents_seed.json").string());
}

TEST(Seeds, EntitiesSeedCandidates) {
  struct Case {
    std::string name;
    std::optional<std::string> in_work, in_data;
    bool work_is_directory = false;
    std::vector<std::string> want;
  };
  // Where both files exist, the data folder holds a good seed with different ids. The ids that end
  // up in the world therefore tell which file was used, and "d" means the one in the working
  // directory was passed over.
  std::vector<Case> cases = {
      {"no file anywhere", {}, {}, false, {}},
      {"the working directory wins", entities_seed({"w"}), entities_seed({"d"}), false, {"w"}},
      {"an empty list counts as no seed",
       entities_seed({}),
       entities_seed({"d1", "d2"}),
       false,
       {"d1", "d2"}},
      {"a missing entities key is a parse error", R"({"_version":1})", entities_seed({"d"}), false, {"d"}},
      {"one entity that does not read fails the document",
       R"({"entities":[{"id":"x","name":"N","status":"a"},{"id":"y"}]})",
       entities_seed({"d"}),
       false,
       {"d"}},
      {"invalid UTF-8 cannot be read",
       std::string("{\"entities\":[\xff]}"),
       entities_seed({"d"}),
       false,
       {"d"}},
      {"a directory cannot be read", {}, entities_seed({"d"}), true, {"d"}},
      {"text after the document is a parse error",
       entities_seed({"w"}) + " x",
       entities_seed({"d"}),
       false,
       {"d"}},
      {"version and source are optional",
       R"({"_version":3,"_source":null,"entities":[{"id":"v","name":"N","status":"a"}]})",
       {},
       false,
       {"v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so files written for one cannot be found by the next.
    TempHome home;
    if (c.in_work) TempHome::write(home.work() / "entities_seed.json", *c.in_work);
    // A directory under the seed's own name exists but cannot be read as a file, so loading must
    // move on to the data folder.
    if (c.work_is_directory) std::filesystem::create_directories(home.work() / "entities_seed.json");
    if (c.in_data) TempHome::write(home.data() / "entities_seed.json", *c.in_data);
    ControlState world;
    run_void(load_entities_seed_if_empty(world));
    EXPECT_EQ(entity_ids(world), c.want);
  }
}

TEST(Seeds, EntitiesSeedOnlyFillsAnEmptyWorld) {
  TempHome home;
  TempHome::write(home.work() / "entities_seed.json", entities_seed({"seeded"}));
  ControlState world;
  // A single entity is enough to stop the load, although a valid seed lies in the working
  // directory.
  world.entities.write([](auto& l) { l.push_back(entity("existing")); });
  run_void(load_entities_seed_if_empty(world));
  EXPECT_EQ(entity_ids(world), std::vector<std::string>{"existing"});
}

TEST(Seeds, EmbeddedAgentsSeedOnAnEmptyDataFolder) {
  TempHome home;
  ControlState world;
  run_void(load_agents_seed_if_empty(world));
  // Loading the seed already creates the director states, so this sync must add nothing: there are
  // still six states for six groups.
  run_void(ensure_director_states_synced(world));
  auto groups = world.agent_groups.copy();
  auto agents = world.agents.copy();
  auto states = world.director_states.copy();
  ASSERT_EQ(groups.size(), 6u);
  ASSERT_EQ(agents.size(), 9u);
  ASSERT_EQ(states.size(), 6u);
  // The groups come in id order, and the states follow the same order, which lets one index check
  // both.
  const std::vector<std::string> group_ids = {
      "content-creative", "full-stack-development", "law",
      "operations",       "sales-marketing",        "strategy-partner"};
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].id, group_ids[i]);
    EXPECT_EQ(states[i].id, group_ids[i]);
    EXPECT_FALSE(states[i].heartbeatEnabled);
    EXPECT_TRUE(states[i].autoTaskKinds.empty());
  }
  EXPECT_EQ(groups[1].icon, "\U0001F6E0\uFE0F");
  EXPECT_EQ(groups[5].description, "Strategic planning and entity\u2011level decisions.");
  for (const auto& a : agents) {
    SCOPED_TRACE(a.id);
    EXPECT_TRUE(a.preferredProvider.empty());
    EXPECT_TRUE(a.preferredModel.empty());
    // The profile outline: heading, the four header lines, then the three sections.
    const auto& group =
        *std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.id == a.groupId; });
    // rfind with position 0 can match only at the start, so a result of 0 means the profile begins
    // with this text. The provider name after "Primary AI: " is left open.
    EXPECT_EQ(a.profile.rfind("# " + a.name + "\n\nDirector: " + group.name + "\nRole: " + a.role +
                                  "\nKind: " + a.kind + "\nPrimary AI: ",
                              0),
              0u);
    EXPECT_NE(a.profile.find("\n\n## Mission\n"), std::string::npos);
    EXPECT_NE(a.profile.find("\n\n## Workflow\n1. "), std::string::npos);
    EXPECT_NE(a.profile.find("\n\n## Output style\n- "), std::string::npos);
    // The profile must end without a trailing newline.
    EXPECT_NE(a.profile.back(), '\n');
    // The bounds are in bytes, so a character outside ASCII counts more than once.
    EXPECT_GE(a.profile.size(), 682u);
    EXPECT_LE(a.profile.size(), 881u);
  }
  // The embedded document's key order is part of its form.
  const auto text = embedded_agents_seed();
  EXPECT_LT(text.find("\"version\": 1"), text.find("\"source\""));
  EXPECT_LT(text.find("\"source\""), text.find("\"groups\""));
  EXPECT_LT(text.find("\"groups\""), text.find("\"agents\""));
}

TEST(Seeds, AgentsSeedFileRules) {
  // Two groups share the id "g" and one agent belongs to it. Both groups are kept as written, but
  // states are made per distinct id, which gives the counts 2, 1, 1.
  const std::string one_group =
      R"({"groups":[{"id":"g","name":"G","icon":"i","description":"d"},{"id":"g","name":"G2","icon":"i","description":"d"}],)"
      R"("agents":[{"id":"a","groupId":"g","name":"A","role":"r","kind":"k","preferredProvider":"","preferredModel":"","mission":"m","profile":"p"}]})";
  struct Case {
    std::string name;
    std::optional<std::string> in_work, in_data;
    size_t want_groups, want_agents, want_states;
  };
  // The counts 6, 9, 6 are those of the embedded seed, so they show that no file was used. In the
  // last case the version is a string, which makes the document unreadable although its lists are
  // well formed.
  std::vector<Case> cases = {
      {"a file in the data folder", {}, one_group, 2, 1, 1},  // a repeated group id gets one state
      {"empty lists are applied as they are", {}, R"({"groups":[],"agents":[]})", 0, 0, 0},
      // As the director seed: a file in the folder the gateway was started from decides nothing.
      {"a file in the working folder is not read", one_group, {}, 6, 9, 6},
      {"nor does it stand in for the data folder's", one_group, R"({"groups":[],"agents":[]})", 0, 0, 0},
      {"nothing readable: the embedded seed", {}, R"({"version":"1","groups":[],"agents":[]})", 6, 9, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.in_work) TempHome::write(home.work() / "agents_seed.json", *c.in_work);
    if (c.in_data) TempHome::write(home.data() / "agents_seed.json", *c.in_data);
    ControlState world;
    // The world starts with an agent but no groups. The seed is still applied and replaces the
    // agent list: with empty lists the agent count drops to 0, and with the embedded seed it is 9,
    // not 10.
    world.agents.rewrite_all([](auto& l) {
      Agent a;
      a.id = "user-agent";
      l.push_back(a);
    });
    run_void(load_agents_seed_if_empty(world));
    EXPECT_EQ(world.agent_groups.copy().size(), c.want_groups);
    EXPECT_EQ(world.agents.copy().size(), c.want_agents);
    EXPECT_EQ(world.director_states.copy().size(), c.want_states);
  }
}

TEST(Seeds, ExistingGroupsAndDirectorStatesAreKept) {
  TempHome home;
  ControlState world;
  // One group already has a state and the other has none, while the state "gone" belongs to no
  // group. This covers keeping, adding and leaving alone in a single sync.
  world.agent_groups.rewrite_all([](auto& l) { l = {group("mine"), group("law")}; });
  world.director_states.rewrite_all([](auto& l) { l = {state("law", true, {"review"}), state("gone")}; });
  run_void(load_agents_seed_if_empty(world));  // groups exist: no seed is read
  run_void(ensure_director_states_synced(world));
  // No agents exist either, yet none are loaded: the presence of groups alone decides that the
  // seed is skipped.
  EXPECT_TRUE(world.agents.copy().empty());
  auto states = world.director_states.copy();
  ASSERT_EQ(states.size(), 3u);
  // Compared whole, so the heartbeat flag and the task kinds must both survive the sync.
  EXPECT_EQ(states[0], state("law", true, {"review"}));
  // A state without a group is not removed, and the state for "mine" is appended after the
  // existing ones.
  EXPECT_EQ(states[1].id, "gone");
  EXPECT_EQ(states[2].id, "mine");
}

TEST(Seeds, ApplyingASeedKeepsExistingDirectorStates) {
  ControlState world;
  // "law" is also a group in the embedded seed, so applying it meets a state that already exists.
  world.director_states.rewrite_all([](auto& l) { l = {state("law", true)}; });
  auto seed = json::from_json<AgentsSeedFile>(embedded_agents_seed());
  ASSERT_TRUE(seed);
  // The seed is applied directly, without the check for existing groups or any search for files,
  // so this test needs no private home.
  run_void(apply_agents_seed(world, std::move(*seed)));
  auto states = world.director_states.copy();
  // The existing state for "law" plus five new ones; a second "law" would make seven.
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0].id, "law");
  // New states start with the heartbeat off, so a true value here shows that the old state was
  // kept and not rebuilt.
  EXPECT_TRUE(states[0].heartbeatEnabled);
}

}  // namespace
}  // namespace qv::gateway
