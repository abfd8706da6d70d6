/*
 * Serves the agent roster and the message threads of agent groups over HTTP. The handlers are
 * coroutines that decode what they need of the request, answer 503 while control_state is null,
 * check the values and then read or edit the world's tables through short callbacks. Groups come
 * first: an agent can be created only in an existing group, and creating a group also gives it a
 * director state. A sent message goes to the memory store, when there is one, and to the world;
 * reading a thread joins the two copies again in merge_thread.
 */
#include "gateway/src/api/heartbeats/agents_api.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>

#include "common/conversation.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::api {
namespace {

// An absent optional field gets its default in create_agent_group; the name is the one value a
// caller has to give.
struct CreateAgentGroupRequest {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> description;
};

// group_id, name and role are required and may not be blank. The other fields fall back to
// defaults in create_agent, such as "general" for kind.
struct CreateAgentRequest {
  std::optional<std::string> id;
  std::string group_id;
  std::string name;
  std::string role;
  std::optional<std::string> kind;
  std::optional<std::string> preferred_provider;
  std::optional<std::string> preferred_model;
  std::optional<std::string> mission;
  std::optional<std::string> profile;
};

struct SendMessageRequest {
  std::string content;
};

// Without group_id every agent matches; an id that no agent carries gives an empty list, not an
// error.
struct AgentsQuery {
  std::optional<std::string> group_id;
};

}  // namespace
}  // namespace qv::gateway::api

