#include "gateway/src/api/api_router.hpp"

#include "common/logging.hpp"

#include "gateway/src/api/auth/devices_api.hpp"
#include "gateway/src/api/captures/capture_chat_api.hpp"
#include "gateway/src/api/captures/capture_interpret_api.hpp"
#include "gateway/src/api/captures/captures_api.hpp"
#include "gateway/src/api/connections/connection_checks_api.hpp"
#include "gateway/src/api/connections/connection_sessions_api.hpp"
#include "gateway/src/api/connections/connections_api.hpp"
#include "gateway/src/api/connections/openclaw_orders_api.hpp"
#include "gateway/src/api/connections/webhooks_api.hpp"
#include "gateway/src/api/entities/canvas_api.hpp"
#include "gateway/src/api/entities/creation_interview_api.hpp"
#include "gateway/src/api/entities/enrichment_api.hpp"
#include "gateway/src/api/entities/entities_api.hpp"
#include "gateway/src/api/entities/entity_agent_runs_api.hpp"
#include "gateway/src/api/entities/entity_context_api.hpp"
#include "gateway/src/api/entities/entity_files_api.hpp"
#include "gateway/src/api/entities/entity_import_api.hpp"
#include "gateway/src/api/entities/entity_workspace_api.hpp"
#include "gateway/src/api/entities/onboarding_lane.hpp"
#include "gateway/src/api/entities/source_ingest_api.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/heartbeats/agents_api.hpp"
#include "gateway/src/api/heartbeats/directors_api.hpp"
#include "gateway/src/api/heartbeats/heartbeats_api.hpp"
#include "gateway/src/api/heartbeats/orchestration_rules_api.hpp"
#include "gateway/src/api/missions/mission_engine_api.hpp"
#include "gateway/src/api/missions/mission_reports_api.hpp"
#include "gateway/src/api/missions/missions_api.hpp"
#include "gateway/src/api/models/coding_agents_api.hpp"
#include "gateway/src/api/models/llm_settings_api.hpp"
#include "gateway/src/api/models/routing_api.hpp"
#include "gateway/src/api/preconditions.hpp"
#include "gateway/src/api/system/actions_api.hpp"
#include "gateway/src/api/system/activity_api.hpp"
#include "gateway/src/api/system/admin_backup_api.hpp"
#include "gateway/src/api/system/events_api.hpp"
#include "gateway/src/api/system/operator_feed_api.hpp"
#include "gateway/src/api/system/remote_api.hpp"
#include "gateway/src/api/system/settings_api.hpp"
#include "gateway/src/api/system/workspaces_api.hpp"
#include "gateway/src/api/tasks/approvals_api.hpp"
#include "gateway/src/api/tasks/commands_api.hpp"
#include "gateway/src/api/tasks/compat_tasks_api.hpp"
#include "gateway/src/api/tasks/daily_review_api.hpp"
#include "gateway/src/api/tasks/tasks_api.hpp"
#include "gateway/src/api/tasks/verifications_api.hpp"
#include "gateway/src/api/vault/local_vault_api.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/voice/voice_routes.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {

const std::shared_ptr<spdlog::logger>& control_api_log() {
  static const auto log = qv::logger("quorvessan_world::control_api");
  return log;
}

ApiRouter::ApiRouter(Router& router, std::shared_ptr<RecordLocks> locks, std::shared_ptr<ControlState> world)
    : router_(router),
      readers_(std::make_shared<RecordReaders>()),
      locks_(std::move(locks)),
      world_(std::move(world)) {}

namespace {

// A pattern that names one record: its last segment captures one value.
bool names_one_record(std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  const std::string_view last = pattern.substr(slash == std::string_view::npos ? 0 : slash + 1);
  return last.size() > 2 && last.front() == '{' && last.back() == '}' && last[1] != '*';
}

}  // namespace

