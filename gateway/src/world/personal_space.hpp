#pragma once
// Each user's private entity in each workspace: created on first need, with its default heartbeats.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// "personal_<workspace>_<principal>", every character other than an ASCII letter or digit replaced
// by one "_" (per character, not per byte). Pure: no trimming. Two different pairs can give the same
// id; `ensure_personal_space` resolves that, so look a user's space up with `find_personal_space`.
std::string personal_space_id(std::string_view workspace_id, std::string_view principal_id);

// Whether `entity` is the personal space of that user in that workspace (ids compared as given).
bool is_personal_space_of(const Entity& entity, std::string_view principal_id, std::string_view workspace_id);

// The id of the user's personal space in the workspace (ids trimmed), or none when it does not
// exist yet.
std::optional<std::string> find_personal_space(ControlState& world, std::string_view principal_id,
                                               std::string_view workspace_id);

// Creates the user's personal space in the workspace when it does not exist yet, writes the entities
// through and provisions its default heartbeats (when there is a heartbeat store). Blank ids do
// nothing. Calls for the same user and workspace run one after another, so every caller returns
// after the space and its heartbeats exist and only one space is ever created. When the computed id
// already belongs to another entity, the id gets "_" and 8 hex digits of SHA-256 of the workspace and
// user ids, so no space ever shadows another. Never fails: failures are logged.
boost::asio::awaitable<void> ensure_personal_space(ControlState& world, const WorldServices& services,
                                                   std::string principal_id, std::string workspace_id,
                                                   const Clock& clock = *system_clock());

// Whether `ensure_personal_space` would find nothing to do without looking at the entities: the
// space was seen complete and the entities have not changed since. Blank ids count as nothing to do.
bool personal_space_settled(ControlState& world, std::string_view principal_id,
                            std::string_view workspace_id);

}  // namespace qv::gateway
