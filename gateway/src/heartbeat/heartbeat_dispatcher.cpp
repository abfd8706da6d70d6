/*
 * Runs one fired heartbeat from start to finish: it resolves the director and the target, gathers
 * context, gets a summary, and delivers that summary to the results store, the operator feed and,
 * for consolidation beats, the mirror. BeatScope collects what is known about the beat before the
 * context is gathered, and the summary then feeds each of the outputs. The outputs are
 * independent, so a result that cannot be stored still reaches the others. The inputs are fixed at
 * construction and shared read-only by all dispatches.
 */
#include "gateway/src/heartbeat/heartbeat_dispatcher.hpp"

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& dispatch_log() {
  static const auto log = qv::logger("quorvessan_world::heartbeat_dispatcher");
  return log;
}

// The owner's name serves as the workspace name. It is trimmed first, so " ann " gives "ann", and
// an owner that is missing or only blanks gives "default".
std::string owner_workspace(const Entity& entity) {
  std::string owner(entity.owner ? trim_ascii(*entity.owner) : std::string_view());
  return owner.empty() ? std::string("default") : owner;
}

// A beat that names a workspace may look only at entities of that workspace. One that names none
// was made by the system for the entity itself (defaults written before workspaces were recorded).
bool same_workspace(const Heartbeat& beat, const Entity& entity) {
  if (!beat.workspace_id) return true;
  const std::string& workspace = *beat.workspace_id;
  return owner_workspace(entity) == workspace || (entity.workspace_id && *entity.workspace_id == workspace);
}

}  // namespace

// Tries the key as an id, then as a slug, then as a group id, where the first active member in
// list order wins. A lookup that is not set is passed over. The key is taken by value because the
// coroutine still needs it after it has been suspended.
asio::awaitable<std::optional<Director>> resolve_director(const DirectorLookup& directors, std::string key) {
  if (directors.get) {
    if (auto d = co_await directors.get(key)) co_return d;
  }
  if (directors.get_by_slug) {
    if (auto d = co_await directors.get_by_slug(key)) co_return d;
  }
  if (directors.list_all) {
    for (auto& d : co_await directors.list_all()) {
      if (d.is_active && d.group_id && *d.group_id == key) co_return std::move(d);
    }
  }
  co_return std::nullopt;
}

// Goes by wording, ignoring ASCII case. Both forms are tested on the name because neither contains
// the other: "Nightly Consolidation" matches only through the second.
bool is_consolidation_beat(const Heartbeat& beat) {
  const std::string name = ascii_lower(beat.name);
  const std::string condition = ascii_lower(beat.condition.value_or(""));
  return name.find("consolidate") != std::string::npos || name.find("consolidation") != std::string::npos ||
         condition.find("consolidate") != std::string::npos;
}

ChatHeartbeatDispatcher::ChatHeartbeatDispatcher(HeartbeatDispatchInputs inputs) {
  // Must happen before the move below: it gives context gathering the same results store that
  // dispatch records into.
  inputs.context.results = inputs.results;
  inputs_ = std::make_shared<const HeartbeatDispatchInputs>(std::move(inputs));
}

asio::awaitable<void> ChatHeartbeatDispatcher::dispatch(Heartbeat beat) {
  auto in = inputs_;  // the dispatch owns its handles
  const WorldServices& services = services_or_none(in->services);
  BeatScope scope;
  scope.now = in->clock->now();
  scope.director = co_await resolve_director(in->directors, beat.director_id);
  // Without a director the label falls back to the raw id from the beat, so the feed title still
  // says whose beat it was.
  scope.director_label = scope.director ? scope.director->name : beat.director_id;

  if (beat.target_kind == "entity" && beat.target_id) {
    const std::string target = *beat.target_id;
    scope.scope_entity_id = target;
    auto found = in->world->entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
      for (const auto& e : entities) {
        if (e.id == target) return e;
      }
      return std::nullopt;
    });
    // Decided before missions are read or a summary is made, so a refused beat leaves only this
    // log line. A target that is not found passes and is given a placeholder entity below.
    if (found && !same_workspace(beat, *found)) {
      dispatch_log()->warn(
          "heartbeat dispatcher: target belongs to another workspace; beat skipped heartbeat_id={} "
          "entity_id={} workspace_id={}",
          beat.id, target, beat.workspace_id.value_or(""));
      co_return;
    }
    if (services.missions) {
      auto active = co_await services.missions->list_active_for_entity(target);
      // A failed lookup is treated like having no mission; with several active ones, the first in
      // the store's order is used.
      if (active && !active->empty()) {
        scope.active_mission = std::move(active->front());
        scope.pinned_notes = scope.active_mission->canonical_notes;
      }
    }
    scope.entity = found ? std::move(*found) : placeholder_entity(target);
  } else {
    // scope_entity_id stays unset on this path, which is how the code below tells the placeholder
    // from a real target.
    scope.entity = placeholder_entity("global");
  }
  scope.entity_name = scope.entity.name;

  BeatContext context = co_await gather_beat_context(beat, scope, in->context);
  BeatSummary summary =
      co_await summarize_beat(beat, scope, context, in->runner, in->drive ? &*in->drive : nullptr);

  // Taken from the time read at the start, so it marks when the beat fired, not when the summary
  // was ready.
  const std::string fired_at = format_rfc3339(scope.now);
  if (in->results) {
    HeartbeatResult result{"hbr_" + new_uuid(), beat.id,  beat.workspace_id, scope.scope_entity_id,
                           beat.director_id,    fired_at, summary.text,      fired_at};
    auto recorded = co_await in->results->record(std::move(result));
    if (!recorded) {
      dispatch_log()->warn("heartbeat dispatcher: failed to persist result heartbeat_id={} error={}", beat.id,
                           recorded.error().joined());
    } else {
      dispatch_log()->info("heartbeat fired: result recorded heartbeat_id={} director_id={}", beat.id,
                           beat.director_id);
      // Runs only after a successful record, and the cutoff counts back from this beat's own time.
      auto pruned = co_await in->results->delete_fired_before(scope.now - kHeartbeatResultRetention);
      if (!pruned) {
        dispatch_log()->warn("heartbeat dispatcher: old results not pruned error={}",
                             pruned.error().joined());
      }
    }
  }

  // A canned summary is still recorded above, but it is kept out of the operator feed.
  if (!summary.canned) {
    co_await push_operator_feed_surface(*in->world, services, OperatorFeedKind::HeartbeatResult,
                                        scope.director_label + " \u00b7 " + scope.entity_name, summary.text,
                                        scope.scope_entity_id, std::nullopt, *in->clock);
  }

  if (is_consolidation_beat(beat)) {
    mirror::ConsolidationNote note{
        beat.workspace_id.value_or("default"),
        beat.id,
        beat.director_id,
        fired_at,
        summary.text,
        scope.scope_entity_id ? std::optional<Entity>(scope.entity) : std::nullopt};
    mirror::mirror_consolidation_summary(note, *in->clock);
  }
}

}  // namespace qv::gateway
