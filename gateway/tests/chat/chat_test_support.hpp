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

inline StreamEvent text_event(std::string t) { return StreamEvent{StreamEvent::TextDelta{std::move(t)}}; }
inline StreamEvent start_event(std::string id, std::string name) {
  return StreamEvent{StreamEvent::ToolCallStart{std::move(id), std::move(name)}};
}
inline StreamEvent delta_event(std::string id, std::string fragment) {
  return StreamEvent{StreamEvent::ToolCallDelta{std::move(id), std::move(fragment)}};
}
inline StreamEvent end_event(std::string id) { return StreamEvent{StreamEvent::ToolCallEnd{std::move(id)}}; }
inline StreamEvent error_event(std::string m) { return StreamEvent{StreamEvent::Error{std::move(m)}}; }

// Whole answers come from the ScriptedProvider queue; streams from a queue of event lists (an empty
// optional refuses to stream). With no stream queued, streaming is refused.
class ScriptedStreamProvider : public qv::test::ScriptedProvider {
 public:
  void push_stream(std::vector<StreamEvent> events) {
    std::lock_guard lock(stream_mutex_);
    streams_.emplace_back(std::move(events));
  }
  void push_stream_refusal() {
    std::lock_guard lock(stream_mutex_);
    streams_.emplace_back(std::nullopt);
  }
  std::vector<llm::CompletionRequest> stream_requests() const {
    std::lock_guard lock(stream_mutex_);
    return stream_requests_;
  }

  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest req) override {
    std::optional<std::vector<StreamEvent>> next;
    {
      std::lock_guard lock(stream_mutex_);
      stream_requests_.push_back(std::move(req));
      if (!streams_.empty()) {
        next = std::move(streams_.front());
        streams_.pop_front();
      }
    }
    if (!next) co_return fail("streaming not implemented for this provider");
    co_return std::unique_ptr<llm::EventStream>(std::make_unique<Events>(std::move(*next)));
  }

 private:
  class Events : public llm::EventStream {
   public:
    explicit Events(std::vector<StreamEvent> events) : events_(events.begin(), events.end()) {}
    boost::asio::awaitable<std::optional<StreamEvent>> next() override {
      if (events_.empty()) co_return std::nullopt;
      StreamEvent e = std::move(events_.front());
      events_.pop_front();
      co_return e;
    }

   private:
    std::deque<StreamEvent> events_;
  };

  mutable std::mutex stream_mutex_;
  std::deque<std::optional<std::vector<StreamEvent>>> streams_;
  std::vector<llm::CompletionRequest> stream_requests_;
};

// A tool that answers {"ok":true,"n":<call number>} and records each call's arguments; or fails.
class RecordingTool : public tools::Tool {
 public:
  explicit RecordingTool(std::string name, bool fails = false) : name_(std::move(name)), fails_(fails) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  Json parameters_schema() const override { return Json{{"type", "object"}}; }
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    size_t n;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(arguments);
      n = calls_.size();
    }
    if (fails_) co_return fail("disk on fire");
    co_return tools::ToolResult{"", "{\"ok\":true,\"n\":" + std::to_string(n) + "}", false};
  }
  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::string name_;
  bool fails_;
  mutable std::mutex mutex_;
  mutable std::vector<Json> calls_;
};

inline Entity make_entity(std::string id, std::string owner, std::string name = "") {
  Entity e;
  e.id = std::move(id);
  e.name = name.empty() ? "Entity " + e.id : std::move(name);
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

inline Entity personal_space(std::string id, std::string owner, std::string user) {
  Entity e = make_entity(std::move(id), std::move(owner), "My space");
  e.is_personal = true;
  e.personal_user_id = std::move(user);
  return e;
}

// A world, a memory store on an in-memory database, a configuration, the chat file root in a
// temporary folder, and services whose model and tools the test sets.
struct ChatWorld {
  ChatWorld() : vault_env("QUORVESSAN_WORLD_VAULT_ROOT", (vault.path() / "vault").string()) {
    world = ControlState::fresh("openai", "http://127.0.0.1:1/v1", "operator-default");
    db = *memory::open_database("memory", pools.io());
    memory_store = *qv::test::run_coro(memory::SqlMemoryStore::open(db));
    state = ServerState::create("test", std::nullopt, memory_store, "sqlite")
                .with_control_state(world)
                .with_app_config(std::make_shared<const config::AppConfig>());
    provider = std::make_shared<ScriptedStreamProvider>();
    services.resolve_model = [this](const ControlState&, const config::AppConfig&) -> std::optional<ResolvedProvider> {
      if (!model_available) return std::nullopt;
      return ResolvedProvider{"chat-model", provider};
    };
    services.build_tools = [this](const ChatToolScope& scope) {
      scopes.push_back(scope);
      return tools;
    };
  }

  void set_entities(std::vector<Entity> entities) {
    world->entities.write([&](std::vector<Entity>& v) { v = std::move(entities); });
  }
  std::shared_ptr<RecordingTool> add_tool(std::string name, bool fails = false) {
    auto t = std::make_shared<RecordingTool>(std::move(name), fails);
    tools.push_back(t);
    return t;
  }
  std::vector<std::string> short_memory(const std::string& entity_id) {
    return *qv::test::run_coro(memory_store->list_recent_memories("entity_mem:" + entity_id + ":short", 50));
  }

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
