/*
 * Runs GitHub's OAuth device flow as two coroutines whose only link is the credential store. The
 * start asks for the codes and writes the device code under the session's entry; the completion
 * reads that entry, polls the token endpoint once and looks up the account. The start must
 * therefore have succeeded for the same session id before the completion gets past its store read.
 * All three requests go through `exchange`, which folds transport, status and decoding failures
 * into one empty answer. Store calls are handed to a pool when there is one, because a keychain
 * may block.
 */
#include "gateway/src/entity/github_device_flow.hpp"

#include <cstdlib>

#include "common/http_client.hpp"
#include "common/json/record.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_encode.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/state/entity_connection_session.hpp"

namespace qv::gateway {
namespace {

struct DeviceCodeAnswer {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 0;
  std::optional<uint64_t> interval;
};

// All fields are optional because GitHub reports a pending or refused poll as an `error` inside a
// 2xx answer: one record has to decode both the grant and the refusal.
struct TokenAnswer {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

struct UserAnswer {
  std::string login;
  uint64_t id = 0;
};

}  // namespace
}  // namespace qv::gateway

// An explicit specialization has to stand in a namespace that encloses `qv::json`, so the gateway
// namespaces are closed above and reopened below. It must also come before the first
// `json::decode` of its type.
template <>
struct qv::json::RecordFields<qv::gateway::DeviceCodeAnswer> {
  using T = qv::gateway::DeviceCodeAnswer;
  static constexpr std::string_view name = "GitHubDeviceCodeResponse";
  static constexpr auto fields =
      std::make_tuple(required("device_code", &T::device_code), required("user_code", &T::user_code),
                      required("verification_uri", &T::verification_uri),
                      required("expires_in", &T::expires_in), optional("interval", &T::interval));
};

template <>
struct qv::json::RecordFields<qv::gateway::TokenAnswer> {
  using T = qv::gateway::TokenAnswer;
  static constexpr std::string_view name = "GitHubDeviceTokenResponse";
  static constexpr auto fields =
      std::make_tuple(optional("access_token", &T::access_token), optional("token_type", &T::token_type),
                      optional("scope", &T::scope), optional("error", &T::error),
                      optional("error_description", &T::error_description));
};

template <>
struct qv::json::RecordFields<qv::gateway::UserAnswer> {
  using T = qv::gateway::UserAnswer;
  static constexpr std::string_view name = "GitHubUserResponse";
  static constexpr auto fields = std::make_tuple(required("login", &T::login), required("id", &T::id));
};

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kUserAgent = "quorvessan-world-gateway";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A variable holding only whitespace counts as unset. The name is copied into a string because
// `getenv` needs a terminating null, which a string_view does not promise.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view trimmed = trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpLimits limits_of(const GithubEndpoints& endpoints) {
  HttpLimits limits;
  limits.total_timeout = endpoints.timeout;
  // The connect limit is only ever lowered: a total of 2 s also caps connecting at 2 s, while a
  // longer total leaves the default as it is.
  limits.connect_timeout = std::min(limits.connect_timeout, endpoints.timeout);
  limits.max_body_bytes = 1u << 20;
  return limits;
}

// The answer's body read as record T; none for a failed call, a status outside 2xx or an unusable
// body, all of which the callers answer 502.
template <class T>
awaitable<std::optional<T>> exchange(const GithubDeviceFlow& flow, HttpRequest request) {
  auto answer = co_await flow.http->send(std::move(request), limits_of(flow.endpoints));
  if (!answer || !answer->ok() || answer->body_error) co_return std::nullopt;
  auto decoded = json::decode<T>(answer->body);
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

HttpRequest form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  // Without this header GitHub's OAuth endpoints answer form-encoded text, which the JSON decoding
  // in `exchange` would reject.
  r.headers = {{"Accept", "application/json"},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"User-Agent", std::string(kUserAgent)}};
  r.body = form_url_encode(fields);
  return r;
}

