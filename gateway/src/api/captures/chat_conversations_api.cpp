/*
 * Lets a signed-in user list their stored chat conversations and read one with its turns. Both
 * handlers ask the transcript store on behalf of the owner taken from the request's context, and
 * both answer 503 when there is no store. The record descriptions in the middle fix the JSON names
 * of what is sent, and stand outside the gateway's namespaces because they specialise a template
 * of another one.
 */
#include "gateway/src/api/captures/chat_conversations_api.hpp"

#include <spdlog/logger.h>

#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/server/server_log.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

// A flat form of a stored conversation: the store keeps the summary as a nested part, while the
// client gets its fields and the turns on one level.
struct ConversationDetail {
  std::string id;
  std::optional<std::string> entity_id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<ChatTranscriptTurn> turns;
};

}  // namespace
}  // namespace qv::gateway::api

// The summary's `turns` is sent as `turnCount`; in the full conversation the name `turns` belongs
// to the list itself. An entityId is optional, as a conversation need not belong to an entity.
template <>
struct qv::json::RecordFields<qv::gateway::ChatConversationSummary> {
  using T = qv::gateway::ChatConversationSummary;
  static constexpr std::string_view name = "ChatConversationSummary";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), optional("entityId", &T::entity_id),
                      required("title", &T::title), required("createdAt", &T::created_at),
                      required("updatedAt", &T::updated_at), required("turnCount", &T::turns));
};

template <>
struct qv::json::RecordFields<qv::gateway::ChatTranscriptTurn> {
  using T = qv::gateway::ChatTranscriptTurn;
  static constexpr std::string_view name = "ChatTranscriptTurn";
  static constexpr auto fields =
      std::make_tuple(required("role", &T::role), required("content", &T::content), required("at", &T::at));
};

// These descriptions must come before the handlers below, whose `json_ok` calls use them. The
// record is called ChatConversation on the outside, whatever the struct's name here.
template <>
struct qv::json::RecordFields<qv::gateway::api::ConversationDetail> {
  using T = qv::gateway::api::ConversationDetail;
  static constexpr std::string_view name = "ChatConversation";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), optional("entityId", &T::entity_id),
                      required("title", &T::title), required("createdAt", &T::created_at),
                      required("updatedAt", &T::updated_at), required("turns", &T::turns));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The store looks up by workspace and actor together, so the same user has separate conversations
// in separate workspaces.
ChatOwner owner_of(const WorkspaceCtx& ctx) {
  return ChatOwner{ctx.workspace_id, ctx.actor};
}

awaitable<Response> list_conversations(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<PageQuery>(req);
  if (!query) co_return std::move(query.error());
  const auto& store = services_or_none(state.world_services).chat_transcripts;
  if (!store) co_return error_response(503, "Chat conversations are not kept on this gateway (no database)");
  // The window is computed twice. The store needs a settled limit and offset before any total is
  // known, so the first uses a total of 0 and only those two values are taken from it. The second,
  // with the real total, gives the `hasMore` of the answer.
  const PageWindow asked = page_window(0, *query);
  auto page = co_await store->list(owner_of(ctx), asked.limit, asked.offset);
  if (!page) co_return store_unreadable("conversations", page.error().joined());
  const PageWindow w = page_window(page->total, *query);
  PaginatedResponse<ChatConversationSummary> out;
  out.items = std::move(page->items);
  out.total = page->total;
  out.limit = w.limit;
  out.offset = w.offset;
  out.hasMore = w.has_more;
  co_return json_ok(out);
}

// Reads one conversation of the caller by its id.
awaitable<Response> get_conversation(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  const auto& store = services_or_none(state.world_services).chat_transcripts;
  if (!store) co_return error_response(503, "Chat conversations are not kept on this gateway (no database)");
  auto found = co_await store->find(owner_of(ctx), *id);
  if (!found) co_return store_unreadable("conversation", found.error().joined());
  // The result has two layers: the outer one fails when the store could not be read, the inner one
  // is empty when this owner has no such conversation. Testing them in this order keeps a store
  // failure from looking like a 404.
  if (!*found) co_return error_response(404, "No conversation of yours has this id");
  ChatConversation& c = **found;
  // The values are matched by position, so they must follow the member order of
  // ConversationDetail. Most are plain strings, and swapping two, such as the created and updated
  // times, would still compile. `c` is emptied here and must not be read again.
  ConversationDetail out{std::move(c.summary.id),         std::move(c.summary.entity_id),
                         std::move(c.summary.title),      std::move(c.summary.created_at),
                         std::move(c.summary.updated_at), std::move(c.turns)};
  co_return json_ok(out);
}

}  // namespace

// Each route keeps its own copy of the state, because requests arrive long after this call has
// returned.
void register_chat_conversations_routes(ApiRouter& api, const ServerState& state) {
  api.get("/api/chat/sessions", Access::SignedIn,
          WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
            return list_conversations(state, req, ctx);
          }));
  api.get("/api/chat/sessions/{id}", Access::SignedIn,
          WorkspaceHandler(
              [state](Request& req, const WorkspaceCtx& ctx) { return get_conversation(state, req, ctx); }));
}

}  // namespace qv::gateway::api
