/*
 * Serves the directors, their heartbeat switch and their lessons over HTTP. Listing joins three
 * sources in view_of: the world's agent groups, their director states and the records of the
 * director store. A PATCH goes through find_director and apply_update to the stored record alone,
 * while the heartbeat route changes the world's state alone. Lessons live in a store of their own
 * and pass lesson_of before they are shown or removed. The stores are optional, and a route that
 * cannot work without its store answers 503.
 */
#include "gateway/src/api/heartbeats/directors_api.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/record_locks.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

// The first four fields come from the agent group, the switch and task kinds from its director
// state, the rest from the stored director. The model fields stay empty and configurable stays
// false when view_of is given no stored director.
struct DirectorView {
  std::string id;
  std::string name;
  std::string icon;
  std::string description;
  bool heartbeatEnabled = false;
  std::vector<std::string> autoTaskKinds;
  std::optional<std::string> modelProvider;
  std::optional<std::string> modelName;
  std::optional<float> temperature;
  bool configurable = false;
};

// Leaves the embedding itself out and tells only whether there is one. list_director_lessons fills
// this struct by position, so the order of the fields matters there.
struct DirectorLessonView {
  std::string id;
  std::string director_id;
  std::string scope;
  std::string lesson;
  std::string source;
  std::string severity;
  std::string created_at;
  std::optional<std::string> created_by;
  bool has_embedding = false;
};

// An absent field leaves the director's value as it is. A blank modelProvider or modelName clears
// the stored one, whereas prompt is stored exactly as sent, even when empty.
struct UpdateDirectorRequest {
  std::optional<std::string> modelProvider;
  std::optional<std::string> modelName;
  std::optional<float> temperature;
  std::optional<std::string> prompt;
};

