#pragma once
// The creators of tasks and commands decide with a bare status; a caller who sent ids needs to know
// which one to change. Included only by the task, mission and capture routes.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/api/tasks/commands_api.hpp"
#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::api {

// The refusal `status` of a task creator (400 or 403) for a task filed under `entity_id` and
// `mission_id` in `workspace_id`, with the reason read from the world as it is now: the mission that
// does not exist or belongs elsewhere, the entity that does not exist or is hidden, or the missing
// entity outside the default workspace. The status is kept whatever the world now says.
Response task_placement_refusal(const ControlState& world, std::string_view workspace_id,
                                const std::optional<std::string>& entity_id,
                                const std::optional<std::string>& mission_id, int status);

// Checks the addressees, the mission and the entity (400, or 403 for an entity the workspace may not
// see; a personal space never, since no user is passed), then appends, writes through and announces
// the task. A refusal is the answer to send, reason included; a task appended and announced whose row
// could not be written is the not-saved answer (status kTaskNotSaved, task_creator.hpp).
boost::asio::awaitable<tl::expected<CommandResponse, Response>> create_command_or_refusal(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    CreateCommandRequest request);

}  // namespace qv::gateway::api
