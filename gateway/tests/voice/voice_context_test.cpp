// The instruction a voice session's model runs under: the persona, the digest of the caller's visible
// entities and open missions (after making sure the caller has a Personal Space), and the merge with
// the client's own instruction; and the function calls a world without the computer refuses.

#include <string>

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/voice/voice_context.hpp"
#include "gateway/src/voice/voice_tool.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::voice {
namespace voice_context_test {

using qv::test::run_coro;

const std::string kPersona =
    "You are Quorvessan, the user's voice companion \xE2\x80\x94 a sharp operating partner for their "
    "businesses and "
    "goals. Speak like a trusted human co-founder: warm, direct, brief. Spoken answers should usually be one "
    "to three "
    "sentences.\nBe a validator, not a cheerleader: when the user proposes something weak, push back with "
    "the "
    "concrete failure scenario. Never invent facts about their businesses \xE2\x80\x94 if you don't know, "
    "say so.\n\n";
const std::string kEmpty = "The user has no entities yet \xE2\x80\x94 help them describe their first one.\n";
const std::string kHeading =
    "The user's entities (when they mention a company, project, or goal by name, connect what they say to "
    "the right "
    "entity and refer to it naturally):\n";
const std::string kMarker =
    " \xE2\x80\x94 the user's private Personal Space; loose thoughts and unfiled items belong here";

Entity entity(std::string id, std::string name, std::optional<std::string> description = std::nullopt,
              std::optional<std::string> owner = std::nullopt) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "Active";
  e.description = std::move(description);
  e.owner = std::move(owner);
  return e;
}

Mission mission(std::string entity_id, std::string title, MissionStatus status) {
  Mission m;
  m.id = entity_id + "-" + title;
  m.entity_id = std::move(entity_id);
  m.title = std::move(title);
  m.status = status;
  return m;
}

std::string context_for(const ServerState& state, std::string workspace, std::string principal) {
  return run_coro(build_voice_context(state, std::move(workspace), std::move(principal)));
}

TEST(VoiceContext, WithoutAWorldItIsThePersonaAndTheEmptyWorldLine) {
  EXPECT_EQ(kPersona.size(), 420u);
  EXPECT_EQ(context_for(ServerState::initial("sqlite"), "default", "alice"), kPersona + kEmpty);
}

TEST(VoiceContext, DigestListsVisibleEntitiesAndTheirOpenMissions) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity bare = entity("bare", "Bare");
    bare.setup.what_it_is = "A shop";
    Entity empty = entity("empty", "Empty", "");
    empty.setup.what_it_is = "ignored";
    Entity gone = entity("gone", "Gone", "was here");
    gone.status = "DELETED";
    Entity bobs = entity("bobs", "Bob's", "private", "default");
    bobs.is_personal = true;
    bobs.personal_user_id = "bob";
    v = {entity("acme", "Acme", "Makes anvils"), bare, empty, entity("none", "None"),
         entity("far", "Far", "x", "other"),     gone, bobs};
  });
  world->missions.write([](std::vector<Mission>& v) {
    v = {mission("acme", "Launch", MissionStatus::Active),
         mission("acme", "Old", MissionStatus::Completed),
         mission("bare", "Open shop", MissionStatus::Planned),
         mission("bare", "Wait", MissionStatus::Blocked),
         mission("far", "Hidden", MissionStatus::Active),
         mission("gone", "Hidden too", MissionStatus::Active),
         mission("bobs", "Bob's plan", MissionStatus::Active)};
  });
  ServerState state = ServerState::initial("sqlite").with_control_state(world);
  const std::string got = context_for(state, "default", "alice");
  EXPECT_EQ(got,
            kPersona + kHeading + "- Acme (id: acme): Makes anvils\n" + "- Bare (id: bare): A shop\n" +
                "- Empty (id: empty)\n" + "- None (id: none)\n" +
                "- Personal (id: personal_default_alice): Your private space \xE2\x80\x94 loose thoughts, "
                "questions, and anything not yet filed under an entity." +
                kMarker + "\n" + "\nOpen missions you both know about:\n" + "- [Acme] Launch\n" +
                "- [Bare] Open shop\n");
  // The space is made once: a second session lists it once.
  EXPECT_EQ(context_for(state, "default", "alice"), got);
}

TEST(VoiceContext, AnOnlyPersonalSpaceIsListedWithoutMissions) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) { v.clear(); });
  ServerState state = ServerState::initial("sqlite").with_control_state(world);
  const std::string got = context_for(state, "team", "carol");
  EXPECT_EQ(
      got,
      kPersona + kHeading +
          "- Personal (id: personal_team_carol): Your private space \xE2\x80\x94 loose thoughts, questions, "
          "and anything not yet filed under an entity." +
          kMarker + "\n");
}

TEST(VoiceContext, MergeAppendsOnlyANonBlankClientInstruction) {
  EXPECT_EQ(merge_instruction("ctx", std::nullopt), "ctx");
  EXPECT_EQ(merge_instruction("ctx", " \n\t\r\n "), "ctx");
  EXPECT_EQ(merge_instruction("ctx", "  Speak slowly.\n"), "ctx\n\n  Speak slowly.\n");
}

TEST(VoiceTool, CallsTheGatewayCannotServeAreAnsweredAsRefusals) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  const ServerState bare = ServerState::initial("sqlite");
  const ServerState remote = bare.with_control_state(world);
  const Json args = Json::parse(R"({"instruction":"tidy"})");
  auto call = [&](const ServerState& s, std::string name) {
    return run_coro(handle_voice_tool_call(s, "default", "alice", std::move(name), args)).dump();
  };
  EXPECT_EQ(call(remote, "Run_On_Computer"), R"({"ok":false,"error":"unknown function: Run_On_Computer"})");
  EXPECT_EQ(call(bare, "run_on_computer"), R"({"ok":false,"error":"workspace unavailable"})");
  EXPECT_EQ(
      call(remote, "run_on_computer"),
      R"({"ok":false,"error":"this gateway is not running on the user's own computer, so it cannot act on it"})");
  EXPECT_TRUE(world->tasks.read([](const auto& tasks) { return tasks.empty(); }));
}

}  // namespace voice_context_test
}  // namespace qv::gateway::voice
