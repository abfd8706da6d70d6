/*
 * Edits an entity's enrichment in memory and reports success only once its row is written, undoing
 * the edit when the write is refused. A handler checks the path id and the loaded world, then
 * gives change_visible_entity a callback that edits the entity under the list's write lock. What
 * comes back is a before copy, an after copy and a hold that keeps the edit from other readers.
 * The row is then written outside that lock, and the hold is released or the edit taken back.
 * Regeneration with a usable model also queues a task, and a gate shared by its requests covers
 * the check and the append.
 */
#include "gateway/src/api/entities/enrichment_api.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_enrichment.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct ApplyEnrichmentRequest {
  std::vector<std::string> fields;
  // Without a value the request names no draft; apply_enrichment receives it as it is, and a
  // VersionConflict from there becomes a 409.
  std::optional<uint32_t> draft_version;
};

}  // namespace
}  // namespace qv::gateway::api

// The specialization has to stand outside the unnamed namespace and before json_body first uses it
// in apply, which is why the namespaces close here and open again below.
template <>
struct qv::json::RecordFields<qv::gateway::api::ApplyEnrichmentRequest> {
  using T = qv::gateway::api::ApplyEnrichmentRequest;
  static constexpr std::string_view name = "ApplyEnrichmentRequest";
  static constexpr auto fields =
      std::make_tuple(defaulted("fields", &T::fields), optional("draft_version", &T::draft_version));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Keeps one regeneration at a time between its look for an open enrichment task and its append, so
// two requests at once queue one task and the second answers 409.
struct RegenerationGate {
  std::mutex mutex;
};

constexpr std::string_view kEnrichmentNoWorld = "The world state is not loaded yet";

// Runs `change` on the visible entity under the entity list's write lock: the entity before and
// after, or the refusal `change` answered (404 when the caller sees no such entity).
struct EntityChange {
  // Kept so that a refused row write can put the entity back; take_back_entity_change needs both
  // copies and the hold.
  Entity before;
  Entity after;
  // What other readers are shown until the row answers (PendingChanges).
  PendingHold<Entity> hold{};
};
// `change` runs with the write lock held, so it must not wait or come back to the entity list. A
// refusal is returned without restoring the entity, so `change` has to refuse before it edits
// anything.
template <class F>
tl::expected<EntityChange, Response> change_visible_entity(ControlState& world, const std::string& id,
                                                           const WorkspaceCtx& ctx, F&& change) {
  const std::optional<std::string> actor = ctx.actor;
  return world.entities.write_noted(
      [&](std::vector<Entity>& entities, ListEdits& edits) -> tl::expected<EntityChange, Response> {
        for (size_t i = 0; i < entities.size(); ++i) {
          Entity& e = entities[i];
          // Visibility is judged under the same lock as the edit, so it cannot change in between.
          // An entity with this id that the caller may not see is passed over and ends in the same
          // 404 as an unknown id.
          if (e.id != id || !is_entity_visible(e, ctx.workspace_id, actor)) continue;
          Entity before = e;
          if (std::optional<Response> refused = change(e)) return tl::unexpected(std::move(*refused));
          edits.changed(i);
          // Taken before the write lock is let go, so no reader finds the new state in the list
          // without the hold beside it.
          PendingHold<Entity> hold = PendingHold<Entity>::take(world.pending_entities, before, e);
          return EntityChange{std::move(before), e, std::move(hold)};
        }
        return tl::unexpected(error_response(404, "No entity with this id in your workspace"));
      });
}

// Writes the changed entity's row; a refused row takes the change back and answers 503.
awaitable<Response> answer_changed(const ServerState& state, tl::expected<EntityChange, Response> changed) {
  // A refusal made under the lock is passed on as the answer, and nothing is written.
  if (!changed) co_return std::move(changed.error());
  const Status saved = co_await persist_current_entity_row(
      *state.control_state, services_or_none(state.world_services), changed->after);
  if (!saved) {
    take_back_entity_change(*state.control_state, changed->before, changed->after, changed->hold);
    co_return not_made_response("entity change", saved.error().joined());
  }
  // Released only after the row is saved; earlier, others could be shown a change that is then
  // taken back.
  changed->hold.release();
  co_return json_ok(changed->after);
}

awaitable<Response> apply(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<ApplyEnrichmentRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, kEnrichmentNoWorld);
  auto changed =
      change_visible_entity(*state.control_state, *id, ctx, [&](Entity& e) -> std::optional<Response> {
        // Runs on the live entity under the write lock, so the version compared is the one being
        // applied, even if a regeneration finished after the request arrived.
        switch (apply_enrichment(e, body->fields, body->draft_version)) {
          case ApplyEnrichmentOutcome::Applied:
            return std::nullopt;
          case ApplyEnrichmentOutcome::VersionConflict:
            return error_response(
                409, "draft_version does not match the enrichment's current draft; reload and retry");
          case ApplyEnrichmentOutcome::NoEnrichment:
            return error_response(400, "The entity has no enrichment to apply");
          case ApplyEnrichmentOutcome::NotReady:
            // Reads e.enrichment, so it relies on NotReady being answered only when there is one.
            // A status of "pending" gives: its status is "pending"; it must be "ready".
            return error_response(400, "The enrichment is not ready to apply (its status is \"" +
                                           e.enrichment->status + "\"; it must be \"ready\")");
          default:
            return error_response(400, "The enrichment has no draft to apply");
        }
      });
  co_return co_await answer_changed(state, std::move(changed));
}