ApiRouter& ApiRouter::route(std::string_view method, std::string_view pattern, Access access,
                            Handler handler) {
  if (method == "GET" && names_one_record(pattern)) {
    readers_->add(std::string(pattern), handler, EtagKind::Plain);
    handler = with_read_etag(std::move(handler), EtagKind::Plain);
  } else if (method == "PATCH" || method == "PUT" || method == "DELETE") {
    handler = with_change_preconditions(readers_, std::string(pattern), locks_, std::move(handler), world_);
  } else if (method == "POST") {
    handler = with_create_preconditions(readers_, std::string(pattern), locks_, world_, std::move(handler));
  }
  router_.route(method, pattern, access, std::move(handler));
  return *this;
}

Handler ApiRouter::bind(WorkspaceHandler handler) {
  return [handler = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
    auto ctx = workspace_ctx(req);
    if (!ctx) co_return std::move(ctx.error());
    co_return co_await handler(req, *ctx);
  };
}

Handler ApiRouter::bind(AuthHandler handler) {
  return [handler = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
    auto auth = auth_context(req);
    if (!auth) co_return std::move(auth.error());
    co_return co_await handler(req, *auth);
  };
}

ApiRouter& ApiRouter::route(std::string_view method, std::string_view pattern, Access access,
                            WorkspaceHandler handler) {
  return route(method, pattern, access, bind(std::move(handler)));
}

ApiRouter& ApiRouter::route(std::string_view method, std::string_view pattern, Access access,
                            AuthHandler handler) {
  return route(method, pattern, access, bind(std::move(handler)));
}

ApiRouter& ApiRouter::record_reader(std::string_view pattern, WorkspaceHandler reader) {
  readers_->add(std::string(pattern), bind(std::move(reader)), EtagKind::Plain);
  return *this;
}

Router control_routes(const ServerState& state) {
  Router router;
  ApiRouter api(router, state.record_locks, state.control_state);
  // One line per area, in the order of the control API's route table.
  register_workspaces_routes(api, state);
  register_tasks_routes(api, state);
  register_missions_routes(api, state);
  register_commands_routes(api, state);
  register_compat_tasks_routes(api, state);
  register_routing_routes(api, state);
  register_llm_settings_routes(api, state);
  register_mission_engine_routes(api, state);
  register_devices_routes(api, [services = state.world_services]() -> std::shared_ptr<identity::DeviceStore> {
    return services ? services->devices : nullptr;
  });
  register_local_vault_routes(api, state);
  register_entity_workspace_routes(api, state);
  register_entity_files_routes(api, state);
  register_entity_context_routes(api, state);
  register_remote_routes(api, state);
  register_activity_routes(api, state);
  register_actions_routes(api, state);
  register_operator_feed_routes(api, state);
  register_events_routes(api, state);
  register_daily_review_routes(api, state);
  register_settings_routes(api, state);
  register_admin_backup_routes(api, state);
  register_mission_reports_routes(api, state);
  register_verifications_routes(api, state);
  register_approvals_routes(api, state);
  register_captures_routes(api, state);
  register_directors_routes(api, state);
  register_agents_routes(api, state);
  register_orchestration_rules_routes(api, state);
  register_heartbeats_routes(api, state);
  register_entity_agent_runs_routes(api, state);
  register_coding_agents_routes(api, state);
  register_canvas_routes(api, state);
  register_connection_routes(api, state);
  register_webhooks_routes(api, state);
  register_entities_routes(api, state);
  register_enrichment_routes(api, state);
  // Source ingestion and remote import analyses share one fetcher, key resolver and model lane.
  const std::shared_ptr<const OnboardingLane> onboarding = onboarding_lane(state);
  register_entity_import_routes(api, state, onboarding);
  register_creation_interview_routes(api, state);
  register_source_ingest_routes(api, state, onboarding);
  register_connection_sessions_routes(api, state);
  register_connection_checks_routes(api, state);
  register_openclaw_orders_routes(api, state);
  voice::voice_ticket_routes(router, state);
  router.layer("workspace", workspace_context_layer());
  return router;
}

Router inference_routes(const ServerState& state) {
  Router router;
  ApiRouter api(router, state.record_locks, state.control_state);
  register_capture_interpret_routes(api, state);
  register_capture_chat_routes(api, state);
  router.layer("workspace", workspace_context_layer());
  return router;
}

}  // namespace qv::gateway::api
