/*
 * Builds a working world for each test and gives the tests short ways to call a chat tool and look
 * at what it left behind. SetUp opens a database under the temporary home, attaches every store to
 * that one connection, creates the schemas and puts it all into a server state. A scope copies
 * that state, tool() builds the scope's tool set and picks one by name, and call() runs it and
 * parses the answer. Results can then be read from the in-memory collections or from the database
 * rows.
 */
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {

// The aliasing constructor with an empty owner gives a pointer that tests as non-null but owns
// nothing, so no deleter ever runs on the static char. It must never be dereferenced, as no
// LocalFiles object exists there.
std::shared_ptr<LocalFiles> jail_marker() {
  static char marker;
  return std::shared_ptr<LocalFiles>(std::shared_ptr<void>(), reinterpret_cast<LocalFiles*>(&marker));
}

void ChatToolsWorld::SetUp() {
  // Must come first: the database path below is built from home_.
  TempHome::SetUp();
  auto db = memory::open_database("file://" + (home_ / "db").string(), pools_.io());
  ASSERT_TRUE(db) << db.error().joined();
  db_ = *db;
  auto services = std::make_shared<WorldServices>();
  services->tasks = std::make_shared<TaskStore>(db_);
  services->entities = std::make_shared<EntityStore>(db_);
  services->missions = std::make_shared<MissionStore>(db_);
  services->approvals = std::make_shared<ApprovalStore>(db_);
  services->feed = std::make_shared<FeedStore>(db_);
  heartbeats_ = std::make_shared<DbHeartbeatStore>(db_);
  services->heartbeats = heartbeats_;
  tenants_ = std::make_shared<identity::TenantStore>(db_);
  // The braced list runs all the init_schema calls, in the order written, before the first status
  // is checked.
  for (auto status : {run_coro(services->tasks->init_schema()), run_coro(services->entities->init_schema()),
                      run_coro(services->missions->init_schema()),
                      run_coro(services->approvals->init_schema()), run_coro(services->feed->init_schema()),
                      run_coro(heartbeats_->init_schema()), run_coro(tenants_->init_schema())}) {
    ASSERT_TRUE(status) << status.error().joined();
  }
  services_ = services;
  world_ = std::make_shared<ControlState>();
  // A raw pointer into pools_, which must therefore outlive its use by world_. The header declares
  // pools_ before world_, so it is destroyed after it.
  world_->file_pool = &pools_.io();
  state_ = ServerState::initial("sqlite")
               .with_control_state(world_)
               .with_world_services(services_)
               .with_tenant_store(tenants_)
               .with_blocking_pools(pools_);
}

Entity ChatToolsWorld::add_entity(std::string id, std::string name, std::optional<std::string> owner,
                                  std::optional<std::string> personal_user, std::string status) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = std::move(status);
  e.dept = "General";
  e.owner = owner;
  // One value fills both fields; without an owner both stay empty.
  e.workspace_id = owner;
  if (personal_user) {
    e.is_personal = true;
    e.personal_user_id = personal_user;
  }
  world_->entities.write([&](std::vector<Entity>& list) { list.push_back(e); });
  return e;
}

ChatToolScope ChatToolsWorld::scope(std::string workspace_id, std::optional<std::string> entity_id,
                                    std::optional<std::string> actor) const {
  ChatToolScope s;
  s.state = state_;
  s.workspace_id = std::move(workspace_id);
  s.actor = std::move(actor);
  s.entity_id = std::move(entity_id);
  return s;
}

// Each call builds a whole new set, and the returned pointer keeps its tool alive after the set is
// gone. An unknown name records a failure and gives null, while call() needs a real tool.
std::shared_ptr<const tools::Tool> ChatToolsWorld::tool(const ChatToolScope& s, std::string_view name) {
  for (auto& t : chat::build_workspace_tools(s)) {
    if (t->name() == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// A refusal by a tool arrives as an ordinary result with is_error set. An error from the coroutine
// itself fails the test and gives an empty Called. The output must be JSON, as it is parsed here.
Called ChatToolsWorld::call(const std::shared_ptr<const tools::Tool>& t, Json arguments) {
  auto result = run_coro(t->execute(std::move(arguments)));
  EXPECT_TRUE(result) << "a chat tool never fails the call";
  Called out;
  if (!result) return out;
  EXPECT_TRUE(result->tool_call_id.empty());
  out.text = result->output;
  out.output = Json::parse(result->output);
  out.is_error = result->is_error;
  return out;
}

Called ChatToolsWorld::call(const ChatToolScope& s, std::string_view name, Json arguments) {
  return call(tool(s, name), std::move(arguments));
}

std::vector<Task> ChatToolsWorld::tasks() const {
  return world_->tasks.copy();
}

std::optional<Task> ChatToolsWorld::task(const std::string& id) const {
  for (auto& t : tasks()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::optional<Entity> ChatToolsWorld::entity(const std::string& id) const {
  for (auto& e : world_->entities.copy()) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

Json ChatToolsWorld::stored(const std::string& table, const std::string& id) {
  // A table name cannot be a bound parameter, so it is joined into the text; the id is bound.
  auto rows = run_coro(db_->query("SELECT data FROM " + table + " WHERE id = ?", {memory::DbValue(id)}));
  EXPECT_TRUE(rows) << rows.error().joined();
  if (!rows || rows->empty() || !(*rows)[0].text(0)) return Json();
  return Json::parse(*(*rows)[0].text(0));
}

size_t ChatToolsWorld::count(const std::string& table) {
  auto rows = run_coro(db_->query("SELECT COUNT(*) FROM " + table));
  // A failed query is recorded as a test failure and then counted as 0.
  EXPECT_TRUE(rows) << rows.error().joined();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): COUNT(*) is never NULL.
  return rows ? static_cast<size_t>(*(*rows)[0].integer(0)) : 0;
}

std::vector<OperatorFeedEvent> ChatToolsWorld::feed() {
  return world_->operator_feed.unlocked();
}

}  // namespace qv::gateway::chat_test