// The api namespace is closed before these specializations because C++ wants them in a namespace
// that encloses qv::json, which qv::gateway::api does not. The request structs can still be named
// here, as members of an unnamed namespace are visible in the rest of their source file.
template <>
struct qv::json::RecordFields<qv::gateway::api::CreateAgentGroupRequest> {
  using T = qv::gateway::api::CreateAgentGroupRequest;
  static constexpr std::string_view name = "CreateAgentGroupRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::make_tuple(optional("id", &T::id), required("name", &T::name), optional("icon", &T::icon),
                      optional("description", &T::description));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateAgentRequest> {
  using T = qv::gateway::api::CreateAgentRequest;
  static constexpr std::string_view name = "CreateAgentRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  // The fields marked required are plain strings and those marked optional are std::optional
  // members, so a field that changes from one to the other has to change here and in the struct.
  static constexpr auto fields =
      std::make_tuple(optional("id", &T::id), required("group_id", &T::group_id), required("name", &T::name),
                      required("role", &T::role), optional("kind", &T::kind),
                      optional("preferred_provider", &T::preferred_provider),
                      optional("preferred_model", &T::preferred_model), optional("mission", &T::mission),
                      optional("profile", &T::profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::SendMessageRequest> {
  using T = qv::gateway::api::SendMessageRequest;
  static constexpr std::string_view name = "SendMessageRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::make_tuple(required("content", &T::content));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::AgentsQuery> {
  using T = qv::gateway::api::AgentsQuery;
  static constexpr std::string_view name = "AgentsQuery";
  static constexpr auto fields = std::make_tuple(optional("group_id", &T::group_id));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Limit asked of the memory store for one session, not for the whole thread: a group with three
// sessions can show up to 150 stored messages.
constexpr uint64_t kThreadMessagesPerSession = 50;

// Gives one fixed session per group, "web-g1-user" for group "g1". The result must stay the same
// from call to call, since send_agent_message looks for the existing session by it and would
// otherwise open another one.
std::string session_id_for(const std::string& group_id) {
  return "web-" + group_id + "-user";
}

awaitable<Response> list_agent_groups(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto groups = state.control_state->agent_groups.committed_copy();
  co_return json_ok(groups);
}

awaitable<Response> create_agent_group(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateAgentGroupRequest>(req);
  // The extractor's error is already the Response to send, so it is moved out unchanged.
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (is_blank_unicode(body->name)) co_return error_response(400, "name must not be blank");
  // An id left out becomes a new one, " g1 " becomes "g1", and a given id of nothing but spaces
  // ends up empty and is refused rather than replaced.
  const std::string id(trim_unicode(body->id.value_or(new_uuid())));
  if (id.empty()) co_return error_response(400, "id must not be blank: leave it out to get a new one");
  auto& world = *state.control_state;
  AgentGroup group{id, std::string(trim_unicode(body->name)), body->icon.value_or("\xF0\x9F\xA7\xAD"),
                   body->description.value_or("User-created director")};
  // The lookup and the insert belong in one write call: split in two, another request could add
  // the same id in between. The group is copied in because it is also the answer, which is how a
  // caller learns a generated id.
  const bool added = world.agent_groups.write([&](RowEditor<AgentGroup>& groups) {
    if (groups.contains(id)) return false;
    groups.push_back(group);
    return true;
  });
  if (!added) co_return error_response(409, "An agent group with this id already exists");
  // Runs after the group was accepted, so a refused duplicate changes no director state. A state
  // that already has this id is kept with its switch; a new one starts with the heartbeat off and
  // no task kinds.
  world.director_states.write([&](RowEditor<DirectorState>& states) {
    if (!states.contains(id)) {
      states.push_back(DirectorState{id, false, {}});
    }
  });
  co_return json_ok(group);
}

awaitable<Response> list_agents(const ServerState& state, Request& req) {
  auto query = query_params<AgentsQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto agents = state.control_state->agents.committed_where(
      [&](const Agent& a) { return !query->group_id || a.groupId == *query->group_id; });
  co_return json_ok(agents);
}

awaitable<Response> create_agent(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (is_blank_unicode(body->name)) co_return error_response(400, "name must not be blank");
  if (is_blank_unicode(body->role)) co_return error_response(400, "role must not be blank");
  if (is_blank_unicode(body->group_id)) co_return error_response(400, "group_id must not be blank");
  auto& world = *state.control_state;
  // The group id is compared, and later stored, as it was sent, without trimming, so that an
  // agent's groupId is exactly the id of a group.
  const bool group_exists = world.agent_groups.contains(body->group_id);
  if (!group_exists) co_return error_response(400, "group_id names no agent group");
  const std::string id(trim_unicode(body->id.value_or(new_uuid())));
  if (id.empty()) co_return error_response(400, "id must not be blank: leave it out to get a new one");
  // The values go in by position and all of them are strings, so the compiler would not notice two
  // that were swapped. The order must follow the fields of Agent.
  Agent agent{id,
              body->group_id,
              std::string(trim_unicode(body->name)),
              std::string(trim_unicode(body->role)),
              body->kind.value_or("general"),
              body->preferred_provider.value_or("default"),
              body->preferred_model.value_or("default"),
              body->mission.value_or(""),
              body->profile.value_or("")};
  const bool added = world.agents.write([&](RowEditor<Agent>& agents) {
    if (agents.contains(id)) return false;
    agents.push_back(agent);
    return true;
  });
  if (!added) co_return error_response(409, "An agent with this id already exists");
  co_return json_ok(agent);
}

// The thread: the memory store's messages of the group's sessions (oldest first per session), each
// taking the id and time of the world's copy when the send route stored one, then the world's
// messages that the memory store does not hold (a failed save, or a thread from a snapshot).
std::vector<AgentMessage> merge_thread(const std::vector<std::pair<std::string, AgentMessage>>& from_memory,
                                       const std::vector<AgentMessage>& from_world) {
  // Marks the world's messages already paired, so that each is used once. With "hi" twice in
  // memory and once in the world, the first "hi" takes the world's id and time, the second keeps
  // its memory key and an empty time, and nothing is left to append.
  std::vector<bool> used(from_world.size(), false);
  std::vector<AgentMessage> out;
  for (const auto& [key, m] : from_memory) {
    AgentMessage entry = m;
    entry.id = key;
    for (size_t i = 0; i < from_world.size(); ++i) {
      // The memory side carries no message id, so text and sender are what a pair is recognised
      // by. The scan starts from the first unused message, which pairs equal texts in their order.
      if (!used[i] && from_world[i].text == m.text && from_world[i].isAgent == m.isAgent) {
        used[i] = true;
        entry = from_world[i];
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  for (size_t i = 0; i < from_world.size(); ++i) {
    if (!used[i]) out.push_back(from_world[i]);
  }
  return out;
}

// The thread is the operator's own conversation with the group: only the operator, who alone may
// write to it, reads it.
awaitable<Response> get_agent_messages(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto group_id = path_value(req, "group_id");
  if (!group_id) co_return std::move(group_id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  std::vector<std::pair<std::string, AgentMessage>> from_memory;
  if (state.memory) {
    auto sessions = co_await state.memory->list_sessions();
    if (!sessions) co_return store_unreadable("conversation memory", sessions.error().joined());
    for (const auto& s : *sessions) {
      // Takes all sessions of the group, not just the one that session_id_for names.
      if (s.agent_id != *group_id) continue;
      auto messages = co_await state.memory->get_session_messages(s.id, kThreadMessagesPerSession);
      // One unreadable session does not fail the request: its messages still appear as far as the
      // world holds copies of them.
      if (!messages) continue;
      for (size_t i = 0; i < messages->size(); ++i) {
        const auto& [role, content] = (*messages)[i];
        // The store gives back role and content, so the position serves as a substitute id,
        // "web-g1-user:0" for the first message. Roles other than "assistant" count as not written
        // by an agent.
        from_memory.emplace_back(s.id + ":" + std::to_string(i),
                                 AgentMessage{"", content, "", role == "assistant"});
      }
    }
  }
  // A group without a thread in the world counts as an empty one, so an unknown group id is
  // answered with an empty list when memory has nothing either.
  auto from_world =
      state.control_state->agent_messages.committed_find(*group_id).value_or(std::vector<AgentMessage>{});
  co_return json_ok(merge_thread(from_memory, from_world));
}

awaitable<Response> send_agent_message(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto group_id = path_value(req, "group_id");
  if (!group_id) co_return std::move(group_id.error());
  auto body = json_body<SendMessageRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const std::string content(trim_unicode(body->content));
  if (content.empty()) co_return error_response(400, "content must not be blank");
  const std::string session_id = session_id_for(*group_id);
  const auto now = system_clock()->now();
  if (state.memory) {
    auto sessions = co_await state.memory->list_sessions();
    // A failed listing counts as "not known", and the session is then written anyway.
    const bool known = sessions && std::any_of(sessions->begin(), sessions->end(),
                                               [&](const Session& s) { return s.id == session_id; });
    if (!known) {
      // The session is stored before the message that refers to it. agent_id must be the group's
      // id, because get_agent_messages picks the sessions of a thread by that field.
      Session session;
      session.id = session_id;
      session.agent_id = *group_id;
      session.channel = ChannelKind::Web;
      session.peer_id = "user";
      session.scope_type = ScopeType::Principal;
      session.scope_id = "web:" + *group_id;
      session.resolution_reason = "agent-chat";
      session.created_at = now;
      session.last_active = now;
      co_await state.memory->upsert_session(session);
    }
  }
  AgentMessage message{new_uuid(), content,
                       fmt::format("{:%H:%M}", std::chrono::floor<std::chrono::seconds>(now)), false};
  // The result of the save is not checked: the world's copy is written next in either case, and
  // merge_thread adds it to the thread when memory lacks the message.
  if (state.memory) co_await state.memory->save_message(message.id, session_id, "user", content);
  state.control_state->agent_messages.write(
      [&](MapEditor<std::vector<AgentMessage>>& map) { map[*group_id].push_back(message); });
  co_return json_ok(message);
}

}  // namespace

void register_agents_routes(ApiRouter& api, const ServerState& state) {
  // The handlers capture state by copy. The coroutines they start hold it by reference across
  // suspensions, so it has to outlive this call, which the caller's reference does not promise.
  Handler groups = [state](Request&) { return list_agent_groups(state); };
  WorkspaceHandler create_group = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_agent_group(state, req, ctx);
  };
  Handler agents = [state](Request& req) { return list_agents(state, req); };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_agent(state, req, ctx);
  };
  WorkspaceHandler messages = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_agent_messages(state, req, ctx);
  };
  WorkspaceHandler send = [state](Request& req, const WorkspaceCtx& ctx) {
    return send_agent_message(state, req, ctx);
  };
  api.get("/api/agent-groups", Access::SignedIn, std::move(groups));
  api.post("/api/agent-groups", Access::Operator, std::move(create_group));
  api.get("/api/agents", Access::SignedIn, std::move(agents));
  api.post("/api/agents", Access::Operator, std::move(create));
  // The name in braces must be the one the handler passes to path_value, here "group_id".
  api.get("/api/agents/{group_id}/messages", Access::Operator, std::move(messages));
  api.post("/api/agents/{group_id}/send", Access::Operator, std::move(send));
}

}  // namespace qv::gateway::api
