#include "gateway/src/chat/chat_routing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {

namespace asio = boost::asio;

RoutingDeps default_routing_deps(std::shared_ptr<ControlState> world,
                                 std::shared_ptr<const WorldServices> services) {
  RoutingDeps deps;
  deps.suggest = [](const RawCapture& capture, const std::vector<Entity>& entities) {
    return capture::suggest_route(capture, entities);
  };
  deps.file = [world = std::move(world), services = std::move(services)](
                  std::string workspace_id, std::optional<std::string> actor,
                  capture::CreateCaptureRequest request) -> asio::awaitable<std::optional<std::string>> {
    const WorldServices& s = services_or_none(services);
    auto created = co_await capture::internal_create_capture(*world, s, std::move(workspace_id),
                                                             std::move(actor), std::move(request));
    if (!created) co_return std::nullopt;
    co_return created->id;
  };
  return deps;
}

std::optional<Entity> name_mention(const std::vector<Entity>& entities, const std::string& message) {
  const std::string lowered = unicode_lower(message);
  for (const auto& e : entities) {
    const std::string name = unicode_lower(trim_unicode(e.name));
    if (name.size() >= 3 && lowered.find(name) != std::string::npos) return e;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ChatRouting>> compute_chat_routing(
    const ControlState& world, std::string workspace_id, std::optional<std::string> actor,
    std::optional<Entity> entity, std::string message, const RoutingDeps& deps) {
  if (!entity || !entity->is_personal) co_return std::nullopt;
  // The other entities the caller may see: never personal spaces (no actor), never deleted ones.
  std::vector<Entity> candidates = world.entities.read([&](const std::vector<Entity>& all) {
    std::vector<Entity> out;
    for (const auto& e : all) {
      if (!e.is_personal && is_entity_visible(e, workspace_id, std::nullopt)) out.push_back(e);
    }
    return out;
  });
  if (candidates.empty()) co_return std::nullopt;

  RawCapture probe;
  probe.workspace_id = workspace_id;
  probe.source = "chat";
  probe.raw_text = message;
  capture::RouteSuggestion suggestion =
      deps.suggest ? deps.suggest(probe, candidates) : capture::RouteSuggestion{};
  // Only an entity the caller may see is ever filed to or proposed.
  const bool known =
      suggestion.entity_id && std::any_of(candidates.begin(), candidates.end(),
                                          [&](const Entity& e) { return e.id == *suggestion.entity_id; });

  if (known && suggestion.confidence >= kAutoFileConfidence) {
    ChatRouting routing{"auto_filed", suggestion.entity_id, suggestion.entity_name, std::nullopt,
                        suggestion.reason};
    if (deps.file) {
      capture::CreateCaptureRequest request;
      request.raw_text = message;
      request.entity_id = suggestion.entity_id;
      request.source = "chat";
      routing.undo_token = co_await deps.file(workspace_id, actor, std::move(request));
    }
    co_return routing;
  }
  if (known && suggestion.confidence >= kSuggestConfidence) {
    co_return ChatRouting{"suggest", suggestion.entity_id, suggestion.entity_name, std::nullopt,
                          suggestion.reason};
  }
  if (auto named = name_mention(candidates, message)) {
    co_return ChatRouting{"suggest", named->id, named->name, std::nullopt,
                          fmt::format("You mentioned {} by name.", named->name)};
  }
  co_return std::nullopt;
}

}  // namespace qv::gateway::chat
