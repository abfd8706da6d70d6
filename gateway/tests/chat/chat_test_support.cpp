/*
 * Feeds chat turns with scripted model streams and recording tools, and builds the world they run
 * in. A test queues event lists, each streaming request takes the next one, and the turn then
 * pulls its events one at a time until the list runs out. Requests and tool arguments are kept
 * under a mutex and handed back as copies for checking after the run. The world's services read
 * its current model and tools on each call, so a test can change them between turns.
 */
#include "gateway/tests/chat/chat_test_support.hpp"

namespace qv::gateway::chat::test {

namespace {

class Events : public llm::EventStream {
 public:
  explicit Events(std::vector<StreamEvent> events) : events_(events.begin(), events.end()) {}
  boost::asio::awaitable<std::optional<StreamEvent>> next() override {
    // An empty optional ends the stream, so a script needs no closing event of its own.
    if (events_.empty()) co_return std::nullopt;
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }

 private:
  std::deque<StreamEvent> events_;
};

}  // namespace

void ScriptedStreamProvider::push_stream(std::vector<StreamEvent> events) {
  std::lock_guard lock(stream_mutex_);
  streams_.emplace_back(std::move(events));
}

void ScriptedStreamProvider::push_stream_refusal() {
  std::lock_guard lock(stream_mutex_);
  // An empty optional means refusal, which differs from an empty event list: that one opens a
  // stream that ends at once.
  streams_.emplace_back(std::nullopt);
}

std::vector<llm::CompletionRequest> ScriptedStreamProvider::stream_requests() const {
  std::lock_guard lock(stream_mutex_);
  return stream_requests_;
}

boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> ScriptedStreamProvider::stream_complete(
    llm::CompletionRequest req) {
  std::optional<std::vector<StreamEvent>> next;
  {
    std::lock_guard lock(stream_mutex_);
    // Recorded before the script is looked at, so refused attempts count in stream_requests too.
    stream_requests_.push_back(std::move(req));
    if (!streams_.empty()) {
      next = std::move(streams_.front());
      streams_.pop_front();
    }
  }
  // Reached both for a queued refusal and when nothing is queued.
  if (!next) co_return fail("streaming not implemented for this provider");
  co_return std::unique_ptr<llm::EventStream>(std::make_unique<Events>(std::move(*next)));
}

RecordingTool::RecordingTool(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}

std::string RecordingTool::name() const {
  return name_;
}

std::string RecordingTool::description() const {
  return "test tool " + name_;
}

Json RecordingTool::parameters_schema() const {
  return Json{{"type", "object"}};
}

boost::asio::awaitable<Result<tools::ToolResult>> RecordingTool::execute(Json arguments) const {
  size_t n;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(arguments);
    // Taken under the lock, so concurrent calls get different numbers; the second call answers
    // with n equal to 2. A failing tool has recorded its arguments by this point as well.
    n = calls_.size();
  }
  if (fails_) co_return fail("disk on fire");
  co_return tools::ToolResult{"", "{\"ok\":true,\"n\":" + std::to_string(n) + "}", false};
}

std::vector<Json> RecordingTool::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Entity make_entity(std::string id, std::string owner, std::string name) {
  Entity e;
  e.id = std::move(id);
  // Reads e.id because id has already been moved from. An empty name with id x gives "Entity x".
  e.name = name.empty() ? "Entity " + e.id : std::move(name);
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

Entity personal_space(std::string id, std::string owner, std::string user) {
  Entity e = make_entity(std::move(id), std::move(owner), "My space");
  e.is_personal = true;
  e.personal_user_id = std::move(user);
  return e;
}

// Members are built in declaration order, so the temporary folder exists before its path goes into
// the environment, and the variable is set before the body creates any state.
ChatWorld::ChatWorld() : vault_env("QUORVESSAN_WORLD_VAULT_ROOT", (vault.path() / "vault").string()) {
  world = ControlState::fresh("openai", "http://127.0.0.1:1/v1", "operator-default");
  db = *memory::open_database("memory", pools.io());
  memory_store = *qv::test::run_coro(memory::SqlMemoryStore::open(db));
  state = ServerState::create("test", std::nullopt, memory_store, "sqlite")
              .with_control_state(world)
              .with_app_config(std::make_shared<const config::AppConfig>());
  provider = std::make_shared<ScriptedStreamProvider>();
  // Captures this, so the world must stay at its address while the services are in use.
  services.resolve_model = [this](const ControlState&,
                                  const config::AppConfig&) -> std::optional<ResolvedProvider> {
    if (!model_available) return std::nullopt;
    return ResolvedProvider{"chat-model", provider};
  };
  services.build_tools = [this](const ChatToolScope& scope) {
    // Keeps the scope of each request for tools, then returns a copy of the current list.
    scopes.push_back(scope);
    return tools;
  };
}

ChatWorld::~ChatWorld() = default;

void ChatWorld::set_entities(std::vector<Entity> entities) {
  // Replaces the whole list; entities set earlier are gone.
  world->entities.write([&](std::vector<Entity>& v) { v = std::move(entities); });
}

std::shared_ptr<RecordingTool> ChatWorld::add_tool(std::string name, bool fails) {
  auto t = std::make_shared<RecordingTool>(std::move(name), fails);
  // The list and the caller share one tool, so the test can read its calls after the turn.
  tools.push_back(t);
  return t;
}

std::vector<std::string> ChatWorld::short_memory(const std::string& entity_id) {
  // Reads at most 50 lines, so a larger count would not show here.
  return *qv::test::run_coro(memory_store->list_recent_memories("entity_mem:" + entity_id + ":short", 50));
}

}  // namespace qv::gateway::chat::test
