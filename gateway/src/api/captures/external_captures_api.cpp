/*
 * Takes in captures sent by outside programs, one at a time or as a batch. Both handlers pass each
 * item to the same ingestion, which files the capture and may apply a route to it. They differ in
 * how a refusal is told: the single route turns it into an error response with a sentence, while
 * the batch answers 200 and reports each item's status in its result.
 */
#include "gateway/src/api/captures/external_captures_api.hpp"

#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/capture/capture_review.hpp"
#include "gateway/src/capture/external_captures.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The ingestion answers a bare status; what the item lacked tells its 400s apart.
Response external_refusal(int status, bool source_blank, bool text_blank) {
  // The order of the tests decides what a client hears: with source and text both blank it is told
  // of the source. When neither is blank, a 400 is put down to the entity.
  switch (status) {
    case 400:
      if (source_blank) return error_response(status, "source is required and cannot be blank");
      if (text_blank) return error_response(status, "raw_text is required and cannot be blank");
      return error_response(status, "No entity with this entity_id");
    case 403:
      return error_response(status, "The entity is not visible to your workspace");
    // The request carries no capture id, so a 404 is worded for the capture that was just being
    // filed.
    case 404:
      return error_response(status, "The new capture was removed before its route could be applied");
    case capture::kCaptureNotSaved:
      return not_made_response("capture");
    default:
      return error_response(status, "The capture could not be filed");
  }
}

// Text from outside may contain invalid UTF-8; replacing those bytes keeps the dump from throwing
// after the capture has already been filed.
Response external_answer(const Json& body) {
  return json_response(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> create_external_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<capture::ExternalCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Both flags are read before the body is moved into the ingestion, since the refusal depends on
  // them.
  const bool source_blank = trim_unicode(body->source).empty();
  const bool text_blank = trim_unicode(body->raw_text).empty();
  auto ingested = co_await capture::ingest_external_capture(
      *state.control_state, services_or_none(state.world_services), ctx.workspace_id, std::move(*body));
  if (!ingested) co_return external_refusal(ingested.error(), source_blank, text_blank);
  co_return external_answer(capture::external_capture_json(*ingested));
}

// Files the items one after another, each finished before the next starts, so results stand in the
// order of the request. A refused item neither stops the ones after it nor takes back the ones
// before it. An empty list gives empty results and three zeros.
awaitable<Response> create_external_captures_batch(const ServerState& state, Request& req,
                                                   const WorkspaceCtx& ctx) {
  auto body = json_body<capture::ExternalCaptureBatchRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const WorldServices& services = services_or_none(state.world_services);
  Json results = Json::array();
  uint64_t created = 0, existing = 0, failed = 0;
  for (auto& item : body->items) {
    // The item is moved out of the body, so its fields are not available when the result is built.
    auto ingested = co_await capture::ingest_external_capture(*state.control_state, services,
                                                              ctx.workspace_id, std::move(item));
    Json result = Json::object();
    if (ingested) {
      result["ok"] = true;
      result["capture"] = json::to_json_value(ingested->capture);
      result["suggestion"] = capture::route_suggestion_json(ingested->suggestion);
      result["applied"] = ingested->applied;
      result["existing"] = ingested->existing;
      // Each item raises exactly one of the three counters, so they add up to the number of items.
      // Five items of which three are new, one is already known and one is refused give created 3,
      // existing 1 and failed 1.
      ++(ingested->existing ? existing : created);
    } else {
      // A refused item still gets `applied` and `existing`, so a client can read these on every
      // result; `capture` and `suggestion` appear only when `ok` is true.
      result["ok"] = false;
      result["applied"] = false;
      result["existing"] = false;
      result["error_status"] = ingested.error();
      ++failed;
    }
    results.push_back(std::move(result));
  }
  Json out = Json::object();
  out["results"] = std::move(results);
  out["created"] = created;
  out["existing"] = existing;
  out["failed"] = failed;
  co_return external_answer(out);
}

}  // namespace

// Both handlers capture the state by value and so do not depend on the argument once registration
// is over.
void register_external_captures_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler one = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_external_capture(state, req, ctx);
  };
  WorkspaceHandler batch = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_external_captures_batch(state, req, ctx);
  };
  api.post("/api/external-captures", Access::SignedIn, std::move(one));
  api.post("/api/external-captures/batch", Access::SignedIn, std::move(batch));
}

}  // namespace qv::gateway::api
