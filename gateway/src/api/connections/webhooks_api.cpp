#include "gateway/src/api/connections/webhooks_api.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/store/webhook_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

struct CreateWebhookRequest {
  std::string url;
  std::vector<std::string> kinds;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateWebhookRequest> {
  using T = qv::gateway::api::CreateWebhookRequest;
  static constexpr std::string_view name = "CreateWebhookRequest";
  static constexpr auto fields = std::make_tuple(required("url", &T::url), defaulted("kinds", &T::kinds));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr size_t kSecretBytes = 32;

std::shared_ptr<WebhookStore> store_of(const ServerState& state) {
  return state.world_services ? state.world_services->webhooks : nullptr;
}

// Whether the trimmed URL is one the dispatcher can post to: an absolute http(s) URL (scheme in
// lower case, as written) with a host, no credentials and no fragment.
bool usable_url(std::string_view url) {
  if (url.size() < 12 || !(url.starts_with("http://") || url.starts_with("https://"))) return false;
  // The dispatcher posts only to absolute URLs, so a fragment is refused here already.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  return !parsed->host().empty() && !parsed->has_userinfo();
}

Response no_webhook_store() {
  return error_response(503, "The webhook store is not set up on this gateway");
}

Json answer_of(const WebhookRecord& record, bool redact) {
  Json out = json::to_json_value(record);
  if (redact) out["url"] = redact_webhook_url(record.url);
  return out;
}

awaitable<Response> list_webhooks(const ServerState& state, const WorkspaceCtx& ctx) {
  auto store = store_of(state);
  if (!store) co_return no_webhook_store();
  std::string workspace = ctx.workspace_id;
  auto listed = co_await store->list_by_workspace(std::move(workspace));
  if (!listed) co_return store_unreadable("webhooks", listed.error().joined());
  Json out = Json::array();
  for (const auto& record : *listed) out.push_back(answer_of(record, true));
  co_return json_response(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> create_webhook(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateWebhookRequest>(req);
  if (!body) co_return std::move(body.error());
  auto store = store_of(state);
  if (!store) co_return no_webhook_store();
  const std::string url(trim_unicode(body->url));
  if (!usable_url(url)) {
    co_return error_response(
        400, "url must be an absolute http or https URL with a host, no user info and no fragment");
  }
  // A receiver the delivery rules refuse would get nothing, with only a line in the log to say so.
  if (auto refusal = notify::webhook_creation_refusal(url, notify::webhook_rules_from_environment())) {
    co_return error_response(400, fmt::format("This webhook would never be delivered: {}.", *refusal));
  }
  WebhookRecord record;
  record.id = new_uuid_simple();
  record.workspaceId = ctx.workspace_id;
  record.url = url;
  for (const auto& k : body->kinds) {
    if (auto kind = trim_unicode(k); !kind.empty()) record.kinds.emplace_back(kind);
  }
  record.createdAt = now_rfc3339(*system_clock());
  // The secret is stored before the row: a subscription is never listed without a way to sign it.
  const std::string secret = random_hex(kSecretBytes);
  if (auto kept = store->store_secret(record.id, secret); !kept) {
    co_return secret_store_refusal("webhook's signing secret", kept.error());
  }
  auto written = co_await store->insert(record);
  if (!written) {
    // The secret goes with the row: nothing of a refused webhook is kept.
    if (auto forgotten = store->forget_secret(record.id); !forgotten) {
      control_api_log()->warn("webhook secret not removed webhook={} error={}", record.id,
                              forgotten.error().joined());
    }
    co_return store_refused("webhook", written.error().joined());
  }
  Json out = answer_of(record, false);
  out["secret"] = secret;
  co_return json_response(201, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> delete_webhook(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto store = store_of(state);
  if (!store) co_return no_webhook_store();
  std::string key = *id;
  auto found = co_await store->get(std::move(key));
  if (!found) co_return store_unreadable("webhook", found.error().joined());
  if (!*found || (*found)->workspaceId != ctx.workspace_id)
    co_return error_response(404, "No webhook with this id in your workspace");
  key = *id;
  auto removed = co_await store->remove(std::move(key));
  if (!removed) co_return store_refused("webhook's removal", removed.error().joined());
  // The row is gone, so nothing posts with the secret any more; a store that cannot forget it now
  // leaves an entry no webhook reads.
  if (auto forgotten = store->forget_secret(*id); !forgotten) {
    control_api_log()->warn("webhook secret not removed webhook={} error={}", *id,
                            forgotten.error().joined());
  }
  co_return status_response(204);
}

}  // namespace

std::string redact_webhook_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "redacted";
  boost::urls::url url(*parsed);
  if (url.has_userinfo()) url.set_userinfo("redacted");
  if (url.has_query()) url.set_query("redacted");
  if (url.has_fragment()) url.set_fragment("redacted");
  return std::string(url.buffer());
}

void register_webhooks_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) { return list_webhooks(state, ctx); };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_webhook(state, req, ctx);
  };
  WorkspaceHandler remove = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_webhook(state, req, ctx);
  };
  api.get("/api/webhooks", Access::SignedIn, std::move(list));
  api.post("/api/webhooks", Access::SignedIn, std::move(create));
  api.del("/api/webhooks/{id}", Access::SignedIn, std::move(remove));
}

}  // namespace qv::gateway::api