// Names the wanted state instead of toggling, so repeating a request leaves the switch where it
// is.
struct SetHeartbeatRequest {
  bool enabled = false;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::DirectorView> {
  using T = qv::gateway::api::DirectorView;
  static constexpr std::string_view name = "DirectorView";
  // The quoted names are the keys of the JSON answer; renaming one changes what clients receive,
  // even if the member keeps its name.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("icon", &T::icon),
      required("description", &T::description), required("heartbeatEnabled", &T::heartbeatEnabled),
      required("autoTaskKinds", &T::autoTaskKinds), optional("modelProvider", &T::modelProvider),
      optional("modelName", &T::modelName), optional("temperature", &T::temperature),
      required("configurable", &T::configurable));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::DirectorLessonView> {
  using T = qv::gateway::api::DirectorLessonView;
  static constexpr std::string_view name = "DirectorLessonView";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("director_id", &T::director_id), required("scope", &T::scope),
      required("lesson", &T::lesson), required("source", &T::source), required("severity", &T::severity),
      required("created_at", &T::created_at), optional("created_by", &T::created_by),
      required("has_embedding", &T::has_embedding));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateDirectorRequest> {
  using T = qv::gateway::api::UpdateDirectorRequest;
  static constexpr std::string_view name = "UpdateDirectorRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::make_tuple(optional("modelProvider", &T::modelProvider), optional("modelName", &T::modelName),
                      optional("temperature", &T::temperature), optional("prompt", &T::prompt));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::SetHeartbeatRequest> {
  using T = qv::gateway::api::SetHeartbeatRequest;
  static constexpr std::string_view name = "SetHeartbeatRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::make_tuple(required("enabled", &T::enabled));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Null when the world services or their director store are absent. list_directors then goes on
// without stored directors, while the routes for a single stored director answer 503.
std::shared_ptr<DirectorStore> director_store_of(const ServerState& state) {
  return state.world_services ? state.world_services->directors : nullptr;
}

// Both pointers may be null, and the group alone is enough for a view. The values are copied, so
// the pointed-to objects need to live only for the call.
DirectorView view_of(const AgentGroup& g, const DirectorState* s, const Director* d) {
  DirectorView v;
  v.id = g.id;
  v.name = g.name;
  v.icon = g.icon;
  v.description = g.description;
  if (s) {
    v.heartbeatEnabled = s->heartbeatEnabled;
    v.autoTaskKinds = s->autoTaskKinds;
  }
  if (d) {
    v.modelProvider = d->model_provider;
    v.modelName = d->model_name;
    v.temperature = d->temperature;
    v.configurable = true;
  }
  return v;
}

// An active director with id "d7", slug "research" and group "ops" matches each of these three
// names; an inactive one matches none.
bool matches_group(const Director& d, const std::string& group_id) {
  return d.is_active && (d.id == group_id || d.slug == group_id || (d.group_id && *d.group_id == group_id));
}

awaitable<Response> list_directors(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Another workspace gets an empty list with status 200, not an error, and the store is not read
  // for it.
  if (ctx.workspace_id != "default") co_return json_response(200, "[]");
  std::vector<Director> stored;
  if (auto store = director_store_of(state)) {
    auto all = co_await store->list_all();
    // A store that cannot be read does not fail the list: the groups are still shown, as if no
    // director were stored for them.
    if (all) stored = std::move(*all);
  }
  const auto& world = *state.control_state;
  auto groups = world.agent_groups.committed_copy();
  auto states = world.director_states.committed_copy();
  std::vector<DirectorView> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    auto s = std::find_if(states.begin(), states.end(), [&](const DirectorState& x) { return x.id == g.id; });
    // The first match in the store's order wins, whichever of the three names it matched by.
    auto d =
        std::find_if(stored.begin(), stored.end(), [&](const Director& x) { return matches_group(x, g.id); });
    // The pointers lead into states and stored, which this loop must not change, since growing
    // either vector could leave them dangling.
    out.push_back(view_of(g, s == states.end() ? nullptr : &*s, d == stored.end() ? nullptr : &*d));
  }
  co_return json_ok(out);
}

// The record a PATCH addresses: by key, by slug, then the first active director leading the group.
awaitable<std::optional<Director>> find_director(DirectorStore& store, const std::string& id) {
  // Two tests in one: the lookup succeeded, and it found a record. If either fails, the search
  // goes on with the slug. Neither of these two steps looks at is_active here, unlike the search
  // by group below.
  if (auto by_id = co_await store.get(id); by_id && *by_id) co_return **by_id;
  if (auto by_slug = co_await store.get_by_slug(id); by_slug && *by_slug) co_return **by_slug;
  auto all = co_await store.list_all();
  if (!all) co_return std::nullopt;
  for (const auto& d : *all) {
    if (d.is_active && d.group_id && *d.group_id == id) co_return d;
  }
  co_return std::nullopt;
}

// Picks a model for a provider named without one. If the model alias "fast" points to provider
// "Local", then "local" gives "fast", as ASCII case does not count there. With no such alias, a
// configured provider's own name is the answer, and otherwise there is none. With several fitting
// aliases, the first in iteration order is taken.
std::optional<std::string> derived_model_name(const ServerState& state, const std::string& provider) {
  if (!state.app_config) return std::nullopt;
  for (const auto& [alias, target] : state.app_config->llm_models) {
    if (ascii_lower(target.provider) == ascii_lower(provider)) return alias;
  }
  if (state.app_config->llm_providers.contains(provider)) return provider;
  return std::nullopt;
}

// Changes the director in memory only; update_director stores it afterwards. The provider is
// handled before the model, so that a model named in the same request has the last word.
void apply_update(const ServerState& state, Director& d, const UpdateDirectorRequest& body) {
  if (body.modelProvider) {
    std::string provider(trim_unicode(*body.modelProvider));
    if (provider.empty()) {
      // Clearing the provider leaves the model name alone unless the request names one too.
      d.model_provider.reset();
    } else {
      d.model_provider = provider;
      // The old model name belonged to the previous provider, so it is replaced here, or cleared
      // when nothing can be derived.
      if (!body.modelName) d.model_name = derived_model_name(state, provider);
    }
  }
  if (body.modelName) {
    std::string model(trim_unicode(*body.modelName));
    if (model.empty())
      d.model_name.reset();
    else
      d.model_name = std::move(model);
  }
  // Out-of-range values are pulled to the nearest bound, not refused: 3.5 is stored as 2.0 and -1
  // as 0.
  if (body.temperature) d.temperature = std::clamp(*body.temperature, 0.0f, 2.0f);
  if (body.prompt) d.prompt = *body.prompt;
  // The version goes up with each update, even one whose body sets nothing. At the largest
  // uint32_t it stays put, because one more step would wrap it to 0.
  if (d.version < std::numeric_limits<uint32_t>::max()) ++d.version;
  d.updated_at = format_rfc3339(system_clock()->now());
}

awaitable<Response> update_director(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateDirectorRequest>(req);
  if (!body) co_return std::move(body.error());
  auto store = director_store_of(state);
  if (!store) co_return error_response(503, "The director store is not set up on this gateway");
  // Read, change, write under the directors' lock: a change made at the same moment from another
  // session is applied to the director this one left (and raises its version once more), not lost.
  auto held = co_await lock_collection(state.record_locks, "directors");
  // The director must be read after the lock is taken, or the change would be applied to an
  // outdated copy. The lock object lives until the coroutine ends, so the upsert is covered as
  // well.
  auto found = co_await find_director(*store, *id);
  if (!found) co_return error_response(404, "No director with this id");
  Director d = std::move(*found);
  apply_update(state, d, *body);
  auto written = co_await store->upsert(d);
  if (!written) co_return store_refused("director", written.error().joined());
  co_return json_ok(d);
}

// One director as its change answers it: what If-Match on that change is checked against.
awaitable<Response> get_director(const ServerState& state, Request& req) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto store = director_store_of(state);
  if (!store) co_return error_response(503, "The director store is not set up on this gateway");
  // The same lookup as in update_director, so an id, slug or group id leads both to the same
  // record. No lock is taken, as nothing is written.
  auto found = co_await find_director(*store, *id);
  if (!found) co_return error_response(404, "No director with this id");
  co_return json_ok(*found);
}

