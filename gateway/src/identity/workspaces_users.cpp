/*
 * Keeps the users and workspaces tables: it bootstraps a user with a workspace on first visit,
 * lists workspaces and writes them. The tables from init_schema must exist before the other
 * queries run. A mutex-guarded set of known users lets ensure_tenant skip the database once a user
 * has been handled. The two workspace writes treat a taken id differently: the bootstrap leaves
 * the row alone, while create_workspace overwrites it.
 */
#include "gateway/src/identity/workspaces_users.hpp"

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "gateway/src/identity/auth_rows.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;
using memory::DbParams;

const std::shared_ptr<spdlog::logger>& tenant_log() {
  static const auto l = logger("quorvessan_world::tenant_store");
  return l;
}

}  // namespace

// Splits on "-" and "_" and skips empty pieces, so "my-team_2" becomes "My Team 2". An id made
// only of separators gives an empty name.
std::string workspace_name_from_id(std::string_view id) {
  if (id == "default") return "Default";
  std::string out;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find_first_of("-_", start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view piece = id.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += upper_first(piece);
    }
    start = end + 1;
  }
  return out;
}

TenantStore::TenantStore(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

asio::awaitable<Status> TenantStore::init_schema() {
  // Apart from the id, workspace columns may be null, which is why list_workspaces fills in
  // defaults.
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS workspaces (id TEXT PRIMARY KEY, name TEXT, status TEXT, primary_user_id "
      "TEXT, "
      "created_at TEXT)",
      "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, primary_workspace_id TEXT NOT NULL, "
      "created_at TEXT NOT NULL, last_seen TEXT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "tenant_store", 1, std::move(statements), "TenantStore");
}

bool TenantStore::ensured(const std::string& user_id) {
  std::lock_guard lock(known_mutex_);
  return known_users_.count(user_id) > 0;
}

// Returns true only when this call created the user. For an existing user workspace_id is ignored,
// and a user already in the known set returns before last_seen is touched.
asio::awaitable<Result<bool>> TenantStore::ensure_tenant(std::string user_id, std::string workspace_id) {
  if (ensured(user_id)) co_return false;
  struct Outcome {
    bool created = false;
    bool tagged = false;
  };
  // Shared because the work is moved into a std::function, yet its flags must be readable here
  // after the transaction ends.
  auto outcome = std::make_shared<Outcome>();
  const std::string now = now_rfc3339(*clock_);
  const std::string name = workspace_name_from_id(workspace_id);
  // One transaction: a new user's row and its workspace's row land together or not at all, and two
  // first visits of one user are serialised by it (the second sees the row and only touches it).
  auto work = [outcome, user_id, workspace_id, now, name](memory::DbConnection& c) -> Status {
    // Marks errors that already name their step, so the code after the transaction passes them on
    // unchanged and adds "create user" only to others, such as a failed commit.
    auto tag = [&](std::string_view what, const Error& e) {
      outcome->tagged = true;
      return fail("{}: {}", what, e.joined());
    };
    auto existing = c.query("SELECT id FROM users WHERE id = $1", {user_id});
    if (!existing) return tag("select user", existing.error());
    if (!existing->empty()) {
      // Best effort: a failed visit stamp does not refuse the request.
      (void)c.execute("UPDATE users SET last_seen = $1 WHERE id = $2", {now, user_id});
      return {};
    }
    auto created = c.execute(
        "INSERT INTO users (id, primary_workspace_id, created_at, last_seen) VALUES ($1, $2, $3, $4)",
        {user_id, workspace_id, now, now});
    if (!created) return tag("create user", created.error());
    // When the workspace already exists, the new user joins it and its name and primary user stay
    // as they were.
    auto workspace = c.execute(
        "INSERT INTO workspaces (id, name, status, primary_user_id, created_at) VALUES ($1, $2, 'active', "
        "$3, $4) "
        "ON CONFLICT (id) DO NOTHING",
        {workspace_id, name, user_id, now});
    if (!workspace) return tag("upsert workspace", workspace.error());
    outcome->created = true;
    return {};
  };
  std::function<Status(memory::DbConnection&)> fn = std::move(work);
  auto done = co_await db_->transaction(std::move(fn));
  if (!done) {
    if (outcome->tagged) co_return fail(std::move(done.error()));
    co_return fail("create user: {}", done.error().joined());
  }
  if (outcome->created)
    tenant_log()->debug("tenant bootstrap: created user={} workspace={}", user_id, workspace_id);
  {
    // Reached only after the transaction succeeded; a failed attempt leaves the user unknown, so
    // the next call tries again.
    std::lock_guard lock(known_mutex_);
    known_users_.insert(user_id);
  }
  co_return outcome->created;
}

asio::awaitable<Result<std::vector<WorkspaceRow>>> TenantStore::list_workspaces() {
  auto found =
      co_await db_->query("SELECT id, name, status, primary_user_id, created_at FROM workspaces ORDER BY id");
  if (!found) co_return fail("query workspaces: {}", found.error().joined());
  std::vector<WorkspaceRow> out;
  for (const auto& r : *found) {
    const std::string* id = r.text(0);
    // One row without an id fails the whole listing, whereas other null columns get a fallback: a
    // null name for "my-team" reads "My Team".
    if (!id) co_return fail("decode workspaces: a row has no id");
    WorkspaceRow w;
    w.id = *id;
    w.name = rows::opt_text(r, 1).value_or(workspace_name_from_id(*id));
    w.status = rows::opt_text(r, 2).value_or("active");
    w.primary_user_id = rows::opt_text(r, 3);
    w.created_at = rows::opt_text(r, 4).value_or("");
    out.push_back(std::move(w));
  }
  co_return out;
}

// An upsert: a taken id has its name, status, primary user and creation time all replaced, so
// callers that must not overwrite have to check first. The returned row is built from the values
// sent, not read back.
asio::awaitable<Result<WorkspaceRow>> TenantStore::create_workspace(
    std::string workspace_id, std::string name, std::optional<std::string> primary_user_id) {
  WorkspaceRow row{workspace_id, std::string(trim(name)), "active", now_rfc3339(*clock_), primary_user_id};
  // The order follows the statement's placeholders, with the user as $3 and the time as $4; the
  // row initialiser above takes those two the other way round.
  DbParams params{row.id, row.name, rows::opt(row.primary_user_id), row.created_at};
  auto written = co_await db_->execute(
      "INSERT INTO workspaces (id, name, status, primary_user_id, created_at) VALUES ($1, $2, 'active', $3, "
      "$4) "
      "ON CONFLICT (id) DO UPDATE SET name = excluded.name, status = excluded.status, "
      "primary_user_id = excluded.primary_user_id, created_at = excluded.created_at",
      std::move(params));
  if (!written) co_return fail("upsert workspace: {}", written.error().joined());
  co_return row;
}

}  // namespace qv::gateway::identity
