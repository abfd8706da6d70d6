// Handing one vault item to another vault: the recipient's public key, the envelope made for it (the
// item key sealed to that key, the secret still sealed under the item key), and its acceptance into
// the recipient's vault. Nothing about envelopes is kept on the gateway.

#include "gateway/src/api/vault/vault_api.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway::api::vault_api {
namespace {

// Nothing in an envelope proves who made it: the receiving side shows the claimed sender with this mark.
constexpr std::string_view kUnverifiedMark = " (unverified)";

struct CreateShareRequest {
  std::string itemId;
  std::string recipientPublicKey;
  std::optional<std::string> scenario;
  std::optional<std::string> expiresAt;
};

struct PublicKeyAnswer {
  std::string publicKey;
};

struct AcceptedId {
  std::string id;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace qv::json {
using namespace qv::gateway::api::vault_api;

template <>
struct RecordFields<CreateShareRequest> {
  using T = CreateShareRequest;
  static constexpr std::string_view name = "CreateShareRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("itemId", &T::itemId), required("recipientPublicKey", &T::recipientPublicKey),
                      optional("scenario", &T::scenario), optional("expiresAt", &T::expiresAt));
};
template <>
struct RecordFields<PublicKeyAnswer> {
  static constexpr std::string_view name = "PublicKeyAnswer";
  static constexpr auto fields = std::make_tuple(required("publicKey", &PublicKeyAnswer::publicKey));
};
template <>
struct RecordFields<AcceptedId> {
  static constexpr std::string_view name = "AcceptedId";
  static constexpr auto fields = std::make_tuple(required("id", &AcceptedId::id));
};

}  // namespace qv::json

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;

awaitable<Response> public_key(Request&, const VaultCall& call) {
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  auto vault = (*m)->handle(call.principal);
  auto key = co_await on_blocking_pool(call, [&]() -> Result<std::optional<std::string>> {
    if (!vault || !vault->exists()) return std::optional<std::string>();
    auto stored = vault->public_key_b64();
    if (!stored) return fail(std::move(stored.error()));
    return std::optional<std::string>(std::move(*stored));
  });
  if (!key) co_return vault_err(key.error());
  if (!*key) co_return err(404, "vault has not been created yet");
  co_return json_ok(PublicKeyAnswer{std::move(**key)});
}

// The name a share gives its sender. A person signs in as themselves; the operator, who calls with
// the gateway's own token, is named by the operator's local account when it has a name of its own,
// else as the operator, never by the token's internal principal.
awaitable<std::string> sender_name(const VaultCall& call) {
  if (call.principal != "bearer" && call.principal != "anonymous") co_return call.principal;
  if (call.state.auth_store) {
    auto user = co_await call.state.auth_store->get_user_by_id(call.principal);
    if (user && *user) {
      const std::string& name = (*user)->username;
      if (!name.empty() && name != "bearer" && name != "anonymous") co_return name;
    }
  }
  co_return "the operator";
}

awaitable<Response> create_share(Request& req, const VaultCall& call) {
  auto body = vault_api::body<CreateShareRequest>(req);
  if (!body) co_return std::move(body.error());
  // Checked now, not first at acceptance: an envelope that can never be accepted, or that never
  // expires because its expiry cannot be read, is refused before it is handed out.
  if (body->expiresAt) {
    auto expiry = parse_rfc3339(*body->expiresAt);
    if (!expiry) co_return err(400, "expiresAt must be an RFC 3339 time");
    if (*expiry < system_clock()->now())
      co_return err(400, fmt::format("expiresAt lies in the past: {}", *body->expiresAt));
  }
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  // The sender is always the authenticated caller, never a name taken from the request.
  const std::string sender = co_await sender_name(call);
  auto envelope = co_await on_blocking_pool(call, [&] {
    return (*vault)->create_share(body->itemId, body->recipientPublicKey, sender, body->scenario,
                                  body->expiresAt);
  });
  if (!envelope) co_return vault_err(envelope.error());
  co_return json_ok(*envelope);
}

awaitable<Response> accept_share(Request& req, const VaultCall& call) {
  auto body = vault_api::body<credentials::ShareEnvelope>(req);
  if (!body) co_return std::move(body.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  body->fromUser += kUnverifiedMark;
  auto id = co_await on_blocking_pool(call, [&] { return (*vault)->accept_share(*body); });
  if (!id) co_return vault_err(id.error());
  co_return json_ok(AcceptedId{std::move(*id)});
}

}  // namespace

void register_vault_share_routes(VaultRoutes& routes) {
  routes.get("/api/vault/public-key", Access::SignedIn, public_key);
  routes.post("/api/vault/share", Access::SignedIn, create_share);
  routes.post("/api/vault/share/accept", Access::SignedIn, accept_share, kItemBody);
}

}  // namespace qv::gateway::api::vault_api
