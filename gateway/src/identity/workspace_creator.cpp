/*
 * Turns a requested id into a slug, refuses it if it is too long or taken, then writes the tenant
 * row and makes the mirror folders. The duplicate checks and the row write run under one
 * process-wide lock, because the store's write replaces an existing row instead of failing. The
 * folders come last, outside the lock, on the blocking pool.
 */
#include "gateway/src/identity/workspace_creator.hpp"

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "common/async_rwlock.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Whether a non-personal entity of `world` (deleted ones included) names `id` as its workspace.
bool named_by_an_entity(const ControlState& world, const std::string& id) {
  return world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (e.is_personal) continue;
      // A missing or blank owner counts as "default", an id the caller has already refused, so
      // such entities block no creation.
      std::string_view owner = e.owner ? trim_ascii(*e.owner) : std::string_view();
      if (owner.empty()) owner = "default";
      if (owner == id) return true;
    }
    return false;
  });
}

}  // namespace

std::string slugify_segment(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  // A dash is only noted here and written before the next letter or digit, so "  My Team!! 2 "
  // gives "my-team-2" with none at either end. Bytes of non-ASCII letters count as separators.
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (digit || upper || lower) {
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      out.push_back(ascii_lower(c));
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string safe_workspace_id(std::string_view name) {
  std::string slug = slugify_segment(name);
  if (!slug.empty()) return slug;
  return "workspace-" + new_uuid_simple();
}

awaitable<tl::expected<identity::WorkspaceRow, CreateWorkspaceError>> internal_create_workspace(
    identity::TenantStore& tenants, const ControlState* world, std::string raw_id, std::string name,
    std::optional<std::string> primary_user_id, boost::asio::thread_pool& files) {
  static AsyncRwLock creation_lock;
  auto held = co_await creation_lock.write();

  std::string id = safe_workspace_id(raw_id);
  // Measured after slugging, so dropped punctuation doesn't count. The slug is pure ASCII, so
  // cutting it at 24 bytes for the message can't split a character.
  if (id.size() > kMaxWorkspaceIdLength) {
    co_return tl::unexpected(CreateWorkspaceError{
        CreateWorkspaceError::Kind::Invalid,
        Error(fmt::format("The workspace id `{}…` is {} characters long; at most {} are allowed: "
                          "send a shorter `id`",
                          id.substr(0, 24), id.size(), kMaxWorkspaceIdLength))});
  }
  auto store_error = [&](Error e) {
    state_log()->warn("workspace creation failed error={} workspace_id={}", e.joined(), id);
    return tl::unexpected(CreateWorkspaceError{CreateWorkspaceError::Kind::Store, std::move(e)});
  };
  auto exists = [&] {
    return tl::unexpected(CreateWorkspaceError{CreateWorkspaceError::Kind::Exists,
                                               Error("workspace " + id + " already exists")});
  };
  if (id == "default") co_return exists();
  if (world != nullptr && named_by_an_entity(*world, id)) co_return exists();
  auto rows = co_await tenants.list_workspaces();
  if (!rows) co_return store_error(rows.error());
  for (const auto& row : *rows) {
    if (row.id == id) co_return exists();
  }
  auto row = co_await tenants.create_workspace(id, std::string(trim_ascii(name)), primary_user_id);
  if (!row) co_return store_error(row.error());
  // The row now exists, so a later creation of this id finds it in the listing; slow folder work
  // needn't hold up others.
  held.unlock();

  // Captures its own copy of the id because it runs on a pool thread.
  auto layout = [id]() -> Status {
    mirror::ensure_workspace_layout(id);
    return {};
  };
  auto laid_out = co_await run_blocking(files, std::move(layout));
  if (!laid_out) {
    state_log()->warn("workspace folders not created error={} workspace_id={}", laid_out.error().joined(),
                      id);
  }
  co_return std::move(*row);
}

}  // namespace qv::gateway
