#include "gateway/src/api/captures/external_captures_api.hpp"

#include "gateway/src/api/extract.hpp"
#include "gateway/src/capture/capture_review.hpp"
#include "gateway/src/capture/external_captures.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

Response external_answer(const Json& body) {
  return json_response(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> create_external_capture(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<capture::ExternalCaptureRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return status_response(503);
  auto ingested = co_await capture::ingest_external_capture(
      *state.control_state, services_or_none(state.world_services), ctx.workspace_id, std::move(*body));
  if (!ingested) co_return status_response(ingested.error());
  co_return external_answer(capture::external_capture_json(*ingested));
}

awaitable<Response> create_external_captures_batch(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<capture::ExternalCaptureBatchRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return status_response(503);
  const WorldServices& services = services_or_none(state.world_services);
  Json results = Json::array();
  uint64_t created = 0, existing = 0, failed = 0;
  for (auto& item : body->items) {
    auto ingested =
        co_await capture::ingest_external_capture(*state.control_state, services, ctx.workspace_id, std::move(item));
    Json result = Json::object();
    if (ingested) {
      result["ok"] = true;
      result["capture"] = json::to_json_value(ingested->capture);
      result["suggestion"] = capture::route_suggestion_json(ingested->suggestion);
      result["applied"] = ingested->applied;
      result["existing"] = ingested->existing;
      ++(ingested->existing ? existing : created);
    } else {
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
