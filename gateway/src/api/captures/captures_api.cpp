/*
 * Serves the capture inbox: it lists captures, files new ones and changes one capture by its id. A
 * handler that changes something reads the path id and the body first, answers 503 while no world
 * state is loaded, then hands both to a single capture operation and turns its result into JSON or
 * a worded refusal. The operations take the id and body by move, so whatever a refusal needs to
 * know about them is noted beforehand. The world comes through a copy of the server state kept in
 * each route, and the list cache is shared between the list route and a background task that fills
 * it at registration.
 */
#include "gateway/src/api/captures/captures_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/unicode.hpp"
#include "gateway/src/api/captures/chat_conversations_api.hpp"
#include "gateway/src/api/captures/chat_uploads_api.hpp"
#include "gateway/src/api/captures/external_captures_api.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/capture/capture_review.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;
using capture::Caller;

// Workspace and actor both come from the request's context, so nothing in a path or body can
// choose whose captures an operation looks at.
Caller caller_of(const WorkspaceCtx& ctx) {
  return Caller{ctx.workspace_id, ctx.actor};
}

// Captured text may hold bytes that are not valid UTF-8, and a strict dump would throw on them.
// With `replace` such bytes become the replacement character and the rest of the answer still goes
// out. The indent of -1 keeps the JSON on one line.
Response answer(const Json& body) {
  return json_response(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The capture operations answer a bare status; the route knows what it asked and so what the status
// means: `bad_request` is its 400, `failed` names what its 500 (a row the store refused, taken back)
// or a file the mirror could not write did not save. A capture the caller may not see is not found, like one
// that does not exist.
Response capture_refusal(int status, std::string_view bad_request,
                         std::string_view failed = "capture's change") {
  switch (status) {
    case 400:
      return error_response(status, bad_request);
    case 403:
      return error_response(status, "The entity is not visible to your workspace");
    case 404:
      return error_response(status, "No capture with this id in your workspace");
    case capture::kCaptureNotSaved:
      return not_made_response(failed);
    // The file, not the database: the log line names what the file system said.
    case capture::kCaptureFileNotWritten:
      return file_refused(failed, "");
    // A status without a case of its own keeps its number and borrows the `bad_request` sentence,
    // so that sentence has to read sensibly for more than a 400.
    default:
      return error_response(status, bad_request);
  }
}

// An absent text and one of nothing but white space count the same: none and "  " are blank, " a "
// is not.
bool blank_text(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

// Both the memory promotion and the narrative update answer through this, so their JSON has one
// shape: the capture and the path of the note that was written.
Json review_json(const capture::CaptureReview& review) {
  Json out = Json::object();
  out["capture"] = json::to_json_value(review.capture);
  out["note_path"] = review.note_path;
  return out;
}

// Reads one page of the inbox through the shared cache and, on request, works out a route
// suggestion for each capture of that page. Nothing is stored by it: a suggestion is computed anew
// per request and only shown.
awaitable<Response> list_captures(const ServerState& state, capture::CaptureListCache& cache, Request& req,
                                  const WorkspaceCtx& ctx) {
  auto query = query_params<capture::CaptureQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const Caller caller = caller_of(ctx);
  PageWindow w;
  // The page's bounds depend on the total, which is known only once the filter has run inside
  // `listed_captures`. The callback receives that total, returns the begin and end to cut out, and
  // leaves the whole window in `w`. The answer's limit, offset and hasMore are read from `w`
  // afterwards, so they agree with the items that were cut.
  capture::CaptureSlice page = capture::listed_captures(world, caller, *query, cache, [&](uint64_t total) {
    w = page_window(total, PageQuery{query->limit, query->offset});
    return std::pair{w.begin, w.end};
  });
  std::vector<Entity> entities;
  const bool with_route = query->with_route.value_or(false);
  // The visible entities are gathered once for the page and not once per capture, and not at all
  // when no suggestions were asked for. An absent `with_route` counts as false.
  if (with_route) entities = capture::visible_entity_copies(world, caller);
  Json items = Json::array();
  for (const auto& c : page.items) {
    Json item = json::to_json_value(c);
    // Without `with_route` the item has no `route` member at all, rather than a null one.
    if (with_route) {
      item["route"] =
          capture::route_suggestion_json(capture::suggest_route(c, entities, query->selected_entity_id));
    }
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = page.total;
  out["limit"] = w.limit;
  out["offset"] = w.offset;
  out["hasMore"] = w.has_more;
  co_return answer(out);
}

// Files a new capture in the caller's workspace. The operation reports only a status, so the
// handler works out from the body which of two reasons a 400 has.
awaitable<Response> create_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<capture::CreateCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const std::optional<std::string> actor = ctx.actor;
  // Taken before the call below moves the body away; afterwards `raw_text` could no longer be
  // relied on.
  const bool text_blank = trim_unicode(body->raw_text).empty();
  auto created =
      co_await capture::internal_create_capture(*state.control_state, services_or_none(state.world_services),
                                                ctx.workspace_id, actor, std::move(*body));
  // Answered here because `capture_refusal` would by default speak of a capture's change, while in
  // this case a whole new capture was not kept.
  if (!created && created.error() == capture::kCaptureNotSaved) co_return not_made_response("capture");
  if (!created) {
    // Blank text is named first: a request with blank text and an unknown entity hears about the
    // text, and learns of the entity on its next try.
    co_return capture_refusal(created.error(), text_blank ? "raw_text is required and cannot be blank"
                                                          : "No entity with this entity_id");
  }
  co_return json_ok(*created);
}

// Changes the summary, status or metadata of one capture. The body is read twice: once into the
// typed request, which drops unknown members, and once as plain JSON to see which names the client
// really sent.
awaitable<Response> update_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::UpdateCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  {
    // Members of other names are let through by the reader; a change made only of them would answer
    // 200 having changed nothing.
    const Json parsed = Json::parse(req.body, nullptr, false);
    // The parse above does not throw; a body it cannot read is no object, which leaves both
    // variables as they are and skips the refusal.
    std::string unknown;
    bool known = false;
    if (parsed.is_object()) {
      for (const auto& [key, value] : parsed.items()) {
        if (key == "summary" || key == "status" || key == "metadata") {
          known = true;
        } else {
          unknown += (unknown.empty() ? "" : ", ") + key;
        }
      }
    }
    // Refused only when every member sent is unknown. {"note": "x", "title": "y"} gives `unknown`
    // = "note, title" and a 400 naming both. {"title": "y", "status": "z"} passes, since one known
    // name is enough, and {} passes too because there is no wrong name to report.
    if (!known && !unknown.empty()) {
      co_return error_response(
          400, "Nothing to change: a capture has no field " + unknown + "; give summary, status or metadata");
    }
  }
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto changed =
      co_await capture::update_capture(*state.control_state, services_or_none(state.world_services),
                                       caller_of(ctx), std::move(*id), std::move(*body));
  if (!changed) co_return capture_refusal(changed.error(), "The capture could not be changed");
  co_return json_ok(*changed);
}

// Needs no body: the path id says everything, and whatever the client sends along is not read.
awaitable<Response> dismiss_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto changed = co_await capture::dismiss_capture(
      *state.control_state, services_or_none(state.world_services), caller_of(ctx), std::move(*id));
  if (!changed) co_return capture_refusal(changed.error(), "The capture could not be dismissed");
  co_return json_ok(*changed);
}

// Asks for a route for one capture. The answer carries the suggestion next to `applied`, so a
// client can tell a route that was only proposed from one that was carried out.
awaitable<Response> route_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::RouteCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto routed = co_await capture::route_capture(*state.control_state, services_or_none(state.world_services),
                                                caller_of(ctx), std::move(*id), std::move(*body));
  if (!routed) co_return capture_refusal(routed.error(), "The capture could not be routed");
  Json out = Json::object();
  out["capture"] = json::to_json_value(routed->capture);
  out["suggestion"] = capture::route_suggestion_json(routed->suggestion);
  out["applied"] = routed->applied;
  co_return answer(out);
}

