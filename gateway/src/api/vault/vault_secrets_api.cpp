// Scoped secrets of the caller's vault (list, read with or without the global fallback, write,
// delete), a scope's resolved environment, and the scopes in use by secrets and by items.

#include "gateway/src/api/vault/vault_area_support.hpp"

namespace qv::gateway::api::vault_api {
namespace {

// An absent `scope` stays distinct from an empty one: scope_param maps the first to the global
// scope and hands the second to Scope::from_str like other text.
struct ScopeQuery {
  std::optional<std::string> scope;
};

// With `resolve` left out, get_secret looks in the named scope alone; the fallback has to be asked
// for.
struct GetSecretQuery {
  std::optional<std::string> scope;
  bool resolve = false;
};

// `value` holds plaintext, which set_secret wipes once the change has run.
struct SetSecretRequest {
  std::string key;
  std::string value;
  std::optional<std::string> scope;
};

struct SecretsResponse {
  std::string scope;
  std::vector<std::string> keys;
};

struct SecretResponse {
  std::string key;
  std::string value;
  std::string scope;
};

struct EnvResponse {
  std::string scope;
  std::map<std::string, std::string> env;
};

// `keyCount` is filled from a key listing made separately for the scope, not from the call that
// names the scopes.
struct ScopeSummary {
  std::string scope;
  std::string label;
  uint64_t keyCount = 0;
};

struct ScopeList {
  std::vector<ScopeSummary> scopes;
};

struct ItemScopeList {
  std::vector<credentials::ItemScopeEntry> scopes;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace qv::json {
using namespace qv::gateway::api::vault_api;

// The specialisations stand between the record types and the handlers because each must be
// declared before a handler's use would instantiate it. The records live in an unnamed namespace,
// so these mappings serve this translation unit only.
template <>
struct RecordFields<ScopeQuery> {
  static constexpr std::string_view name = "ScopeQuery";
  static constexpr auto fields = std::make_tuple(optional("scope", &ScopeQuery::scope));
};
template <>
struct RecordFields<GetSecretQuery> {
  static constexpr std::string_view name = "GetSecretQuery";
  static constexpr auto fields = std::make_tuple(optional("scope", &GetSecretQuery::scope),
                                                 defaulted("resolve", &GetSecretQuery::resolve));
};
template <>
struct RecordFields<SetSecretRequest> {
  using T = SetSecretRequest;
  static constexpr std::string_view name = "SetSecretRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The order here matters as well as the names: values sent in array form are matched by
  // position, so ["TOKEN", "abc"] gives key "TOKEN", value "abc" and no scope. Reordering the
  // fields would change what such a request means.
  static constexpr auto fields =
      std::make_tuple(required("key", &T::key), required("value", &T::value), optional("scope", &T::scope));
};
template <>
struct RecordFields<SecretsResponse> {
  static constexpr std::string_view name = "SecretsResponse";
  static constexpr auto fields =
      std::make_tuple(required("scope", &SecretsResponse::scope), required("keys", &SecretsResponse::keys));
};
template <>
struct RecordFields<SecretResponse> {
  using T = SecretResponse;
  static constexpr std::string_view name = "SecretResponse";
  static constexpr auto fields =
      std::make_tuple(required("key", &T::key), required("value", &T::value), required("scope", &T::scope));
};
template <>
struct RecordFields<EnvResponse> {
  static constexpr std::string_view name = "EnvResponse";
  static constexpr auto fields =
      std::make_tuple(required("scope", &EnvResponse::scope), required("env", &EnvResponse::env));
};
template <>
struct RecordFields<ScopeSummary> {
  using T = ScopeSummary;
  static constexpr std::string_view name = "ScopeSummary";
  static constexpr auto fields = std::make_tuple(required("scope", &T::scope), required("label", &T::label),
                                                 required("keyCount", &T::keyCount));
};
template <>
struct RecordFields<ScopeList> {
  static constexpr std::string_view name = "ScopeList";
  static constexpr auto fields = std::make_tuple(required("scopes", &ScopeList::scopes));
};
template <>
struct RecordFields<ItemScopeList> {
  static constexpr std::string_view name = "ItemScopeList";
  static constexpr auto fields = std::make_tuple(required("scopes", &ItemScopeList::scopes));
};

}  // namespace qv::json

namespace qv::gateway::api::vault_api {

using boost::asio::awaitable;
using credentials::Scope;
using credentials::Vault;

// Gives the handlers either a parsed scope or a finished 400 response that they return as it is.
// No text means the global scope; text that does not parse is refused with the parser's own
// message rather than falling back to global.
Extracted<Scope> scope_param(const std::optional<std::string>& text) {
  if (!text) return Scope::global();
  auto scope = Scope::from_str(*text);
  if (!scope) return tl::unexpected(err(400, scope.error().message()));
  return std::move(*scope);
}

namespace {

// The query and scope are checked before the vault is asked for, so a malformed scope is answered
// with 400 whatever state the vault is in. The other handlers that take a scope keep this order.
awaitable<Response> list_secrets(Request& req, const VaultCall& call) {
  auto query = query_params<ScopeQuery>(req);
  if (!query) co_return std::move(query.error());
  auto scope = scope_param(query->scope);
  if (!scope) co_return std::move(scope.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto keys = (*vault)->list_scoped_keys(*scope);
  if (!keys) co_return vault_err(keys.error());
  co_return json_ok(SecretsResponse{scope->to_string(), std::move(*keys)});
}

awaitable<Response> get_secret(Request& req, const VaultCall& call) {
  auto key = path_value(req, "key");
  if (!key) co_return std::move(key.error());
  auto query = query_params<GetSecretQuery>(req);
  if (!query) co_return std::move(query.error());
  auto scope = scope_param(query->scope);
  if (!scope) co_return std::move(scope.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  // Both calls take the same scope and key; `resolve` alone decides whether a key missing from the
  // scope may be answered from the global one.
  auto value = query->resolve ? (*vault)->resolve(*scope, *key) : (*vault)->get_scoped(*scope, *key);
  if (!value) co_return vault_err(value.error());
  // The scope reported is the one asked for. After a fallback it still names that scope, so a
  // client cannot tell from it where the value was found.
  SecretResponse answer{std::move(*key), std::move(*value), scope->to_string()};
  // The response has to be built before the wipe, since it is serialised from `answer`. Its body
  // still carries the secret; only the copy in `answer` is cleared.
  Response out = json_ok(answer);
  credentials::wipe_string(answer.value);
  co_return out;
}

awaitable<Response> set_secret(Request& req, const VaultCall& call) {
  auto body = vault_api::body<SetSecretRequest>(req);
  if (!body) co_return std::move(body.error());
  auto scope = scope_param(body->scope);
  if (!scope) co_return std::move(scope.error());
  // The lambda borrows `body` and `scope` from this coroutine's frame, which the co_await keeps
  // alive until the change is done.
  Response out =
      co_await saved_change(call, [&](Vault& v) { return v.set_scoped(*scope, body->key, body->value); });
  // Wiping any earlier would hand set_scoped a cleared value.
  credentials::wipe_string(body->value);
  co_return out;
}

// Deletes from exactly one scope. Without a `scope` parameter that is the global one, so entries
// of the same key in other scopes stay.
awaitable<Response> delete_secret(Request& req, const VaultCall& call) {
  auto key = path_value(req, "key");
  if (!key) co_return std::move(key.error());
  auto query = query_params<ScopeQuery>(req);
  if (!query) co_return std::move(query.error());
  auto scope = scope_param(query->scope);
  if (!scope) co_return std::move(scope.error());
  co_return co_await saved_change(call, [&](Vault& v) { return v.delete_scoped(*scope, *key); });
}

awaitable<Response> resolved_env(Request& req, const VaultCall& call) {
  auto query = query_params<ScopeQuery>(req);
  if (!query) co_return std::move(query.error());
  auto scope = scope_param(query->scope);
  if (!scope) co_return std::move(scope.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto env = (*vault)->env_for(*scope);
  if (!env) co_return vault_err(env.error());
  EnvResponse answer{scope->to_string(), std::move(*env)};
  Response out = json_ok(answer);
  // Bound by reference so that the map's own strings are wiped, not copies; the names are left as
  // they are.
  for (auto& [name, value] : answer.env) credentials::wipe_string(value);
  co_return out;
}

awaitable<Response> list_scopes(Request&, const VaultCall& call) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto scopes = (*vault)->list_scopes();
  if (!scopes) co_return vault_err(scopes.error());
  ScopeList answer;
  // One listing per scope: three scopes mean four vault calls in all.
  for (const auto& scope : *scopes) {
    // Counted under a lock of its own: a scope emptied in between is listed with 0.
    auto keys = (*vault)->list_scoped_keys(scope);
    // One failed count gives up the whole answer, so a client never gets a partial list.
    if (!keys) co_return vault_err(keys.error());
    answer.scopes.push_back(ScopeSummary{scope.to_string(), scope.label(), keys->size()});
  }
  co_return json_ok(answer);
}

// Each count arrives paired with its scope from a single vault call, so no second lookup is needed
// as in list_scopes.
awaitable<Response> item_scopes(Request&, const VaultCall& call) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto scopes = (*vault)->list_item_scopes();
  if (!scopes) co_return vault_err(scopes.error());
  ItemScopeList answer;
  for (const auto& [scope, count] : *scopes)
    answer.scopes.push_back(credentials::item_scope_entry(scope, count));
  co_return json_ok(answer);
}

}  // namespace

void register_vault_secrets_routes(VaultRoutes& routes) {
  routes.get("/api/vault/item-scopes", Access::SignedIn, item_scopes);
  routes.get("/api/vault/secrets", Access::SignedIn, list_secrets);
  routes.post("/api/vault/secrets", Access::SignedIn, set_secret);
  // The `{key}` placeholder must keep the name that get_secret and delete_secret pass to
  // path_value. Writing has no such segment: set_secret takes its key from the body.
  routes.get("/api/vault/secrets/{key}", Access::SignedIn, get_secret);
  routes.del("/api/vault/secrets/{key}", Access::SignedIn, delete_secret);
  routes.get("/api/vault/scopes", Access::SignedIn, list_scopes);
  routes.get("/api/vault/env", Access::SignedIn, resolved_env);
}

}  // namespace qv::gateway::api::vault_api
