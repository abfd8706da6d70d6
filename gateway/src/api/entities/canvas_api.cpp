/*
 * Serves one canvas of nodes and edges per entity, open to a caller who may see that entity. Views
 * and new nodes go through resolve_space, which turns the requested entity id into a visible one;
 * handlers for stored records load the row, check its workspace and put its entity id through the
 * same function. Answers with nodes pass through hydrate, which adds the current title and status
 * of a referenced record from the world state. Changes, removals and new edges take one shared
 * record lock before they read and keep it past their write.
 */
#include "gateway/src/api/entities/canvas_api.hpp"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <array>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/record_locks.hpp"
#include "gateway/src/store/canvas_store.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

// A node changes by read, change, write and goes with its edges: each change, removal and new edge
// holds this lock from its read until its write, so two changes of one node both land, and neither a
// change nor a new edge brings back a node removed meanwhile.
constexpr std::string_view kCanvasRecords = "canvas";

// The query key is entity_id in snake case, while the request bodies below spell the same thing
// entityId; the names in RecordFields are what clients send.
struct CanvasQuery {
  std::optional<std::string> entity_id;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

struct CreateNodeRequest {
  std::optional<std::string> entityId;
  std::string kind;
  std::optional<std::string> refId;
  std::optional<std::string> label;
  std::optional<std::string> content;
  double x = 0;
  double y = 0;
  std::optional<double> w;
  std::optional<double> h;
  std::optional<std::string> color;
};

// Holds no kind, refId or entityId: a node keeps its kind, its reference and its canvas for life,
// so create_node's check of kind against refId need not be repeated on a change.
struct UpdateNodeRequest {
  std::optional<std::string> label;
  std::optional<std::string> content;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> w;
  std::optional<double> h;
  std::optional<std::string> color;
};

struct CreateEdgeRequest {
  std::string fromNode;
  std::string toNode;
  std::optional<std::string> label;
};

}  // namespace
}  // namespace qv::gateway::api