// Files a capture under the entity named in the body.
awaitable<Response> attach_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::AttachCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Noted before the body is moved into the operation, which answers 400 for a blank id as well as
  // for an unknown one. This flag picks the sentence.
  const bool entity_blank = trim_unicode(body->entity_id).empty();
  auto changed =
      co_await capture::attach_capture(*state.control_state, services_or_none(state.world_services),
                                       caller_of(ctx), std::move(*id), std::move(*body));
  if (!changed) {
    co_return capture_refusal(changed.error(), entity_blank ? "entity_id is required and cannot be blank"
                                                            : "No entity with this entity_id");
  }
  co_return json_ok(*changed);
}

// Makes a task out of a capture and answers with both, so the client can update its inbox and its
// task list from one reply.
awaitable<Response> promote_task(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::PromoteCaptureTaskRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // A priority left out is not invalid; only one that was given and fails `is_valid_priority` gets
  // the blame for a 400. As elsewhere, the check has to precede the move of the body.
  const bool priority_invalid = body->priority && !is_valid_priority(*body->priority);
  auto promoted =
      co_await capture::promote_capture_task(*state.control_state, services_or_none(state.world_services),
                                             caller_of(ctx), std::move(*id), std::move(*body));
  if (!promoted) {
    // Past the priority, a 400 is the task creator's: the capture's entity is gone, or it has none
    // outside the default workspace.
    co_return capture_refusal(promoted.error(),
                              priority_invalid
                                  ? "priority is one of low, medium, high or critical"
                                  : "The capture must be filed under an existing entity of your workspace "
                                    "first",
                              "capture's promotion to a task");
  }
  Json out = Json::object();
  out["capture"] = json::to_json_value(promoted->capture);
  out["task"] = json::to_json_value(promoted->task);
  co_return answer(out);
}

