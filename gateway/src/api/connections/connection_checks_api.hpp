#pragma once
// Checking a connection against its outside service: POST /api/entities/{id}/connections/
// {connection_id}/test (a domain's proof file, a SendGrid key, an X bearer token, else its recorded
// status) and POST …/verify (a domain's ownership, proved by serving the token the gateway issued to
// the connection; a token in the request is refused with 400, one written into the config is only
// overwritten by the issued one). Both answer 200 with the updated connection whether the check
// passed or not; the outcome is in `lastError`, `lastCheckedAt` and `status`, in the connection
// event log and in the operator feed.
//
// No lock of the world is held while a check talks to the outside: the connection is copied, checked,
// and looked up again to record the outcome, so listing or changing connections never waits on a
// slow service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/result.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// The outbound checks, each the adapter of its service; a failure's message is the adapter's own.
struct ConnectionCheckers {
  // An X (Twitter) bearer token and the connection's config: "twitter_bearer_ok" or a failure.
  std::function<boost::asio::awaitable<Result<std::string>>(std::optional<std::string> token, Json config)>
      x_bearer;
  // A SendGrid API key: "sendgrid_key_ok" or a failure.
  std::function<boost::asio::awaitable<Result<std::string>>(std::optional<std::string> key)> sendgrid_key;
  // Whether `domain` serves `token` in its proof file.
  std::function<boost::asio::awaitable<Status>(std::string domain, std::string token)> domain_ownership;
};

// The entity adapters' checks (gateway/src/entity/entity_adapters.hpp), with their settings read
// from the environment now.
ConnectionCheckers adapter_checkers();

// Bytes of randomness in a verification token the gateway makes (shown as hex).
inline constexpr size_t kVerificationTokenBytes = 16;

// `keyring` holds the connections' secrets; none given: the system keychain.
void register_connection_checks_routes(ApiRouter& api, const ServerState& state,
                                       ConnectionCheckers checkers = adapter_checkers(),
                                       ConnectionKeyring keyring = {});

}  // namespace qv::gateway::api
