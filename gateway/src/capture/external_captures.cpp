/*
 * Files an item from an outside program as a capture, or answers the capture filed earlier under
 * the same external id, and suggests an entity for it. ingest_external_capture checks the input,
 * takes the item's lock, looks for an earlier capture and creates one if there is none; the lock
 * is released before any routing starts. Routing works on copies of the visible entities, and an
 * accepted route goes back into the world through change_capture, after which the note is
 * mirrored.
 */
#include "gateway/src/capture/external_captures.hpp"

#include <functional>

#include <spdlog/logger.h>

#include "common/async_rwlock.hpp"
#include "common/unicode.hpp"
#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/capture/capture_review.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::capture {
namespace {

namespace asio = boost::asio;

// The bound is inclusive. From suggest_route a repository match (0.9) or a domain match (0.85)
// reaches it, while a matching folder name (0.7), a named entity (0.5) or the selected one (0.4)
// stays a mere suggestion.
constexpr double kAutoRouteConfidence = 0.8;

// The capture filed earlier for this item: through the table's index, or (no store) the world.
asio::awaitable<tl::expected<std::optional<RawCapture>, int>> find_external_capture(
    const ControlState& world, const WorldServices& services, const std::string& workspace_id,
    const std::string& source, const std::string& external_id) {
  if (services.captures) {
    auto found = co_await services.captures->find_external(workspace_id, source, external_id);
    // A failed look-up must not pass for "not filed yet", or the caller would go on and create a
    // second capture of the item.
    if (!found) {
      state_log()->warn("external capture look-up failed error={}", found.error().joined());
      co_return tl::unexpected(500);
    }
    co_return std::move(*found);
  }
  co_return world.raw_captures.read([&](const std::vector<RawCapture>& list) -> std::optional<RawCapture> {
    for (const auto& c : list) {
      // The comparison is exact, so it relies on the caller having trimmed both the source and the
      // id.
      if (c.workspace_id == workspace_id && c.source == source && capture_external_id(c) == external_id)
        return c;
    }
    return std::nullopt;
  });
}

}  // namespace

Json build_external_metadata(const ExternalCaptureRequest& request) {
  // Metadata of another kind, such as an array or a string, is dropped, because the named members
  // below need an object to go into.
  Json out = request.metadata && request.metadata->is_object() ? *request.metadata : Json::object();
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"externalId", &request.external_id}, {"title", &request.title}, {"cwd", &request.cwd},
      {"repoUrl", &request.repo_url},       {"url", &request.url},
  };
  for (const auto& [key, value] : fields) {
    // A blank field leaves the producer's own key alone, and a non-blank one overwrites it:
    // metadata with `title` "a" and a request title " b " end as "b".
    if (auto v = trimmed_or_none(*value)) json::set_member(out, key, Json(*v));
  }
  return out;
}

Json external_capture_json(const ExternalCaptureResponse& r) {
  Json out = Json::object();
  out["capture"] = json::to_json_value(r.capture);
  out["suggestion"] = route_suggestion_json(r.suggestion);
  out["applied"] = r.applied;
  out["existing"] = r.existing;
  return out;
}

asio::awaitable<tl::expected<ExternalCaptureResponse, int>> ingest_external_capture(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    ExternalCaptureRequest request) {
  const std::string source(trim_unicode(request.source));
  if (source.empty()) co_return tl::unexpected(400);
  if (trim_unicode(request.raw_text).empty()) co_return tl::unexpected(400);
  const Caller caller{workspace_id, std::nullopt};
  const std::optional<std::string> external_id = trimmed_or_none(request.external_id);

  // Held from the look-up through the creation, so a second post of the item finds the first one.
  AsyncRwLock::WriteGuard item_guard;
  // An item without an external id (a blank one counts as none) cannot be recognised again, so it
  // skips both lock and look-up, and each post of it makes a new capture.
  if (external_id && services.captures) {
    AsyncRwLock& lock = services.captures->external_item_lock(workspace_id, source, *external_id);
    item_guard = co_await lock.write();
  }
  if (external_id) {
    auto earlier = co_await find_external_capture(world, services, workspace_id, source, *external_id);
    if (!earlier) co_return tl::unexpected(earlier.error());
    if (*earlier) {
      item_guard.unlock();
      const std::vector<Entity> entities = visible_entity_copies(world, caller);
      // A repeat is routed from the stored capture's text, not from the new request's, and only as
      // a suggestion: `applied` stays false even when auto_route is set. This has to run before
      // the capture is moved into the answer.
      RouteSuggestion suggestion = suggest_route(**earlier, entities, request.selected_entity_id);
      co_return ExternalCaptureResponse{std::move(**earlier), std::move(suggestion), false, true};
    }
  }

  CreateCaptureRequest create;
  create.raw_text = request.raw_text;
  create.entity_id = request.entity_id;
  create.source = source;
  create.source_ref = request.source_ref;
  create.session_id = request.session_id;
  create.provider = request.provider;
  create.summary = request.summary;
  create.metadata = build_external_metadata(request);
  auto created =
      co_await internal_create_capture(world, services, workspace_id, std::nullopt, std::move(create));
  // Released on success and on failure alike, before the slower routing; a waiting post of the
  // same item can now do its own look-up.
  item_guard.unlock();
  if (!created) co_return tl::unexpected(created.error());

  const std::vector<Entity> entities = visible_entity_copies(world, caller);
  RouteSuggestion suggestion = suggest_route(*created, entities, request.selected_entity_id);
  // A capture created with a visible entity gets that same entity back at confidence 1.0, so the
  // last test stops a pointless write. An unattached capture with a repository match gets 0.9 and
  // is changed.
  const bool apply = request.auto_route && suggestion.confidence >= kAutoRouteConfidence &&
                     suggestion.entity_id && created->entity_id != suggestion.entity_id;
  if (!apply) co_return ExternalCaptureResponse{std::move(*created), std::move(suggestion), false, false};

  VisibleIds visible;
  for (const auto& e : entities) visible.insert(e.id);
  // A copy of its own, since the lambda holds it by reference; it lives in the coroutine until the
  // awaited change is done.
  const std::string target = *suggestion.entity_id;
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    c.entity_id = target;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, workspace_id, visible, created->id, std::move(change));
  // This error comes after the creation, so it speaks of the routing step alone and does not mean
  // that nothing was ever filed.
  if (!changed) co_return tl::unexpected(changed.error());
  co_await mirror_capture_change(world, services, *changed);
  co_return ExternalCaptureResponse{std::move(*changed), std::move(suggestion), true, false};
}

}  // namespace qv::gateway::capture