// GitHub lists granted scopes separated by commas. "repo, ,read:org" gives "repo" and "read:org":
// parts are trimmed and blank ones skipped.
std::vector<std::string> granted_scopes(const std::optional<std::string>& scope) {
  std::vector<std::string> out;
  if (!scope) return out;
  std::string_view rest = *scope;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = trim_unicode(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    // Must come before the `remove_prefix`: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Any unlisted code, such as incorrect_device_code, falls through to 400, the status a missing
// stored device code also gets.
int status_for_github_error(std::string_view error) {
  if (error == "authorization_pending" || error == "slow_down") return 409;
  if (error == "expired_token") return 410;
  if (error == "access_denied") return 403;
  return 400;
}

}  // namespace

GithubEndpoints github_endpoints_from_env() {
  GithubEndpoints endpoints;
  if (auto web = env_text(kGithubWebUrlVariable)) endpoints.web_base = without_trailing_slash(*web);
  if (auto api = env_text(kGithubApiUrlVariable)) endpoints.api_base = without_trailing_slash(*api);
  return endpoints;
}

std::optional<std::string> github_oauth_client_id() {
  return env_text(kGithubClientIdVariable);
}

// `verification_uri` must not carry a query of its own, as the "?" is added unconditionally.
std::string github_authorization_url(std::string_view verification_uri, std::string_view user_code) {
  return std::string(verification_uri) + "?user_code=" + percent_encode_component(user_code);
}

// `flow` is a reference used after each suspension, so the caller must keep it alive until the
// awaitable finishes; the session id and capabilities are taken by value and live in the coroutine
// frame.
awaitable<GithubDeviceStart> start_github_device_authorization(
    const GithubDeviceFlow& flow, std::string session_id, std::vector<std::string> requested_capabilities) {
  auto client_id = github_oauth_client_id();
  if (!client_id) co_return GithubNotConfigured{};
  if (!flow.http || !flow.keyring) co_return 500;
  HttpRequest request =
      form_post(flow.endpoints.web_base + "/login/device/code",
                {{"client_id", *client_id}, {"scope", github_device_scope(requested_capabilities)}});
  auto answer = co_await exchange<DeviceCodeAnswer>(flow, std::move(request));
  if (!answer) co_return 502;

  const std::string key = session_secret_entry(session_id);
  std::shared_ptr<credentials::KeyringStore> store = flow.keyring;
  credentials::SecretString device_code(std::move(answer->device_code));
  // Captures by value, including a share of the store, because the write may run on a pool thread.
  auto write = [store, key, device_code]() -> Status { return store->set(key, device_code); };
  auto stored = co_await run_blocking_or_inline(flow.keyring_pool, std::move(write));
  // The codes just received are dropped here: with no device code stored, a user's approval could
  // never be turned into a token.
  if (!stored) co_return std::move(stored.error()).context("the device code was not stored");
  GithubDeviceStarted started;
  started.code = GithubDeviceCode{std::move(answer->user_code), std::move(answer->verification_uri),
                                  answer->expires_in, answer->interval};
  started.device_code_ref = credentials::keyring_reference(key);
  co_return started;
}

awaitable<tl::expected<GithubDeviceGrant, int>> complete_github_device_authorization(
    const GithubDeviceFlow& flow, std::string session_id, Error* store_refusal, bool* slowed_down) {
  auto client_id = github_oauth_client_id();
  if (!client_id) co_return tl::unexpected(424);
  if (!flow.http || !flow.keyring) co_return tl::unexpected(500);
  std::shared_ptr<credentials::KeyringStore> store = flow.keyring;
  const std::string key = session_secret_entry(session_id);
  // A store that answers and lacks the entry means no code was kept (400); a store that cannot be used
  // (the vault locked, no keyring) is the store's refusal, with its reason.
  auto read = [store, key]() -> Result<credentials::SecretString> {
    auto code = store->get(key);
    // A failed `get` alone does not say whether the entry is missing or the store is unusable, so
    // listing the keys serves as a probe. If the listing works, the plain `get` error goes back
    // and ends as 400; if it fails too, the error gains the context that marks a refusal.
    if (code || store->keys()) return code;
    return tl::unexpected(std::move(code.error()).context("the device code of this session cannot be read"));
  };
  auto device_code = co_await run_blocking_or_inline(flow.keyring_pool, std::move(read));
  if (!device_code) {
    // The refusal is recognised by its message, so this text and the one passed to `context` above
    // must stay identical.
    const bool refused = !device_code.error().chain().empty() &&
                         device_code.error().message() == "the device code of this session cannot be read";
    if (refused && store_refusal != nullptr) {
      *store_refusal = std::move(device_code.error());
      co_return tl::unexpected(503);
    }
    co_return tl::unexpected(400);
  }

  HttpRequest poll = form_post(flow.endpoints.web_base + "/login/oauth/access_token",
                               {{"client_id", *client_id},
                                {"device_code", device_code->expose_copy()},
                                {"grant_type", std::string(kDeviceGrant)}});
  auto token = co_await exchange<TokenAnswer>(flow, std::move(poll));
  if (!token) co_return tl::unexpected(502);
  // Tested before the token: a pending poll carries no access token and would otherwise be
  // answered 502 instead of 409.
  if (token->error) {
    // Written only when GitHub reports an error; on every other path the caller's value stays
    // untouched, so it should be initialised beforehand.
    if (slowed_down != nullptr) *slowed_down = *token->error == "slow_down";
    co_return tl::unexpected(status_for_github_error(*token->error));
  }
  if (!token->access_token) co_return tl::unexpected(502);
  // A missing type is accepted and case is ignored: "Bearer" and "bearer" both pass, while "mac"
  // gives 502.
  if (token->token_type && ascii_lower(*token->token_type) != "bearer") co_return tl::unexpected(502);

  GithubDeviceGrant grant;
  grant.access_token = credentials::SecretString(std::move(*token->access_token));
  grant.scopes = granted_scopes(token->scope);

  HttpRequest lookup;
  lookup.method = "GET";
  lookup.url = flow.endpoints.api_base + "/user";
  lookup.headers = {{"Authorization", "Bearer " + grant.access_token.expose_copy()},
                    {"Accept", "application/vnd.github+json"},
                    {"User-Agent", std::string(kUserAgent)}};
  auto user = co_await exchange<UserAnswer>(flow, std::move(lookup));
  // A token is handed out only together with its account: when the look-up fails, the grant is
  // dropped.
  if (!user) co_return tl::unexpected(502);
  grant.login = std::move(user->login);
  // The numeric id stays the same when a user renames the account, which the login does not.
  grant.account_id = std::to_string(user->id);
  co_return grant;
}

}  // namespace qv::gateway
