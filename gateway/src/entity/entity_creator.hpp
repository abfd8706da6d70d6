#pragma once
// Creating an entity in the caller's workspace (the one place the creating paths share), and the
// readiness score every path that changes an entity recomputes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/entity/colour_palette.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_enrichment.hpp"
#include "gateway/src/state/entity_setup.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/world/held_change.hpp"

namespace qv::memory {
class DbConnection;
}  // namespace qv::memory

namespace qv::gateway {

class ControlState;

// The creator's input, and the body of POST /api/entities (`entity_type` and
// `default_workspace_root` in snake_case, `setup` with its own camelCase keys).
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
EntityFoundation infer_entity_foundation(std::string_view name,
                                         const std::optional<std::string>& description);

// "/spaces/<workspace>/<slug>" for a slug that is not blank (trimmed); none otherwise. A logical
// path: nothing is made on disk.
std::optional<std::string> derive_entity_path(std::string_view workspace_id, std::string_view slug);

// Whether a model can write enrichment drafts now (the configuration loaded, a route for the task
// kind "entity-enrichment" with its key available). The keychain question runs on the blocking pool.
boost::asio::awaitable<EnrichmentModel> enrichment_model_for(const ServerState& state);

// Whether `task` is an enrichment of `entity_id` that is still queued or running.
bool enrichment_task_open(const Task& task, const std::string& entity_id);

// Appends a queued "entity-enrichment" task for `entity` unless one is already queued or running.
// The look and the append are one write of the task list, so two callers never both queue one. The
// appended task, or none; it is not shown to other readers until the caller has written its row
// (and released its hold) or taken it out again, with its feed event.
std::optional<HeldMaking<Task>> append_enrichment_task(ControlState& world, const Entity& entity);

// The creator's answer when the entity's row could not be written (the entity is taken out of the
// world again).
inline constexpr int kEntityNotSaved = 500;

// A new entity of `workspace_id` (new id; owner and workspace the caller's; status "Active" unless
// given; path from the name or the given root's slug, and the workspace root the workspace's own
// project folder of that slug (policy::project_folder); foundation texts from the description;
// enrichment "pending" when a model can write
// its draft, else "ai_unavailable" with what to do about it; readiness computed), its mirror folder
// made, appended to the world and its row written, its default heartbeats provisioned when the state
// has a heartbeat store, and, with a usable model, one queued "entity-enrichment" task (row written,
// "task_created" feed event) unless one is already queued or running. Refused with 403, before
// anything changes, when the request names an owner other than `workspace_id`. Folder, heartbeat and
// task-row failures are logged, never answered; a failed entity row answers kEntityNotSaved, the
// entity taken out of the world again and nothing made for it. `steps` are the caller's own (see
// there).
struct EntityCreationSteps {
  // Finishes the entity (what a caller adds beyond the request: an import's texts, an interview's
  // answers) before it enters the world, so that its one row holds all of it.
  std::function<void(Entity&)> complete;
  // What must hold for the entity to be kept (an import's record of its commit): run once the row
  // is written, before anything is made for the entity. Refused, the entity is taken back as a
  // refused row is (its row deleted) and kEntityNotSaved answered.
  std::function<boost::asio::awaitable<Status>(const Entity&)> confirm;
  // Runs in the transaction of the entity's row, right after it, with the entity's id (a create's
  // Idempotency-Key joins its record there); its failure fails the row.
  std::function<Status(memory::DbConnection&, const std::string&)> with_row;
};
boost::asio::awaitable<tl::expected<Entity, int>> internal_create_entity(const ServerState& state,
                                                                         ControlState& world,
                                                                         std::string workspace_id,
                                                                         CreateEntityRequest request,
                                                                         EntityCreationSteps steps = {});

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CreateEntityRequest);