awaitable<Response> discard(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kEnrichmentNoWorld);
  auto changed =
      change_visible_entity(*state.control_state, *id, ctx, [](Entity& e) -> std::optional<Response> {
        // Never refuses, so discarding on an entity without an enrichment still writes the row and
        // answers the entity.
        discard_enrichment(e);
        return std::nullopt;
      });
  co_return co_await answer_changed(state, std::move(changed));
}

awaitable<Response> regenerate(const ServerState& state, RegenerationGate& gate, Request& req,
                               const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kEnrichmentNoWorld);
  ControlState& world = *state.control_state;
  // Asked before the gate and the list locks are taken, because it awaits.
  const EnrichmentModel model = co_await enrichment_model_for(state);
  if (model != EnrichmentModel::Usable) {
    // No task is queued on this path, so the gate is not needed and the common write-and-answer
    // step is enough.
    auto changed = change_visible_entity(world, *id, ctx, [&](Entity& e) -> std::optional<Response> {
      regenerate_enrichment(e, model);
      return std::nullopt;
    });
    co_return co_await answer_changed(state, std::move(changed));
  }

  // Only a placeholder: the block below assigns it before it is read. It is declared out here
  // because the row is written after the gate is released.
  tl::expected<EntityChange, Response> changed = tl::unexpected(Response{});
  // Not shown to other readers until the entity's and its own row are written.
  std::optional<HeldMaking<Task>> task;
  {
    // No await inside: the gate is a plain mutex.
    std::lock_guard<std::mutex> hold(gate.mutex);
    const std::string entity_id = *id;
    // The task list's lock is released before the entity list's is taken, so the two are not
    // nested here; the gate is what keeps the answer true until the append.
    const bool open = world.tasks.read([&](const std::vector<Task>& tasks) {
      for (const Task& t : tasks) {
        if (enrichment_task_open(t, entity_id)) return true;
      }
      return false;
    });
    // An entity the caller cannot see is missing, whatever its tasks.
    changed = change_visible_entity(world, entity_id, ctx, [&](Entity& e) -> std::optional<Response> {
      // Refused before regenerate_enrichment, so the enrichment that the open task belongs to
      // stays untouched.
      if (open) return error_response(409, "An enrichment of this entity is already queued or running");
      regenerate_enrichment(e, model);
      return std::nullopt;
    });
    // Appended while the gate is still held, so the next request's look finds it. A 404 or 409
    // queues nothing.
    if (changed) task = append_enrichment_task(world, changed->after);
  }
  if (!changed) co_return std::move(changed.error());
  const WorldServices& services = services_or_none(state.world_services);
  const Status saved = co_await persist_current_entity_row(world, services, changed->after);
  if (!saved) {
    // Refused: the entity as it was, and no task queued for a regeneration that did not happen.
    take_back_entity_change(world, changed->before, changed->after, changed->hold);
    if (task) co_await take_back_unsaved_task(world, services, task->made.id);
    co_return not_made_response("entity change", saved.error().joined());
  }
  changed->hold.release();
  if (task) {
    // Logged there; the periodic pass carries the row (keep_new_tasks).
    std::vector<HeldMaking<Task>> made;
    // keep_new_tasks takes a list, so the single task is wrapped in one; the feed line below reads
    // it back through front().
    made.push_back(std::move(*task));
    co_await keep_new_tasks(world, services, made);
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, made.front().made,
                                std::nullopt);
  }
  co_return json_ok(changed->after);
}

}  // namespace

void register_enrichment_routes(ApiRouter& api, const ServerState& state) {
  // The coroutine keeps references to the captured state, the request and the context, so all
  // three must outlive it.
  WorkspaceHandler apply_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return apply(state, req, ctx);
  };
  WorkspaceHandler discard_handler = [state](Request& req, const WorkspaceCtx& ctx) {
    return discard(state, req, ctx);
  };
  // One gate for every entity, held by shared pointer so that copies of the handler lock the same
  // mutex. Regenerations of different entities also take turns, but only for the short block
  // without awaits.
  auto gate = std::make_shared<RegenerationGate>();
  WorkspaceHandler regenerate_handler = [state, gate](Request& req, const WorkspaceCtx& ctx) {
    return regenerate(state, *gate, req, ctx);
  };
  api.post("/api/entities/{id}/enrichment/apply", Access::SignedIn, std::move(apply_handler));
  api.post("/api/entities/{id}/enrichment/discard", Access::SignedIn, std::move(discard_handler));
  api.post("/api/entities/{id}/enrichment/regenerate", Access::SignedIn, std::move(regenerate_handler));
}

}  // namespace qv::gateway::api