// The unnamed namespace is closed for these specialisations because C++ allows them only in a
// namespace that encloses qv::json. They must also come before the handlers that parse these
// types, since a specialisation has to be declared before its first use.
template <>
struct qv::json::RecordFields<qv::gateway::api::CanvasQuery> {
  using T = qv::gateway::api::CanvasQuery;
  static constexpr std::string_view name = "CanvasQuery";
  static constexpr auto fields = std::make_tuple(
      optional("entity_id", &T::entity_id), optional("limit", &T::limit), optional("offset", &T::offset));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateNodeRequest> {
  using T = qv::gateway::api::CreateNodeRequest;
  static constexpr std::string_view name = "CreateNodeRequest";
  static constexpr auto fields = std::make_tuple(
      optional("entityId", &T::entityId), required("kind", &T::kind), optional("refId", &T::refId),
      optional("label", &T::label), optional("content", &T::content), required("x", &T::x),
      required("y", &T::y), optional("w", &T::w), optional("h", &T::h), optional("color", &T::color));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateNodeRequest> {
  using T = qv::gateway::api::UpdateNodeRequest;
  static constexpr std::string_view name = "UpdateNodeRequest";
  static constexpr auto fields = std::make_tuple(
      optional("label", &T::label), optional("content", &T::content), optional("x", &T::x),
      optional("y", &T::y), optional("w", &T::w), optional("h", &T::h), optional("color", &T::color));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateEdgeRequest> {
  using T = qv::gateway::api::CreateEdgeRequest;
  static constexpr std::string_view name = "CreateEdgeRequest";
  static constexpr auto fields = std::make_tuple(
      required("fromNode", &T::fromNode), required("toNode", &T::toNode), optional("label", &T::label));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The accepted kinds, in the lower-case form create_node stores. A new kind needs the array size,
// the 400 text in create_node and, if it names a record, is_reference_kind and a branch in
// hydrate. A size larger than the list would leave empty entries, and a blank kind would then be
// accepted.
constexpr std::array<std::string_view, 7> kKinds{"note", "text",    "link",  "shape",
                                                 "task", "mission", "entity"};

// Expects the stored lower-case form. It decides both that create_node demands a refId and that
// hydrate adds a "live" object.
bool is_reference_kind(std::string_view kind) {
  return kind == "task" || kind == "mission" || kind == "entity";
}

constexpr std::string_view kCanvasNoWorld = "The world state is not loaded yet";
constexpr std::string_view kCanvasNoStore = "The canvas store is not set up on this gateway";
constexpr std::string_view kCanvasNoNode = "No canvas node with this id in your workspace";
constexpr std::string_view kCanvasNoEdge = "No canvas edge with this id in your workspace";

// The entity id of the canvas the caller asks for (its personal space when `requested` is blank),
// or the refusal to answer: 404 for an entity the caller may not see, 503 without a world.
awaitable<tl::expected<std::string, Response>> resolve_space(const ServerState& state,
                                                             const WorkspaceCtx& ctx,
                                                             std::optional<std::string> requested) {
  if (!state.control_state) co_return tl::unexpected(error_response(503, kCanvasNoWorld));
  ControlState& world = *state.control_state;
  const std::string personal = personal_space_id(ctx.workspace_id, ctx.actor);
  // A blank id counts as none: "  " trims to "" and leads to the caller's personal space, just
  // like a request without entity_id.
  std::string id = requested ? std::string(trim_unicode(*requested)) : std::string();
  const bool own_space = id.empty() || id == personal;
  if (own_space) {
    std::string principal = ctx.actor;
    std::string workspace = ctx.workspace_id;
    // The personal space is made on demand before the visibility check below, so a caller's first
    // visit finds it instead of a 404. It runs only for the caller's own space; asking for another
    // entity creates nothing.
    co_await ensure_personal_space(world, services_or_none(state.world_services), std::move(principal),
                                   std::move(workspace));
    // The space may have been given another id when the computed one was taken.
    if (id.empty()) id = find_personal_space(world, ctx.actor, ctx.workspace_id).value_or(personal);
  }
  const std::optional<std::string> actor = ctx.actor;
  // The personal space passes the same check as any other entity. If it is not in the world after
  // the step above, the caller gets the 404 too, and no canvas is opened under an id without an
  // entity.
  const bool visible = world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (e.id == id && is_entity_visible(e, ctx.workspace_id, actor)) return true;
    }
    return false;
  });
  if (!visible) co_return tl::unexpected(error_response(404, "No entity with this id in your workspace"));
  co_return id;
}

// The stored node with this id (taken as given) when the caller may reach its canvas. `missing` is
// the reason of the 404, the same whether the node does not exist or lies on a canvas the caller
// may not see; it must outlive the call (a literal).
awaitable<tl::expected<CanvasNode, Response>> load_visible_node(const ServerState& state,
                                                                const WorkspaceCtx& ctx, std::string id,
                                                                std::string_view missing = kCanvasNoNode) {
  if (!state.canvas_store) co_return tl::unexpected(error_response(503, kCanvasNoStore));
  auto found = co_await state.canvas_store->get_node(std::move(id));
  if (!found) co_return tl::unexpected(store_unreadable("canvas node", found.error().joined()));
  if (!*found) co_return tl::unexpected(error_response(404, missing));
  CanvasNode node = std::move(**found);
  // The workspace is compared before the entity: resolve_space is given just an entity id and
  // knows nothing of the workspace the row was stored under.
  if (node.workspaceId != ctx.workspace_id) co_return tl::unexpected(error_response(404, missing));
  std::optional<std::string> entity = node.entityId;
  // Called for its verdict alone; the id it returns is not used. When the node lies in the
  // caller's personal space this also makes sure that space exists.
  auto space = co_await resolve_space(state, ctx, std::move(entity));
  if (!space) {
    // Only the 404 is reworded, so that it matches the answer for an unknown id. A 503 for a world
    // not yet loaded passes through as it is, since it says nothing about the node.
    if (space.error().status == 404) co_return tl::unexpected(error_response(404, missing));
    co_return tl::unexpected(std::move(space.error()));
  }
  co_return node;
}

Json live_ref(std::string title, std::string status, bool exists) {
  Json live = Json::object();
  live["title"] = std::move(title);
  live["status"] = std::move(status);
  live["exists"] = exists;
  return live;
}

// Each node in its answer form, reference nodes with the live state of the record they name. A task
// or mission the caller may not see (another workspace's, or one on a hidden entity) reads exactly
// like one that does not exist, so a node cannot be used to peek at records beyond the caller's reach.
Json hydrate(const ServerState& state, const std::vector<CanvasNode>& nodes, const WorkspaceCtx& ctx) {
  Json out = Json::array();
  static const std::vector<Task> kNoTasks;
  static const std::vector<Mission> kNoMissions;
  static const std::vector<Entity> kNoEntities;
  const std::optional<std::string> actor = ctx.actor;
  auto map = [&](const std::vector<Task>& tasks, const std::vector<Mission>& missions,
                 const std::vector<Entity>& entities) {
    // Computed once for the whole page, not per node; the task and mission branches both test
    // against it.
    const VisibleIds visible = entity_ids_for_workspace(entities, ctx.workspace_id, actor);
    for (const auto& node : nodes) {
      Json item = json::to_json_value(node);
      if (node.refId && is_reference_kind(node.kind)) {
        // The answer unless a visible record is found. A task node whose refId matches nothing
        // gets {"title": "", "status": "deleted", "exists": false}, and so does one whose task is
        // hidden from the caller.
        Json live = live_ref("", "deleted", false);
        const std::string& ref = *node.refId;
        if (node.kind == "task") {
          for (const auto& t : tasks) {
            if (t.id != ref) continue;
            if (task_visible_in_workspace(t, visible, ctx.workspace_id)) {
              live = live_ref(t.title, std::string(json::to_wire(t.status)), true);
            }
            // Ids are taken as unique: the search ends at the first match, and a hidden match
            // leaves the deleted form in place.
            break;
          }
        } else if (node.kind == "mission") {
          for (const auto& m : missions) {
            if (m.id != ref) continue;
            if (visible.contains(m.entity_id))
              live = live_ref(m.title, std::string(json::to_wire(m.status)), true);
            break;
          }
        } else {
          for (const auto& e : entities) {
            if (e.id == ref && is_entity_visible(e, ctx.workspace_id, actor)) {
              live = live_ref(e.name, e.status, true);
              break;
            }
          }
        }
        // Set for reference nodes that carry a refId. A note has no "live" key at all, even when a
        // refId was stored with it.
        item["live"] = std::move(live);
      }
      out.push_back(std::move(item));
    }
  };
  if (!state.control_state) {
    map(kNoTasks, kNoMissions, kNoEntities);
    return out;
  }
  const ControlState& world = *state.control_state;
  // The reads are nested because the mapping needs all three lists at once and uses them by
  // reference, which is valid only inside the callbacks. Nothing in there may suspend, so the
  // store has to be asked before hydrate is called.
  world.tasks.read([&](const std::vector<Task>& tasks) {
    world.missions.read([&](const std::vector<Mission>& missions) {
      world.entities.read([&](const std::vector<Entity>& entities) { map(tasks, missions, entities); });
    });
  });
  return out;
}

awaitable<Response> get_canvas(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<CanvasQuery>(req);
  if (!query) co_return std::move(query.error());
  std::optional<std::string> requested = std::move(query->entity_id);
  auto space = co_await resolve_space(state, ctx, std::move(requested));
  if (!space) co_return std::move(space.error());
  if (!state.canvas_store) co_return error_response(503, kCanvasNoStore);
  const PageQuery paging{query->limit, query->offset};
  // The limit is capped before it reaches the store, so no query can pull more than kMaxPageLimit
  // nodes at once; page_window gets the query as sent and supplies the limit, offset and hasMore
  // that are reported.
  const uint64_t limit = std::min(paging.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
  std::string workspace = ctx.workspace_id;
  auto canvas = co_await state.canvas_store->page_for_entity(std::move(workspace), *space, limit,
                                                             paging.offset.value_or(0));
  if (!canvas) co_return store_unreadable("canvas", canvas.error().joined());
  // The paging object of every list, its items the page's nodes; the edges are those touching them,
  // so a page shows every link of its nodes and the pages together hold every edge.
  const PageWindow window = page_window(canvas->total, paging);
  Json out = Json::object();
  out["items"] = hydrate(state, canvas->nodes, ctx);
  out["total"] = canvas->total;
  out["limit"] = window.limit;
  out["offset"] = window.offset;
  out["hasMore"] = window.has_more;
  out["entityId"] = *space;
  Json edges = Json::array();
  for (const auto& e : canvas->edges) edges.push_back(json::to_json_value(e));
  out["edges"] = std::move(edges);
  // The replace handler puts a substitution character where stored text is not valid UTF-8; with
  // the default one dump would throw and one bad label would cost the whole canvas.
  co_return json_response(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Runs a single node through hydrate so that create and update answer in the same form as an item
// of the list. hydrate gives exactly one item per node, which is why out[0] exists.
Response node_answer(const ServerState& state, const CanvasNode& node, const WorkspaceCtx& ctx, int status) {
  const std::vector<CanvasNode> one{node};
  Json out = hydrate(state, one, ctx);
  return json_response(status, out[0].dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> create_node(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateNodeRequest>(req);
  if (!body) co_return std::move(body.error());
  // Case and outer spaces are forgiven, and the cleaned form is what gets stored: " Task " becomes
  // "task". hydrate compares kinds exactly, so storing the text as sent would lose the live state.
  const std::string kind = unicode_lower(trim_unicode(body->kind));
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    co_return error_response(400, "kind must be one of note, text, link, shape, task, mission or entity");
  }
  // Only the presence of a refId is checked. Whether it names a record the caller can see shows in
  // the answer, where "live" has exists true or false.
  if (is_reference_kind(kind) && (!body->refId || trim_unicode(*body->refId).empty())) {
    co_return error_response(400, "refId is required for a task, mission or entity node");
  }
  std::optional<std::string> requested = body->entityId;
  auto space = co_await resolve_space(state, ctx, std::move(requested));
  if (!space) co_return std::move(space.error());
  const std::string now = now_rfc3339(*system_clock());
  CanvasNode node;
  // The id is new, so there is no earlier row to read and no other change to lose; that is why
  // this handler takes no record lock.
  node.id = "cnode_" + new_uuid_simple();
  node.workspaceId = ctx.workspace_id;
  node.entityId = *space;
  node.kind = kind;
  node.refId = body->refId;
  node.label = body->label;
  node.content = body->content;
  node.x = body->x;
  node.y = body->y;
  node.w = body->w;
  node.h = body->h;
  node.color = body->color;
  node.createdBy = ctx.actor;
  node.createdAt = now;
  node.updatedAt = now;
  if (!state.canvas_store) co_return error_response(503, kCanvasNoStore);
  auto written = co_await state.canvas_store->upsert_node(node);
  if (!written) co_return store_refused("canvas node", written.error().joined());
  co_return node_answer(state, node, ctx, 201);
}

awaitable<Response> update_node(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateNodeRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string node_id = *id;
  // Taken after the body is parsed, so a malformed request never waits for it, and before the node
  // is read, so the values changed below are the latest ones. The variable must stay in scope
  // until the write is done, as its end releases the lock.
  auto held = co_await lock_collection(state.record_locks, kCanvasRecords);
  auto loaded = co_await load_visible_node(state, ctx, std::move(node_id));
  if (!loaded) co_return std::move(loaded.error());
  CanvasNode node = std::move(*loaded);
  // A field that is absent keeps its stored value, while an empty string counts as a value. {"x":
  // 120} moves the node sideways and leaves y and the texts alone; {"label": ""} blanks the label.
  if (body->label) node.label = body->label;
  if (body->content) node.content = body->content;
  if (body->color) node.color = body->color;
  if (body->x) node.x = *body->x;
  if (body->y) node.y = *body->y;
  if (body->w) node.w = body->w;
  if (body->h) node.h = body->h;
  node.updatedAt = now_rfc3339(*system_clock());
  if (!state.canvas_store) co_return error_response(503, kCanvasNoStore);
  auto written = co_await state.canvas_store->upsert_node(node);
  if (!written) co_return store_refused("canvas node", written.error().joined());
  co_return node_answer(state, node, ctx, 200);
}

awaitable<Response> delete_node(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  std::string node_id = *id;
  auto held = co_await lock_collection(state.record_locks, kCanvasRecords);
  // The loaded node is not needed for the removal itself; loading it is what proves that the
  // caller may reach its canvas.
  auto loaded = co_await load_visible_node(state, ctx, std::move(node_id));
  if (!loaded) co_return std::move(loaded.error());
  if (!state.canvas_store) co_return error_response(503, kCanvasNoStore);
  // The node and every edge touching it go in one transaction: no edge is ever left pointing at a
  // node that is gone.
  auto removed = co_await state.canvas_store->delete_node(*id);
  if (!removed) co_return store_refused("canvas node's removal", removed.error().joined());
  co_return status_response(204);
}

awaitable<Response> create_edge(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateEdgeRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string from_id = body->fromNode;
  std::string to_id = body->toNode;
  // One lock spans both lookups and the write. Without it a node could be removed after its check,
  // and the new edge would point at nothing.
  auto held = co_await lock_collection(state.record_locks, kCanvasRecords);
  // Each end has its own 404 text, so the client learns which one failed. fromNode is checked
  // first and is the one named when both are unknown.
  auto from = co_await load_visible_node(state, ctx, std::move(from_id),
                                         "fromNode names no canvas node in your workspace");
  if (!from) co_return std::move(from.error());
  auto to = co_await load_visible_node(state, ctx, std::move(to_id),
                                       "toNode names no canvas node in your workspace");
  if (!to) co_return std::move(to.error());
  // An edge never joins two canvases.
  if (from->entityId != to->entityId)
    co_return error_response(400, "fromNode and toNode must lie on the same canvas");
  CanvasEdge edge;
  edge.id = "cedge_" + new_uuid_simple();
  edge.workspaceId = ctx.workspace_id;
  // Both ends are on the same canvas by now, so either node's entity id would do. It is stored on
  // the edge so that delete_edge can judge access without loading a node.
  edge.entityId = from->entityId;
  edge.fromNode = from->id;
  edge.toNode = to->id;
  edge.label = body->label;
  edge.createdBy = ctx.actor;
  edge.createdAt = now_rfc3339(*system_clock());
  auto written = co_await state.canvas_store->upsert_edge(edge);
  if (!written) co_return store_refused("canvas edge", written.error().joined());
  co_return json_ok(edge, 201);
}

awaitable<Response> delete_edge(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  // Checked up front because this handler calls the store directly; the node handlers get the same
  // 503 from load_visible_node.
  if (!state.canvas_store) co_return error_response(503, kCanvasNoStore);
  auto held = co_await lock_collection(state.record_locks, kCanvasRecords);
  auto found = co_await state.canvas_store->get_edge(*id);
  if (!found) co_return store_unreadable("canvas edge", found.error().joined());
  if (!*found) co_return error_response(404, kCanvasNoEdge);
  const CanvasEdge edge = std::move(**found);
  // The same three steps as load_visible_node, done here for an edge: unknown id, foreign
  // workspace and hidden canvas all end in one 404 text.
  if (edge.workspaceId != ctx.workspace_id) co_return error_response(404, kCanvasNoEdge);
  std::optional<std::string> entity = edge.entityId;
  auto space = co_await resolve_space(state, ctx, std::move(entity));
  // An edge on a canvas the caller may not see reads like one that does not exist.
  if (!space)
    co_return space.error().status == 404 ? error_response(404, kCanvasNoEdge) : std::move(space.error());
  auto removed = co_await state.canvas_store->delete_edge(*id);
  if (!removed) co_return store_refused("canvas edge's removal", removed.error().joined());
  co_return status_response(204);
}

}  // namespace

// Each lambda keeps its own copy of the state, so the argument need not outlive this call. The
// lambdas are not coroutines themselves: they return one that refers to that captured copy, so the
// registered handler has to stay alive until the request it started has finished.
void register_canvas_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler view = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_canvas(state, req, ctx);
  };
  WorkspaceHandler add_node = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_node(state, req, ctx);
  };
  WorkspaceHandler change_node = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_node(state, req, ctx);
  };
  WorkspaceHandler remove_node = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_node(state, req, ctx);
  };
  WorkspaceHandler add_edge = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_edge(state, req, ctx);
  };
  WorkspaceHandler remove_edge = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_edge(state, req, ctx);
  };
  api.get("/api/canvas", Access::SignedIn, std::move(view));
  api.post("/api/canvas/nodes", Access::SignedIn, std::move(add_node));
  api.patch("/api/canvas/nodes/{id}", Access::SignedIn, std::move(change_node));
  api.del("/api/canvas/nodes/{id}", Access::SignedIn, std::move(remove_node));
  api.post("/api/canvas/edges", Access::SignedIn, std::move(add_edge));
  api.del("/api/canvas/edges/{id}", Access::SignedIn, std::move(remove_edge));
}

}  // namespace qv::gateway::api
