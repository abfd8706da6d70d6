#pragma once
// Creating an entity in the caller's workspace (the one place the creating paths share), and the
// readiness score every path that changes an entity recomputes.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_setup.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

class ControlState;

struct CreateEntityRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> department;
  std::optional<std::string> owner;
  std::optional<std::string> status;
  std::optional<std::string> entity_type;
  std::optional<std::string> default_workspace_root;
  std::optional<std::string> stage;
  std::optional<EntitySetup> setup;
};

// Replaces `entity.readiness` with the score of its own fields: name 10, what it is 15, a goal 20,
// stage 10, success criteria 10, an asset (domain, email or repository) 15, and 6 for each stack
// named; the label, the missing items and the next question follow from the score.
void refresh_entity_readiness(Entity& entity);

// The four durable texts a description can carry, as "Goals: …" style sections or, for a short plain
// description, the profile alone.
struct EntityFoundation {
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  bool operator==(const EntityFoundation&) const = default;
};
EntityFoundation infer_entity_foundation(std::string_view name, const std::optional<std::string>& description);

// One of eight palette colours, chosen by the sum of the seed's bytes.
std::string pick_entity_colour(std::string_view seed);

// A new entity of `workspace_id` (new id; owner and workspace the caller's; status "Active" unless
// given; department "General" unless given; path and workspace-root slug from the name or the
// given root; foundation texts from the description; readiness computed), its mirror folder made, appended to the world, the entities
// written through to their table, and its default heartbeats provisioned when the state has a
// heartbeat store. Refused with 403, before anything changes, when the request names an owner
// other than `workspace_id`. Folder, table and heartbeat failures are logged, never answered.
boost::asio::awaitable<tl::expected<Entity, int>> internal_create_entity(const ServerState& state,
                                                                         ControlState& world,
                                                                         std::string workspace_id,
                                                                         CreateEntityRequest request);

}  // namespace qv::gateway