// Turns a capture into a memory note, which takes two writes: the note and the capture's status.
awaitable<Response> promote_memory(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::PromoteCaptureMemoryRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto review =
      co_await capture::promote_capture_memory(*state.control_state, services_or_none(state.world_services),
                                               caller_of(ctx), std::move(*id), std::move(*body));
  if (!review) {
    // The status alone does not tell which of the two writes failed, so the failure text names
    // both.
    co_return capture_refusal(review.error(), "No entity with this entity_id",
                              "memory note or the capture's new status");
  }
  co_return answer(review_json(*review));
}

// Adds a capture's text or a given note to an entity's narrative. Its 400 has three possible
// causes, which the handler separates by looking at the world again after the refusal.
awaitable<Response> update_narrative(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<capture::UpdateCaptureNarrativeRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // The id and the asked entity are copied because the call below moves the originals away, and
  // the search for the cause of a 400 needs both.
  const std::string capture_id = *id;
  const std::optional<std::string> entity_asked = body->entity_id;
  auto review =
      co_await capture::update_capture_narrative(*state.control_state, services_or_none(state.world_services),
                                                 caller_of(ctx), std::move(*id), std::move(*body));
  if (!review && review.error() == 400) {
    // The operation refuses three things with one status; the capture as it is now tells which.
    const ControlState& world = *state.control_state;
    const std::optional<RawCapture> found =
        capture::find_visible_capture(world, ctx.workspace_id, ctx.actor, capture_id);
    std::optional<std::string> wanted = found ? found->entity_id : std::nullopt;
    // An entity named in the request wins over the one the capture is filed under, unless it is
    // blank. For a capture under "e1", " e2 " gives "e2", while "  " leaves "e1".
    if (entity_asked && !blank_text(entity_asked)) wanted = std::string(trim_unicode(*entity_asked));
    if (!wanted)
      co_return error_response(400, "entity_id is required: the capture is not filed under an entity");
    // Only a bool leaves the callback, so no reference to an entity is held once the read is over.
    const bool exists = world.entities.read([&](const std::vector<Entity>& entities) {
      for (const auto& e : entities) {
        if (e.id == *wanted) return true;
      }
      return false;
    });
    if (!exists) co_return error_response(400, "No entity with this entity_id");
    // Reached by elimination: an entity is named and exists, so of the three causes only the
    // missing note is left.
    co_return error_response(400, "note is required: the capture has no text to add");
  }
  if (!review) {
    co_return capture_refusal(review.error(), "The narrative could not be updated",
                              "narrative note or the capture's new status");
  }
  co_return answer(review_json(*review));
}

}  // namespace

// Puts the inbox routes on the router, starts filling the list cache and registers the
// neighbouring capture and chat routes, so a caller needs this one call for all of them.
void register_captures_routes(ApiRouter& api, const ServerState& state) {
  // Adapts a handler taking (state, request, context) to the router's form. The state is captured
  // by value because the argument may be gone when a request arrives. The handlers are coroutines
  // that hold it by reference, so the stored route has to outlive the requests it is running.
  auto bind = [state](auto handler) {
    return WorkspaceHandler([state, handler](Request& req, const WorkspaceCtx& ctx) -> awaitable<Response> {
      return handler(state, req, ctx);
    });
  };
  // Shared ownership, since the background task and the list route both use the cache and either
  // may be the last to let go of it.
  auto cache = std::make_shared<capture::CaptureListCache>();
  // Built beside the start, while the first page is being asked for elsewhere: the dashboard opens
  // on the inbox.
  if (boost::asio::thread_pool* pool = state.bulk_pool(); pool != nullptr && state.control_state) {
    // `post` only queues the work, so registration does not wait for it. With no pool or no world
    // the cache starts out empty and the routes are registered just the same.
    boost::asio::post(*pool,
                      [world = state.control_state, cache] { capture::warm_capture_list(*world, *cache); });
  }
  // Written out instead of using `bind`, because this handler also takes the cache.
  api.get("/api/captures", Access::SignedIn,
          WorkspaceHandler([state, cache](Request& req, const WorkspaceCtx& ctx) {
            return list_captures(state, *cache, req, ctx);
          }));
  api.post("/api/captures", Access::SignedIn, bind(create_capture));
  api.patch("/api/captures/{id}", Access::SignedIn, bind(update_capture));
  api.post("/api/captures/{id}/dismiss", Access::SignedIn, bind(dismiss_capture));
  api.post("/api/captures/{id}/route", Access::SignedIn, bind(route_capture));
  api.post("/api/captures/{id}/attach", Access::SignedIn, bind(attach_capture));
  api.post("/api/captures/{id}/promote-task", Access::SignedIn, bind(promote_task));
  api.post("/api/captures/{id}/promote-memory", Access::SignedIn, bind(promote_memory));
  api.post("/api/captures/{id}/update-narrative", Access::SignedIn, bind(update_narrative));
  register_external_captures_routes(api, state);
  register_chat_uploads_routes(api, state);
  register_chat_conversations_routes(api, state);
}

}  // namespace qv::gateway::api
