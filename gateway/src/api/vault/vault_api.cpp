#include "gateway/src/api/vault/vault_api.hpp"

#include <charconv>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/vault.hpp"
#include "credentials/vault_storage.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/vault/vault_manager.hpp"
#include "memory/database.hpp"

namespace qv::gateway::api::vault_api {

namespace {

Response too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

// Refuses on the declared length alone, before the body is read from the connection.
Middleware declared_length_limit(std::size_t limit) {
  return [limit](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    std::string_view declared = req.headers.get("content-length");
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    const bool too_long = ec == std::errc::result_out_of_range ||
                          (ec == std::errc() && end == declared.data() + declared.size() && length > limit);
    if (too_long) co_return too_large();
    co_return co_await next(req);
  };
}

}  // namespace

VaultManager* VaultCall::vault_manager() const {
  return state.vault_manager.get();
}

VaultRoutes::VaultRoutes(Router& router, const ServerState& state)
    : router_(router),
      state_(std::make_shared<const ServerState>(state)),
      readers_(std::make_shared<RecordReaders>()) {}

VaultRoutes& VaultRoutes::route(std::string_view method, std::string_view pattern, Access access,
                                VaultHandler handler, std::size_t body_limit) {
  Handler bound = [state = state_, handler = std::move(handler),
                   body_limit](Request& req) -> boost::asio::awaitable<Response> {
    // A chunked body has no declared length: its size is known only now.
    if (req.body.size() > body_limit) co_return too_large();
    auto auth = auth_context(req);
    if (!auth) co_return std::move(auth.error());
    if (auth->principal.empty()) co_return err(400, "the vault needs a signed-in principal");
    const VaultCall call{*state, auth->principal};
    co_return co_await handler(req, call);
  };
  if (method == "GET" && pattern.ends_with("}") && pattern.find("{*") == std::string_view::npos) {
    readers_->add(std::string(pattern), bound, EtagKind::Keyed);
    bound = with_read_etag(std::move(bound), EtagKind::Keyed);
  } else if (method == "PUT" || method == "DELETE" || method == "PATCH") {
    bound = with_change_preconditions(readers_, std::string(pattern), state_->record_locks, std::move(bound));
  }
  // A router of its own per route, so that its limit wraps this route alone.
  Router one;
  one.route(method, pattern, access, std::move(bound));
  one.layer("vault_body_limit", declared_length_limit(body_limit));
  router_.merge(std::move(one));
  return *this;
}

void vault_routes(Router& router, const ServerState& state) {
  VaultRoutes routes(router, state);
  register_vault_session_routes(routes);
  register_vault_audit_routes(routes);
  register_vault_items_routes(routes);
  register_vault_secrets_routes(routes);
  register_vault_tools_routes(routes);
  register_vault_backup_routes(routes);
  register_vault_share_routes(routes);
}

Response err(int status, std::string_view message) {
  return error_response(status, message);
}

Response vault_err(const Error& failure) {
  const std::string& message = failure.message();
  // The vault's file could not be written (a full or read-only disk): the server's trouble, not a
  // mistake of the caller's.
  const std::string joined = failure.joined();
  if (joined.find("(os error ") != std::string::npos &&
      (message.starts_with("write temporary vault") || message.starts_with("replace vault file") ||
       message.starts_with("sync vault directory") || message.starts_with("create vault directory"))) {
    // The file's path and the system's error number are the operator's, in the log; the caller is told
    // the cause in words.
    control_api_log()->warn("vault file not written error={}", joined);
    return err(503, fmt::format("The vault could not be saved: {}; nothing was changed. Try again.",
                                memory::failure_cause(joined, "the disk refused the write")));
  }
  // A damaged file is no mistake of the caller's either, and no password or retry opens it: the
  // answer says what the operator can do.
  if (credentials::is_damaged_vault(failure)) return err(503, message);
  // Nor is a file a newer build wrote: no password opens it here, and the operator is told why.
  if (credentials::is_unsupported_vault_format(failure)) {
    control_api_log()->warn("a vault file is in a format this build does not read: {}", message);
    return err(503, fmt::format(
                        "{}: a newer build of the gateway wrote this vault; run that build again, or restore "
                        "the vault file from a copy made by this one",
                        message));
  }
  if (message.find("not found") != std::string::npos) return err(404, message);
  if (message.find("locked") != std::string::npos) return err(423, message);
  return err(400, message);
}

Response too_many_attempts(uint64_t seconds) {
  return err(429, fmt::format("too many attempts; wait {}s before trying again", seconds));
}

Extracted<VaultManager*> manager(const VaultCall& call) {
  VaultManager* m = call.vault_manager();
  if (!m) return tl::unexpected(err(503, "vault is not configured"));
  return m;
}

Extracted<std::shared_ptr<credentials::Vault>> unlocked(const VaultCall& call) {
  auto m = manager(call);
  if (!m) return tl::unexpected(std::move(m.error()));
  auto vault = (*m)->unlocked(call.principal);
  if (!vault) return tl::unexpected(err(423, "vault is locked"));
  return vault;
}

Extracted<credentials::SecretKey> decode_key(std::string_view text) {
  auto bytes = credentials::base64_decode(trim_ascii(text));
  if (!bytes) return tl::unexpected(err(400, "key must be base64"));
  auto key = credentials::SecretKey::from_bytes(*bytes, "key must be 32 bytes");
  credentials::wipe(*bytes);
  if (!key) return tl::unexpected(err(400, "key must be 32 bytes"));
  return std::move(*key);
}

}  // namespace qv::gateway::api::vault_api
