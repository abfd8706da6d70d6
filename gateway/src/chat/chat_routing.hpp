#pragma once
// After a turn in the user's personal space: whether the message belongs to one of the workspace's
// other entities, filed there at once when the suggestion is confident enough, else proposed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/capture/route_suggestion.hpp"
#include "gateway/src/chat/chat_records.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::chat {

inline constexpr double kAutoFileConfidence = 0.8;
inline constexpr double kSuggestConfidence = 0.6;

// The two services the routing asks; the gateway's are `default_routing_deps`, tests hand in their own.
struct RoutingDeps {
  // Rates a capture against the candidate entities.
  std::function<capture::RouteSuggestion(const RawCapture&, const std::vector<Entity>&)> suggest;
  // Files a capture under (workspace, actor); the new capture's id, or none when filing failed.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string workspace_id, std::optional<std::string> actor, capture::CreateCaptureRequest request)>
      file;
};

// `capture::suggest_route`, and `capture::internal_create_capture` on this world. The world and the
// services must outlive every call.
RoutingDeps default_routing_deps(std::shared_ptr<ControlState> world,
                                 std::shared_ptr<const WorldServices> services);

// The first entity whose trimmed, lower-cased name (at least 3 bytes) occurs in the lower-cased message.
std::optional<Entity> name_mention(const std::vector<Entity>& entities, const std::string& message);

// None unless the turn's entity is a personal space and the workspace has other visible entities.
// Never fails; it may file one capture.
boost::asio::awaitable<std::optional<ChatRouting>> compute_chat_routing(
    const ControlState& world, std::string workspace_id, std::optional<std::string> actor,
    std::optional<Entity> entity, std::string message, const RoutingDeps& deps);

}  // namespace qv::gateway::chat
