#pragma once
// GitHub's OAuth device flow, as the gateway's GitHub app known by its client id alone: asking for a
// device code and a user code when a session starts, and one poll of the token endpoint (then the
// user look-up) each time the session is finalized. Nothing polls in the background.
//
// The device code never leaves the credential store entry made for the session, and the access
// token only travels to the caller, which stores it as the new connection's secret.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/result.hpp"
#include "credentials/secret.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::credentials {
class KeyringStore;
}  // namespace qv::credentials

namespace qv::gateway {

inline constexpr std::string_view kGithubClientIdVariable = "QUORVESSAN_WORLD_GITHUB_CLIENT_ID";
// Where GitHub is reached; settings so that tests point them at a loopback fake.
inline constexpr std::string_view kGithubWebUrlVariable = "QUORVESSAN_WORLD_GITHUB_WEB_URL";
inline constexpr std::string_view kGithubApiUrlVariable = "QUORVESSAN_WORLD_GITHUB_API_URL";

struct GithubEndpoints {
  std::string web_base = "https://github.com";      // serves /login/device/code and /login/oauth/access_token
  std::string api_base = "https://api.github.com";  // serves /user
  // Each exchange as a whole; an exchange that runs out answers 502 like an unreachable GitHub.
  std::chrono::milliseconds timeout{20'000};
};

// The defaults, with each base replaced by its variable when that is set and not blank (a trailing
// "/" dropped).
GithubEndpoints github_endpoints_from_env();

// The client id: QUORVESSAN_WORLD_GITHUB_CLIENT_ID trimmed, read afresh; none when unset or blank.
std::optional<std::string> github_oauth_client_id();

struct GithubDeviceFlow {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<credentials::KeyringStore> keyring;
  boost::asio::thread_pool* keyring_pool = nullptr;  // none: keychain calls run inline
  GithubEndpoints endpoints;
};

// GitHub's answer to the device-code request (the device code itself stays in the store).
struct GithubDeviceCode {
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 0;
  std::optional<uint64_t> interval;
};

struct GithubNotConfigured {};
struct GithubDeviceStarted {
  GithubDeviceCode code;
  std::string device_code_ref;  // "keyring://quorvessan-world/entity.connection.session.<id>"
};
// Not configured, started, the status to answer (500: no client; 502: GitHub unreachable, slow or
// unusable), or the credential store's refusal of the device code, with its reason.
using GithubDeviceStart = std::variant<GithubNotConfigured, GithubDeviceStarted, int, Error>;

// Asks GitHub for the codes of session `session_id`, scoped by `requested_capabilities`, and keeps
// the device code under the session's credential-store entry.
boost::asio::awaitable<GithubDeviceStart> start_github_device_authorization(
    const GithubDeviceFlow& flow, std::string session_id, std::vector<std::string> requested_capabilities);

struct GithubDeviceGrant {
  credentials::SecretString access_token;
  std::vector<std::string> scopes;  // as GitHub granted them
  std::string login;
  std::string account_id;  // GitHub's numeric id in decimal
};

// One poll for session `session_id`'s token, then the user look-up; changes nothing. Statuses: 424
// no client id; 400 no stored device code, or a GitHub error not listed; 409 approval pending or
// slow down; 410 the code expired at GitHub; 403 the user denied; 502 GitHub unreachable, slow or
// unusable; 503 the credential store cannot be read now, its reason in `store_refusal` when given.
// `slowed_down`, when given, tells a 409 of slow_down (the caller must then poll less often) from
// one of a pending approval.
boost::asio::awaitable<tl::expected<GithubDeviceGrant, int>> complete_github_device_authorization(
    const GithubDeviceFlow& flow, std::string session_id, Error* store_refusal = nullptr,
    bool* slowed_down = nullptr);

// `verification_uri` with the user code as its `user_code` query value, percent-encoded.
std::string github_authorization_url(std::string_view verification_uri, std::string_view user_code);

}  // namespace qv::gateway
