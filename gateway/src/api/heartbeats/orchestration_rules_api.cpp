/*
 * Serves the reading and adding of routing rules held in the control state. A read answers a copy
 * of the list; an add turns the JSON body into a rule with a fresh id, appends it to the same list
 * and answers that rule. Both answer 503 while no control state is loaded.
 */
#include "gateway/src/api/heartbeats/orchestration_rules_api.hpp"

#include "common/ids.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

// No field is mandatory: a body that names none of the six still makes a rule, with only its id
// set.
struct CreateOrchestrationRuleRequest {
  std::optional<std::string> match_project;
  std::optional<std::string> match_department;
  std::optional<std::string> match_tag;
  std::optional<std::string> director_id;
  std::optional<std::string> model_id;
  std::optional<uint32_t> retry_count;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateOrchestrationRuleRequest> {
  using T = qv::gateway::api::CreateOrchestrationRuleRequest;
  static constexpr std::string_view name = "CreateOrchestrationRuleRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::make_tuple(
      optional("match_project", &T::match_project), optional("match_department", &T::match_department),
      optional("match_tag", &T::match_tag), optional("director_id", &T::director_id),
      optional("model_id", &T::model_id), optional("retry_count", &T::retry_count));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

awaitable<Response> list_rules(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Checked after the control state, so a caller from another workspace also gets the 503 while
  // nothing is loaded.
  if (ctx.workspace_id != "default") co_return json_response(200, "[]");
  auto rules = state.control_state->orchestration_rules.committed_copy();
  co_return json_ok(rules);
}

awaitable<Response> create_rule(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateOrchestrationRuleRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // The values are matched to the rule's members by position, and neighbours share a type: two
  // swapped here would still compile.
  OrchestrationRule rule{new_uuid(),        body->match_project, body->match_department, body->match_tag,
                         body->director_id, body->model_id,      body->retry_count};
  // The list receives a copy, which leaves `rule` intact for the answer below.
  state.control_state->orchestration_rules.write(
      [&](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule); });
  co_return json_ok(rule);
}

}  // namespace

void register_orchestration_rules_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) { return list_rules(state, ctx); };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_rule(state, req, ctx);
  };
  api.get("/api/orchestration/rules", Access::SignedIn, std::move(list));
  // create_rule ignores its caller, so this access level alone keeps other callers from adding
  // rules.
  api.post("/api/orchestration/rules", Access::Operator, std::move(create));
}

}  // namespace qv::gateway::api
