#pragma once
// Stand-ins for chat tests: a model that answers in scripted streams (and scripted whole answers),
// tools that record their calls, and a small world with the services a chat turn reads.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/chat/chat_agent.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "llm/provider.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"
#include "tools/tool.hpp"

namespace qv::gateway::chat::test {

using llm::StreamEvent;

inline StreamEvent text_event(std::string t) {
  return StreamEvent{StreamEvent::TextDelta{std::move(t)}};
}
inline StreamEvent start_event(std::string id, std::string name) {
  return StreamEvent{StreamEvent::ToolCallStart{std::move(id), std::move(name)}};
}
inline StreamEvent delta_event(std::string id, std::string fragment) {
  return StreamEvent{StreamEvent::ToolCallDelta{std::move(id), std::move(fragment)}};
}
inline StreamEvent end_event(std::string id) {
  return StreamEvent{StreamEvent::ToolCallEnd{std::move(id)}};
}
inline StreamEvent error_event(std::string m) {
  return StreamEvent{StreamEvent::Error{std::move(m)}};
}

// Whole answers come from the ScriptedProvider queue; streams from a queue of event lists (an empty
// optional refuses to stream). With no stream queued, streaming is refused.
class ScriptedStreamProvider : public qv::test::ScriptedProvider {
 public:
  void push_stream(std::vector<StreamEvent> events);
  void push_stream_refusal();
  std::vector<llm::CompletionRequest> stream_requests() const;

  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest req) override;

 private:
  mutable std::mutex stream_mutex_;
  std::deque<std::optional<std::vector<StreamEvent>>> streams_;
  std::vector<llm::CompletionRequest> stream_requests_;
};

// A tool that answers {"ok":true,"n":<call number>} and records each call's arguments; or fails.
class RecordingTool : public tools::Tool {
 public:
  explicit RecordingTool(std::string name, bool fails = false);
  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override;
  std::vector<Json> calls() const;

 private:
  std::string name_;
  bool fails_;
  mutable std::mutex mutex_;
  mutable std::vector<Json> calls_;
};

Entity make_entity(std::string id, std::string owner, std::string name = "");

Entity personal_space(std::string id, std::string owner, std::string user);

// A world, a memory store on an in-memory database, a configuration, the chat file root in a
// temporary folder, and services whose model and tools the test sets. The stand-ins' members are
// compiled once, in chat_test_support.cpp.
struct ChatWorld {
  ChatWorld();
  ~ChatWorld();

  void set_entities(std::vector<Entity> entities);
  std::shared_ptr<RecordingTool> add_tool(std::string name, bool fails = false);
  std::vector<std::string> short_memory(const std::string& entity_id);

  qv::test::TempDir vault;
  qv::test::ScopedEnv vault_env;
  BlockingPools pools;
  std::shared_ptr<ControlState> world;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<memory::SqlMemoryStore> memory_store;
  ServerState state;
  std::shared_ptr<ScriptedStreamProvider> provider;
  bool model_available = true;
  ToolList tools;
  std::vector<ChatToolScope> scopes;
  ChatServices services;
};

}  // namespace qv::gateway::chat::test
