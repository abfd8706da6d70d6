#pragma once
// The chat tools' tests run against a real world: the in-memory collections written through to a
// SQLite file under a temporary HOME (so the mirror writes there too), with every store the tools
// reach attached.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::chat_test {

namespace fs = std::filesystem;

// Marks the local-file jail as present. The tests never call the file tools, so nothing is behind it.
std::shared_ptr<LocalFiles> jail_marker();
using chat::ChatToolScope;
using qv::test::run_coro;

// What one tool call answered.
struct Called {
  Json output;  // the output text, parsed
  std::string text;
  bool is_error = false;
};

// Its members are compiled once, in chat_tools_support.cpp, not in every test file that uses it.
class ChatToolsWorld : public mirror_test::TempHome {
 protected:
  void SetUp() override;

  // An entity of `owner` (none: the workspace "default").
  Entity add_entity(std::string id, std::string name, std::optional<std::string> owner = std::nullopt,
                    std::optional<std::string> personal_user = std::nullopt, std::string status = "Active");

  ChatToolScope scope(std::string workspace_id = "default",
                      std::optional<std::string> entity_id = std::nullopt,
                      std::optional<std::string> actor = std::string("alice")) const;

  // The tool of that name in the scope's tool set.
  static std::shared_ptr<const tools::Tool> tool(const ChatToolScope& s, std::string_view name);

  static Called call(const std::shared_ptr<const tools::Tool>& t, Json arguments);
  Called call(const ChatToolScope& s, std::string_view name, Json arguments);

  std::vector<Task> tasks() const;
  std::optional<Task> task(const std::string& id) const;
  std::optional<Entity> entity(const std::string& id) const;

  // The stored document of one row (null when there is none).
  Json stored(const std::string& table, const std::string& id);
  size_t count(const std::string& table);
  // The feed's events, oldest first.
  std::vector<OperatorFeedEvent> feed();

  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<DbHeartbeatStore> heartbeats_;
  std::shared_ptr<identity::TenantStore> tenants_;
  std::shared_ptr<ControlState> world_;
  ServerState state_;
};

}  // namespace qv::gateway::chat_test
