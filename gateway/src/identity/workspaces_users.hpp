#pragma once
// The tenants of the gateway: workspaces (`workspaces`) and the users seen in them (`users`). A user
// and the user's workspace are provisioned together the first time the user is seen; afterwards the
// user's last visit is recorded once per process run.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::identity {

struct WorkspaceRow {
  std::string id;
  std::string name;
  std::string status;
  std::string created_at;
  std::optional<std::string> primary_user_id;
  bool operator==(const WorkspaceRow&) const = default;
};

class TenantStore {
 public:
  explicit TenantStore(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock = system_clock());

  // Defines `workspaces` and `users`; rejected statements are logged as warnings.
  boost::asio::awaitable<Status> init_schema();

  // First call for a user in this process: in one transaction, creates the user's row (true) and
  // the workspace's row unless that workspace already exists (an existing workspace is never
  // replaced), or, for a known user, records `last_seen` (false). Later calls answer false from
  // memory. Errors: "select user: …", "create user: …", "upsert workspace: …"; the user is then
  // not remembered and the next call tries again.
  boost::asio::awaitable<Result<bool>> ensure_tenant(std::string user_id, std::string workspace_id);
  // Whether `ensure_tenant` would answer from memory for this user: ensured already in this process.
  bool ensured(const std::string& user_id);

  // Every workspace ordered by id; missing name/status/created_at read as the derived name,
  // "active" and "". Errors: "query workspaces: …", "decode workspaces: …".
  boost::asio::awaitable<Result<std::vector<WorkspaceRow>>> list_workspaces();

  // Writes (creates or wholly replaces) the workspace with the trimmed name, status "active" and
  // the creation time now. Error: "upsert workspace: …".
  boost::asio::awaitable<Result<WorkspaceRow>> create_workspace(std::string workspace_id, std::string name,
                                                                std::optional<std::string> primary_user_id);

 private:
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<Clock> clock_;
  std::mutex known_mutex_;  // never held across a database call
  std::set<std::string> known_users_;
};

// "default" -> "Default"; otherwise the pieces between '-' and '_' with their first letters in upper
// case, joined by one space ("my-new_space" -> "My New Space"); "" when no piece remains.
std::string workspace_name_from_id(std::string_view id);

}  // namespace qv::gateway::identity
