#pragma once
// Entities as the caller's workspace sees them: POST /api/entities (the shared creator), GET
// /api/entities (paged, in the world's order, readiness computed afresh), GET, PATCH and DELETE
// /api/entities/{id}.
//
// An entity outside the caller's workspace (or deleted, or someone else's personal space) answers
// 404 like an unknown id. Every acknowledged change is on disk first: the entity's row, and for a
// deletion the world's snapshot without everything that named the entity.
//
// The run folders an entity stores (`localPath`, the setup's `repoPath` when it names a folder of
// this machine) are the host gate's (gateway/src/policy/host_gate.hpp), for the entity's workspace:
// its 403 or 400 is the answer, and the folder it resolved is what is stored.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entities_routes(ApiRouter& api, const ServerState& state);

// The setup's repository path as it may be stored for an entity of `workspace_id`: unchanged when it
// is absent or blank, names a remote repository, or is the one already stored (`stored`); else the
// host gate's folder, or the gate's refusal as the answer. Every route that stores one asks here.
boost::asio::awaitable<tl::expected<std::optional<std::string>, Response>> checked_repo_path(
    const ServerState& state, std::string workspace_id, std::optional<std::string> wanted,
    std::optional<std::string> stored);

// `entity` with every stored folder the host gate would not let its workspace use left out
// (`setup.repoPath`, `localPath`, the workspace root; remote repositories stay): an answer about its
// folders then tells nothing about the others, neither whether they exist nor what they hold.
boost::asio::awaitable<Entity> with_usable_folders(const ServerState& state, Entity entity);
// The same for several entities, in one trip to the blocking pool for all of them; a check that could
// not run leaves out every folder it would have judged.
boost::asio::awaitable<std::vector<Entity>> with_usable_folders(const ServerState& state,
                                                                std::vector<Entity> entities);

}  // namespace qv::gateway::api