awaitable<Response> set_director_heartbeat(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<SetHeartbeatRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto& world = *state.control_state;
  // Returns a copy of the group, so nothing refers into the world's table once the read has ended.
  // Checking the group first also keeps this route from creating a state for an unknown id.
  auto group = world.agent_groups.read([&](const auto& groups) -> std::optional<AgentGroup> {
    for (const auto& g : groups) {
      if (g.id == *id) return g;
    }
    return std::nullopt;
  });
  if (!group) co_return error_response(404, "No agent group with this id");
  const bool enabled = body->enabled;
  // An existing state keeps its task kinds and has just the switch changed; a missing one is added
  // with an empty list. The callback returns the state by value, so switched remains valid after
  // the write and can be shown in the answer.
  auto switched = world.director_states.write([&](RowEditor<DirectorState>& states) {
    if (DirectorState* s = states.find(*id)) {
      s->heartbeatEnabled = enabled;
      return *s;
    }
    return states.push_back(DirectorState{*id, enabled, {}});
  });
  co_return json_ok(view_of(*group, &switched, nullptr));
}

// Lessons are recalled only in the workspace whose conversation taught them (those stored without
// one belong to "default"); a caller sees and removes only its own workspace's.
bool lesson_of(const DirectorLesson& lesson, const WorkspaceCtx& ctx) {
  return lesson.workspace_id.value_or("default") == ctx.workspace_id;
}

awaitable<Response> list_director_lessons(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.director_lessons_store)
    co_return error_response(503, "The director lessons store is not set up on this gateway");
  auto lessons = co_await state.director_lessons_store->list_for_director(*id);
  if (!lessons) co_return store_unreadable("director's lessons", lessons.error().joined());
  // Newest first. The times are compared as text, which gives the order in time as long as they
  // share one format whose largest unit comes first; lessons with equal times keep the store's
  // order.
  std::stable_sort(lessons->begin(), lessons->end(), [](const DirectorLesson& a, const DirectorLesson& b) {
    return a.created_at > b.created_at;
  });
  std::vector<DirectorLessonView> out;
  out.reserve(lessons->size());
  for (const auto& l : *lessons) {
    // The store selects by director alone, so the workspace is filtered here.
    if (!lesson_of(l, ctx)) continue;
    out.push_back({l.id, l.director_id, l.scope, l.lesson, l.source, l.severity, l.created_at, l.created_by,
                   l.embedding.has_value()});
  }
  co_return json_ok(out);
}

awaitable<Response> delete_director_lesson(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto lesson_id = path_value(req, "lesson_id");
  if (!lesson_id) co_return std::move(lesson_id.error());
  if (!state.director_lessons_store)
    co_return error_response(503, "The director lessons store is not set up on this gateway");
  auto lessons = co_await state.director_lessons_store->list_for_director(*id);
  if (!lessons) co_return store_unreadable("director's lessons", lessons.error().joined());
  // The removal below is given the lesson's id and nothing else, so this is where the director and
  // the workspace are enforced. Without it, a lesson of another director could be removed through
  // this path.
  const bool owned = std::any_of(lessons->begin(), lessons->end(), [&](const DirectorLesson& l) {
    return l.id == *lesson_id && lesson_of(l, ctx);
  });
  // A lesson of another workspace gets the same answer as one that does not exist, so the reply
  // does not reveal that it is there.
  if (!owned) co_return error_response(404, "No lesson with this id for this director");
  auto removed = co_await state.director_lessons_store->remove(*lesson_id);
  if (!removed) co_return store_refused("lesson's removal", removed.error().joined());
  co_return status_response(204);
}

}  // namespace

// Each handler keeps its own copy of state, which the coroutine it starts refers to while it is
// suspended.
void register_directors_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) { return list_directors(state, ctx); };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_director(state, req, ctx);
  };
  WorkspaceHandler heartbeat = [state](Request& req, const WorkspaceCtx& ctx) {
    return set_director_heartbeat(state, req, ctx);
  };
  WorkspaceHandler lessons = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_director_lessons(state, req, ctx);
  };
  WorkspaceHandler remove = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_director_lesson(state, req, ctx);
  };
  api.get("/api/directors", Access::SignedIn, std::move(list));
  api.patch("/api/directors/{id}", Access::Operator, std::move(update));
  // Uses the same path as the PATCH route, and get_director reads its "id" the same way, so both
  // address one record.
  api.record_reader("/api/directors/{id}",
                    [state](Request& req, const WorkspaceCtx&) { return get_director(state, req); });
  api.post("/api/directors/{id}/heartbeat", Access::Operator, std::move(heartbeat));
  api.get("/api/directors/{id}/lessons", Access::SignedIn, std::move(lessons));
  // Both names in braces are read by delete_director_lesson through path_value and must match the
  // names used there.
  api.del("/api/directors/{id}/lessons/{lesson_id}", Access::Operator, std::move(remove));
}

}  // namespace qv::gateway::api
