#pragma once
// Creating a workspace: the one place shared by POST /api/workspaces and the workspace chat tool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/result.hpp"
#include "gateway/src/identity/workspaces_users.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway {

class ControlState;

// ASCII letters lower-cased, ASCII digits kept, every run of anything else one "-", none at the ends.
std::string slugify_segment(std::string_view text);
// The slug of `name`, or "workspace-" and 32 random hex digits when the slug is empty. No uniqueness
// check: callers decide what a clash means.
std::string safe_workspace_id(std::string_view name);

// The longest workspace id: its mirror folder is then the id itself.
inline constexpr size_t kMaxWorkspaceIdLength = 80;

struct CreateWorkspaceError {
  enum class Kind { Exists, Invalid, Store } kind;
  Error error;
};

// The id normalised with `safe_workspace_id` (refused with Invalid when longer than
// kMaxWorkspaceIdLength), the name trimmed (callers make sure it is not blank), then the tenant row
// (refused with Exists when the id is "default", already has a row, or is named by an entity of
// `world` when given: an existing workspace is never overwritten) and the workspace's mirror folders,
// made on `files` (a failure there is only logged). Creations in this process are serialised, so two
// racing creations of one id give one Exists.
boost::asio::awaitable<tl::expected<identity::WorkspaceRow, CreateWorkspaceError>> internal_create_workspace(
    identity::TenantStore& tenants, const ControlState* world, std::string raw_id, std::string name,
    std::optional<std::string> primary_user_id, boost::asio::thread_pool& files);

}  // namespace qv::gateway
