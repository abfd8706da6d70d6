/*
 * Builds the system text for a voice session from live state. The persona comes first; then the
 * visible entities and their open missions are gathered into two separate strings in one pass and
 * appended under their headings. Keeping them apart lets an empty part drop its heading or give
 * way to the empty-world line. The client's own instruction is joined on in a separate step, after
 * this text.
 */
#include "gateway/src/voice/voice_context.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::voice {
namespace {

constexpr std::string_view kPersona =
    "You are Quorvessan, the user's voice companion \xE2\x80\x94 a sharp operating partner for their "
    "businesses and "
    "goals. Speak like a trusted human co-founder: warm, direct, brief. Spoken answers should usually be one "
    "to three "
    "sentences.\nBe a validator, not a cheerleader: when the user proposes something weak, push back with "
    "the "
    "concrete failure scenario. Never invent facts about their businesses \xE2\x80\x94 if you don't know, "
    "say so.\n\n";
constexpr std::string_view kEntityHeading =
    "The user's entities (when they mention a company, project, or goal by name, connect what they say to "
    "the right "
    "entity and refer to it naturally):\n";
constexpr std::string_view kEmptyWorld =
    "The user has no entities yet \xE2\x80\x94 help them describe their first one.\n";
constexpr std::string_view kMissionHeading = "\nOpen missions you both know about:\n";
// Appended at the end of an entity's line, after its summary.
constexpr std::string_view kPersonalMarker =
    " \xE2\x80\x94 the user's private Personal Space; loose thoughts and unfiled items belong here";

// Missions in other states are left out of the text.
bool is_open(MissionStatus s) {
  return s == MissionStatus::Planned || s == MissionStatus::Active;
}

}  // namespace

// The two names are taken by value because the coroutine suspends; `state` is borrowed and must
// outlive the call.
boost::asio::awaitable<std::string> build_voice_context(const ServerState& state, std::string workspace_id,
                                                        std::string principal) {
  std::string out(kPersona);
  // An own reference keeps the world alive across the wait below.
  const std::shared_ptr<ControlState> world = state.control_state;
  if (!world) {
    out += kEmptyWorld;
    co_return out;
  }
  // Has to finish before the entities are read, or a newly made space would be missing from the
  // list.
  co_await ensure_personal_space(*world, services_or_none(state.world_services), principal, workspace_id);

  std::string entities;
  std::string missions;
  const std::optional<std::string> actor = principal;
  world->entities.read([&](const std::vector<Entity>& list) {
    // Reading the missions inside the entity pass groups them by entity and leaves out those of
    // entities the user can't see.
    world->missions.read([&](const std::vector<Mission>& mission_list) {
      for (const Entity& e : list) {
        if (!is_entity_visible(e, workspace_id, actor)) continue;
        // A description that is set but empty still wins over what_it_is, and the line then has no
        // summary.
        const std::string summary = e.description ? *e.description : e.setup.what_it_is.value_or("");
        // Gives for example "- Acme (id: e1): Makes tools".
        fmt::format_to(std::back_inserter(entities), "- {} (id: {}){}{}{}\n", e.name, e.id,
                       summary.empty() ? "" : ": ", summary,
                       e.is_personal ? kPersonalMarker : std::string_view());
        for (const Mission& m : mission_list) {
          if (m.entity_id == e.id && is_open(m.status)) {
            fmt::format_to(std::back_inserter(missions), "- [{}] {}\n", e.name, m.title);
          }
        }
      }
    });
  });
  // Also the case when entities exist but none is visible to this user.
  if (entities.empty()) {
    out += kEmptyWorld;
  } else {
    out += kEntityHeading;
    out += entities;
  }
  if (!missions.empty()) {
    out += kMissionHeading;
    out += missions;
  }
  co_return out;
}

// Trimming serves only the blank test; the instruction is appended with its white space intact.
std::string merge_instruction(const std::string& voice_context,
                              const std::optional<std::string>& client_instruction) {
  if (!client_instruction || trim_unicode(*client_instruction).empty()) return voice_context;
  return fmt::format("{}\n\n{}", voice_context, *client_instruction);
}

}  // namespace qv::gateway::voice
