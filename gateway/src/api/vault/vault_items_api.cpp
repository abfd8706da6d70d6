// Items of the caller's vault: list (all or one scope), create, read and replace the secret, change
// the name, folder, links and favourite flag, move to another scope, delete, and the item's current
// one-time code.

#include "gateway/src/api/vault/vault_api.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "credentials/totp.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/api/vault/vault_area_support.hpp"

namespace qv::gateway::api::vault_api {
namespace {

using credentials::ItemSecret;

constexpr std::string_view kNoSecretField =
    "The body names no field of the item's secret (username, password, totpSecret, notes, customFields, "
    "passwordHistory), so the secret was kept: nothing was changed. The item's name, folder, links and "
    "favourite flag change through PUT /api/vault/items/{id}/metadata";

// Whether a secret body that already read as an ItemSecret may replace the secret: it names at
// least one of the secret's fields, or it is the empty secret itself ({} or [], what a form whose
// every field was cleared sends). Only an object that names other keys alone is refused.
bool names_a_secret_field(std::string_view body) {
  static constexpr std::array<std::string_view, 6> kFields{"username",   "notes",        "password",
                                                           "totpSecret", "customFields", "passwordHistory"};
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object() || parsed.empty()) return true;
  for (const auto& [key, value] : parsed.items()) {
    if (std::find(kFields.begin(), kFields.end(), key) != kFields.end()) return true;
  }
  return false;
}

struct ItemScopeQuery {
  std::optional<std::string> scope;
};

struct CreateItemRequest {
  credentials::ItemKind kind = credentials::ItemKind::Login;
  std::string name;
  std::optional<std::string> scope;
  std::optional<std::string> folder;
  std::vector<std::string> uris;
  bool favorite = false;
  ItemSecret secret;
};

// A member with three cases: absent (leave), null (clear), a value (set).
struct FolderChange {
  bool given = false;
  std::optional<std::string> value;
};

struct UpdateMetadataRequest {
  std::optional<std::string> name;
  FolderChange folder;
  std::optional<std::vector<std::string>> uris;
  std::optional<bool> favorite;
};

struct MoveItemRequest {
  std::string scope;
};

struct ItemList {
  std::vector<credentials::ItemSummary> items;
};

struct CreatedId {
  std::string id;
};

struct TotpAnswer {
  std::string code;
  uint64_t secondsRemaining = 0;
  uint64_t period = 0;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace qv::json {
using namespace qv::gateway::api::vault_api;

template <>
struct Codec<FolderChange> {
  static void write(JsonWriter& w, const FolderChange& v) {
    if (v.value) {
      w.string(*v.value);
    } else {
      w.null();
    }
  }
  static bool read(JsonReader& r, FolderChange& out) {
    out.given = true;
    return Codec<std::optional<std::string>>::read(r, out.value);
  }
};

template <>
struct RecordFields<ItemScopeQuery> {
  static constexpr std::string_view name = "ItemScopeQuery";
  static constexpr auto fields = std::make_tuple(optional("scope", &ItemScopeQuery::scope));
};
template <>
struct RecordFields<CreateItemRequest> {
  using T = CreateItemRequest;
  static constexpr std::string_view name = "CreateItemRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), required("name", &T::name), optional("scope", &T::scope),
                      optional("folder", &T::folder), defaulted("uris", &T::uris),
                      defaulted("favorite", &T::favorite), defaulted("secret", &T::secret));
};
template <>
struct RecordFields<UpdateMetadataRequest> {
  using T = UpdateMetadataRequest;
  static constexpr std::string_view name = "UpdateMetadataRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("name", &T::name), defaulted("folder", &T::folder), optional("uris", &T::uris),
                      optional("favorite", &T::favorite));
};
template <>
struct RecordFields<MoveItemRequest> {
  static constexpr std::string_view name = "MoveItemRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("scope", &MoveItemRequest::scope));
};
template <>
struct RecordFields<ItemList> {
  static constexpr std::string_view name = "ItemList";
  static constexpr auto fields = std::make_tuple(required("items", &ItemList::items));
};
template <>
struct RecordFields<CreatedId> {
  static constexpr std::string_view name = "CreatedId";
  static constexpr auto fields = std::make_tuple(required("id", &CreatedId::id));
};
template <>
struct RecordFields<TotpAnswer> {
  using T = TotpAnswer;
  static constexpr std::string_view name = "TotpAnswer";
  static constexpr auto fields = std::make_tuple(
      required("code", &T::code), required("secondsRemaining", &T::secondsRemaining),
      required("period", &T::period), nullable("issuer", &T::issuer), nullable("account", &T::account));
};

}  // namespace qv::json

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;
using credentials::Scope;
using credentials::Vault;

