#include "gateway/src/api/connections/openclaw_orders_api.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/connections/connection_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct OpenClawOrderIngestRequest {
  std::optional<std::string> order_id;
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> mission_id;
  std::optional<std::string> director_id;
  std::optional<std::string> task_kind;
  std::optional<bool> requires_human_approval;
  std::optional<Json> payload;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::OpenClawOrderIngestRequest> {
  using T = qv::gateway::api::OpenClawOrderIngestRequest;
  static constexpr std::string_view name = "OpenClawOrderIngestRequest";
  static constexpr auto fields = std::make_tuple(
      optional("orderId", &T::order_id), optional("id", &T::id), optional("title", &T::title),
      optional("summary", &T::summary), optional("description", &T::description),
      optional("missionId", &T::mission_id), optional("directorId", &T::director_id),
      optional("taskKind", &T::task_kind), optional("requiresHumanApproval", &T::requires_human_approval),
      optional("payload", &T::payload));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kExternalSource = "openclaw";
// The one kind an order's task has: the order decides what the task says, not how it is run.
constexpr std::string_view kOrderTaskKind = "openclaw-order";

bool is_openclaw_connection(const EntityConnection& c) {
  return c.kind == "api_service" && ascii_lower(c.provider) == kExternalSource;
}

constexpr std::string_view kSecretUnreadable =
    "The connection's secret cannot be read from the credential store; no order is taken until it can";

// Orders are work the entity takes on: only a link the user has left switched on may hand it over.
bool accepts_orders(const EntityConnection& c) {
  return c.status == "connected" || c.status == "limited";
}

// The order's external id: `orderId`, else `id`, trimmed; a blank `orderId` does not fall back.
std::optional<std::string> external_id_of(const OpenClawOrderIngestRequest& order) {
  const std::optional<std::string>& chosen = order.order_id ? order.order_id : order.id;
  if (!chosen) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string title_of(const OpenClawOrderIngestRequest& order, std::string_view external_id) {
  const std::optional<std::string>& chosen = order.title ? order.title : order.summary;
  if (chosen) {
    if (std::string_view trimmed = trim_unicode(*chosen); !trimmed.empty()) return std::string(trimmed);
  }
  return fmt::format("OpenClaw order {}", external_id);
}

std::optional<std::string> content_of(const OpenClawOrderIngestRequest& order) {
  if (order.description) return order.description;
  if (order.summary) return order.summary;
  if (order.payload) return order.payload->dump(2, ' ', false, Json::error_handler_t::replace);
  return std::nullopt;
}

CreateTaskRequest task_request(const OpenClawOrderIngestRequest& order, const std::string& entity_id,
                               const std::string& connection_id, const std::string& external_id) {
  CreateTaskRequest r;
  r.title = title_of(order, external_id);
  r.dept = "OpenClaw";
  r.roles = std::vector<std::string>{};
  r.entity_id = entity_id;
  r.mission_id = order.mission_id;
  // An outside agent may ask for the user's approval, never waive it: a false leaves the creator's
  // own rule in force.
  if (order.requires_human_approval == true) r.requires_human_approval = true;
  r.task_kind = std::string(kOrderTaskKind);
  r.content = content_of(order);
  r.director_id = order.director_id ? order.director_id : std::optional<std::string>("operations");
  r.connection_id = connection_id;
  r.external_source = std::string(kExternalSource);
  r.external_id = external_id;
  Json metadata = Json::object();
  metadata["source"] = kExternalSource;
  metadata["orderId"] = external_id;
  metadata["connectionId"] = connection_id;
  metadata["payload"] = order.payload ? *order.payload : Json::object();
  r.metadata = std::move(metadata);
  return r;
}

// Why the task creator refused the order's task, by its status: a mission that is not the entity's,
// or the entity gone or out of reach since it was looked up.
Response order_task_refusal(int status, const OpenClawOrderIngestRequest& order) {
  if (status == 400 && order.mission_id)
    return error_response(400, "missionId names no mission of this entity");
  if (status == 400 || status == 403)
    return error_response(status, "No entity with this id in your workspace");
  return error_response(status, "The order could not become a task");
}

awaitable<Response> ingest_openclaw_order(const ServerState& state, const ConnectionKeyring& keyring,
                                          Request& req, const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  auto order = json_body<OpenClawOrderIngestRequest>(req);
  if (!order) co_return std::move(order.error());
  if (!state.control_state) co_return connection_world_missing();
  ControlState& world = *state.control_state;

  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();
  auto connection = entity_connection_copy(world, *entity_id, *connection_id);
  if (!connection) co_return connection_missing();
  if (!is_openclaw_connection(*connection)) {
    co_return error_response(400,
                             "The connection is not an OpenClaw one: it must be an api_service to openclaw");
  }
  if (!accepts_orders(*connection)) {
    co_return error_response(409, "The connection takes orders only while it is connected or limited");
  }

  // A connection that holds a secret takes orders only from the agent that knows it. The record says
  // whether it holds one (its `secretRef`); when it does and the store cannot give the secret back,
  // no order can be checked, so none is taken.
  auto secret = co_await read_connection_secret(keyring, connection->id);
  const bool holds_secret = connection->secret_ref && !trim_unicode(*connection->secret_ref).empty();
  if (!secret && holds_secret) {
    control_api_log()->warn("openclaw order refused: the secret of connection {} cannot be read",
                            connection->id);
    co_return error_response(503, kSecretUnreadable);
  }
  if (secret) {
    const std::string_view presented = req.headers.get(kOpenClawSecretHeader);
    const bool matches = !presented.empty() && constant_time_equal(presented, secret->view());
    if (!matches) {
      co_return error_response(403, "The X-OpenClaw-Secret header does not carry the connection's secret");
    }
  }

  auto external_id = external_id_of(*order);
  if (!external_id) co_return error_response(400, "orderId or id is required and must not be blank");

  CreateTaskRequest request = task_request(*order, *entity_id, *connection_id, *external_id);
  // An order sent again is answered with the task the first one made: that task is not this
  // request's to take back.
  const bool known = world.tasks.read([&](const std::vector<Task>& tasks) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) {
      return t.external_source == kExternalSource && t.external_id == *external_id;
    });
  });
  auto task = co_await internal_create_task(world, services_or_none(state.world_services), ctx.workspace_id,
                                            ctx.actor, std::move(request));
  if (!task && task.error() == kTaskNotSaved) co_return not_made_response("task");
  if (!task) co_return order_task_refusal(task.error(), *order);

  append_entity_connection_event(
      world, make_connection_event(EntityConnectionEventKind::ActionSucceeded, *entity_id, *connection_id,
                                   detail_order_ingested(*external_id, task->id), *system_clock()));
  // The order is its task and its event: a refused event takes the task back (a retry of the order,
  // by its id, finds the task should the table keep it).
  if (Status saved = co_await commit_journal_now(world); !saved) {
    if (!known) (void)co_await withdraw_created_task(world, services_or_none(state.world_services), task->id);
    co_return not_made_response("order", saved.error().joined());
  }

  Json out = Json::object();
  out["ok"] = true;
  out["task"] = json::to_json_value(*task);
  out["externalSource"] = kExternalSource;
  out["externalId"] = *external_id;
  co_return json_response(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void register_openclaw_orders_routes(ApiRouter& api, const ServerState& state, ConnectionKeyring keyring) {
  if (!keyring.store) keyring = connection_keyring(state);
  WorkspaceHandler ingest = [state, keyring](Request& req, const WorkspaceCtx& ctx) {
    return ingest_openclaw_order(state, keyring, req, ctx);
  };
  api.post("/api/entities/{id}/connections/{connection_id}/openclaw/orders", Access::SignedIn,
           std::move(ingest));
}

}  // namespace qv::gateway::api
