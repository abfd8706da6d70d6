#include "gateway/src/api/captures/sessions_api.hpp"

#include <spdlog/logger.h>

#include "common/conversation.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/server/server_log.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {
namespace {

struct SessionQuery {
  std::optional<std::string> agent_id;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

struct SessionMessage {
  std::string role;
  std::string content;
};

}  // namespace
}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::SessionQuery> {
  using T = qv::gateway::SessionQuery;
  static constexpr std::string_view name = "SessionQuery";
  static constexpr auto fields = std::make_tuple(
      optional("agent_id", &T::agent_id), optional("limit", &T::limit), optional("offset", &T::offset));
};

template <>
struct qv::json::RecordFields<qv::gateway::SessionMessage> {
  using T = qv::gateway::SessionMessage;
  static constexpr std::string_view name = "SessionMessage";
  static constexpr auto fields =
      std::make_tuple(required("role", &T::role), required("content", &T::content));
};

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

constexpr uint64_t kSessionMessageCount = 100;

awaitable<Response> list_sessions(const ServerState& state, Request& req, const AuthContext&) {
  auto query = api::query_params<SessionQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.memory) co_return error_response(503, "The memory store is not set up on this gateway");
  auto sessions = co_await state.memory->list_sessions();
  if (!sessions) co_return store_unreadable("sessions", sessions.error().joined());
  std::optional<std::string_view> agent;
  if (query->agent_id) agent = *query->agent_id;
  select_sessions_by_agent(*sessions, agent);
  co_return api::json_ok(api::paginate(std::move(*sessions), api::PageQuery{query->limit, query->offset}));
}

awaitable<Response> get_session_messages(const ServerState& state, Request& req, const AuthContext&) {
  auto id = api::path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.memory) co_return error_response(503, "The memory store is not set up on this gateway");
  auto pairs = co_await state.memory->get_session_messages(std::move(*id), kSessionMessageCount);
  if (!pairs) co_return store_unreadable("session's messages", pairs.error().joined());
  std::vector<SessionMessage> messages;
  messages.reserve(pairs->size());
  for (auto& [role, content] : *pairs)
    messages.push_back(SessionMessage{std::move(role), std::move(content)});
  co_return api::json_ok(messages);
}

}  // namespace

void register_sessions_routes(api::ApiRouter& api, const ServerState& state) {
  api::AuthHandler list = [state](Request& req, const AuthContext& auth) {
    return list_sessions(state, req, auth);
  };
  api::AuthHandler messages = [state](Request& req, const AuthContext& auth) {
    return get_session_messages(state, req, auth);
  };
  api.get("/api/sessions", Access::Operator, std::move(list));
  api.get("/api/sessions/{id}/messages", Access::Operator, std::move(messages));
}

}  // namespace qv::gateway
