/*
 * Builds raw captures and hands their notes to the mirror. A new capture passes its steps in a
 * fixed order: check the text, check the entity, fill the record, save it through append_capture,
 * then mirror it; a refusal at one step skips all later ones. Creating and re-mirroring share the
 * same two helpers, one copying the entity out of the world and one packing capture and entity
 * into work for run_mirror_work.
 */
#include "gateway/src/capture/capture_creator.hpp"

#include <functional>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::capture {
namespace {

namespace asio = boost::asio;

// Trimmed; blank counts as absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Returns a copy, not a pointer, because the list may change once read returns; none when no
// entity has this id.
std::optional<Entity> entity_copy(const ControlState& world, const std::string& id) {
  return world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
    for (const auto& e : entities) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  });
}

asio::awaitable<void> mirror_with(const ControlState& world, RawCapture capture,
                                  std::optional<Entity> entity) {
  // The closure owns both values, so the work holds no reference to this coroutine's locals; the
  // pointer passed inside points into the closure's own entity and is null without one.
  std::function<void()> note = [capture = std::move(capture), entity = std::move(entity)] {
    mirror::mirror_raw_capture(capture, entity ? &*entity : nullptr);
  };
  co_await run_mirror_work(world, std::move(note));
}

}  // namespace

asio::awaitable<tl::expected<RawCapture, int>> internal_create_capture(ControlState& world,
                                                                       const WorldServices& services,
                                                                       std::string workspace_id,
                                                                       std::optional<std::string> actor,
                                                                       CreateCaptureRequest request) {
  const std::string raw_text(trim_unicode(request.raw_text));
  if (raw_text.empty()) co_return tl::unexpected(400);

  std::optional<Entity> entity;
  // A blank id such as "  " means no entity and is accepted, while an id that names nothing in the
  // world is refused below.
  const std::optional<std::string> entity_id = trimmed_or_none(request.entity_id);
  if (entity_id) {
    entity = entity_copy(world, *entity_id);
    if (!entity) co_return tl::unexpected(400);
    if (!is_entity_visible(*entity, workspace_id, actor)) co_return tl::unexpected(403);
  }

  RawCapture capture;
  capture.id = new_uuid();
  // Moved only here, since the visibility check above still reads workspace_id.
  capture.workspace_id = std::move(workspace_id);
  capture.entity_id = entity_id;
  capture.source = trimmed_or_none(request.source).value_or("chat");
  capture.source_ref = trimmed_or_none(request.source_ref);
  capture.session_id = trimmed_or_none(request.session_id);
  capture.provider = trimmed_or_none(request.provider);
  capture.raw_text = raw_text;
  capture.summary = trimmed_or_none(request.summary);
  capture.status = RawCaptureStatus::Raw;
  capture.metadata = request.metadata ? std::move(*request.metadata) : Json();
  capture.created_at = now_rfc3339(*system_clock());
  capture.updated_at = capture.created_at;

  const Status saved = co_await append_capture(world, services, capture);
  // Leaving before the mirror step matters: append_capture has taken the refused capture back, so
  // no note may be written for it.
  if (!saved) co_return tl::unexpected(kCaptureNotSaved);
  co_await mirror_with(world, capture, std::move(entity));
  co_return capture;
}

asio::awaitable<void> mirror_capture_change(ControlState& world, const WorldServices&, RawCapture capture) {
  // No visibility check here: the note follows the entity as long as it is in the world at all.
  std::optional<Entity> entity;
  // An entity no longer in the world leaves this empty, and the note is written without one.
  if (capture.entity_id) entity = entity_copy(world, *capture.entity_id);
  co_await mirror_with(world, std::move(capture), std::move(entity));
}

}  // namespace qv::gateway::capture