awaitable<Response> list_items(Request& req, const VaultCall& call) {
  auto query = query_params<ItemScopeQuery>(req);
  if (!query) co_return std::move(query.error());
  std::optional<Scope> filter;
  // Only the exact text "all" means every item; "ALL" is a scope text like any other (and refused).
  if (query->scope && !query->scope->empty() && *query->scope != "all") {
    auto scope = Scope::from_str(*query->scope);
    if (!scope) co_return err(400, scope.error().message());
    filter = std::move(*scope);
  }
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto items = (*vault)->list_items(filter);
  if (!items) co_return vault_err(items.error());
  co_return json_ok(ItemList{std::move(*items)});
}

awaitable<Response> create_item(Request& req, const VaultCall& call) {
  auto body = vault_api::body<CreateItemRequest>(req);
  if (!body) co_return std::move(body.error());
  if (trim_ascii(body->name).empty()) co_return err(400, "name is required");
  auto scope = scope_param(body->scope);
  if (!scope) co_return std::move(scope.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  credentials::NewItem item{body->kind,
                            std::move(body->name),
                            std::move(*scope),
                            std::move(body->folder),
                            std::move(body->uris),
                            body->favorite,
                            std::move(body->secret)};
  auto id = co_await on_blocking_pool(call, [&] { return (*vault)->add_item(item); });
  if (!id) co_return vault_err(id.error());
  co_return json_ok(CreatedId{std::move(*id)}, 201);
}

awaitable<Response> get_item_secret(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto secret = (*vault)->item_secret(*id);
  if (!secret) co_return vault_err(secret.error());
  co_return json_ok(*secret);
}

awaitable<Response> update_item(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = vault_api::body<ItemSecret>(req);
  if (!body) co_return std::move(body.error());
  // A body that names none of the secret's fields ({"name": "x"} meant for the item) would replace the
  // secret with an empty one: the user name and password would be gone for a change that never
  // spoke of them.
  if (!names_a_secret_field(req.body)) co_return err(422, kNoSecretField);
  co_return co_await saved_change(call,
                                  [&](Vault& v) { return v.update_item_secret(*id, std::move(*body)); });
}

awaitable<Response> update_item_metadata(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = vault_api::body<UpdateMetadataRequest>(req);
  if (!body) co_return std::move(body.error());
  credentials::ItemMetadataChange change;
  change.name = std::move(body->name);
  if (body->folder.given) change.folder = std::move(body->folder.value);
  change.uris = std::move(body->uris);
  change.favorite = body->favorite;
  co_return co_await saved_change(call, [&](Vault& v) { return v.update_item_metadata(*id, change); });
}

awaitable<Response> move_item(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = vault_api::body<MoveItemRequest>(req);
  if (!body) co_return std::move(body.error());
  auto scope = Scope::from_str(body->scope);
  if (!scope) co_return err(400, scope.error().message());
  co_return co_await saved_change(call, [&](Vault& v) { return v.set_item_scope(*id, *scope); });
}

awaitable<Response> delete_item(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  co_return co_await saved_change(call, [&](Vault& v) { return v.delete_item(*id); });
}

awaitable<Response> item_totp(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto secret = (*vault)->item_secret(*id);
  if (!secret) co_return vault_err(secret.error());
  if (!secret->totpSecret || trim_ascii(secret->totpSecret->view()).empty()) {
    co_return err(400, "this item has no TOTP secret");
  }
  auto totp = credentials::Totp::from_stored_secret(secret->totpSecret->view());
  if (!totp) co_return err(400, totp.error().message());
  auto code = totp->now();
  // Only a clock set before 1970 fails here: the server's fault, not the item's.
  if (!code) co_return err(500, code.error().message());
  co_return json_ok(TotpAnswer{std::move(code->code), code->seconds_remaining, code->period, totp->issuer(),
                               totp->account()});
}

}  // namespace

void register_vault_items_routes(VaultRoutes& routes) {
  routes.get("/api/vault/items", Access::SignedIn, list_items);
  routes.post("/api/vault/items", Access::SignedIn, create_item, kItemBody);
  routes.get("/api/vault/items/{id}", Access::SignedIn, get_item_secret);
  routes.put("/api/vault/items/{id}", Access::SignedIn, update_item, kItemBody);
  routes.del("/api/vault/items/{id}", Access::SignedIn, delete_item);
  routes.put("/api/vault/items/{id}/metadata", Access::SignedIn, update_item_metadata);
  routes.put("/api/vault/items/{id}/scope", Access::SignedIn, move_item);
  routes.get("/api/vault/items/{id}/totp", Access::SignedIn, item_totp);
}

}  // namespace qv::gateway::api::vault_api
