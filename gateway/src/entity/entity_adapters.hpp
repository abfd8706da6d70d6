#pragma once
// The outbound calls an entity connection makes to the service it names: checks that a credential or
// a domain works (an X bearer token, a SendGrid key, a domain's proof file) and the two sends that
// actions perform (a SendGrid e-mail, an X post), plus the one mapping from their error messages to
// the short text a user sees. Free functions; each call is bounded by its own total time-out.
//
// The services' base addresses are settings (environment variables, so that tests point them at
// loopback fakes); the domain check fetches a host the user named, so it goes through the address
// guard, which admits loopback only under the test switch.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/result.hpp"
#include "gateway/src/state/entity_connection.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::entity_adapters {

// Environment variables of the settings below.
inline constexpr const char* kSendgridBaseUrlVariable = "QUORVESSAN_WORLD_SENDGRID_BASE_URL";
inline constexpr const char* kXApiBaseUrlVariable = "QUORVESSAN_WORLD_X_API_BASE_URL";
// "1" lets the domain check reach loopback addresses: for tests with a proof file on 127.0.0.1.
inline constexpr const char* kDomainLoopbackTestVariable = "QUORVESSAN_WORLD_TEST_DOMAIN_LOOPBACK";

// The file a domain serves to prove that its owner set up the connection.
inline constexpr std::string_view kProofPath = "/.well-known/quorvessan-world-verification.txt";

struct AdapterEndpoints {
  std::string sendgrid_base_url = "https://api.sendgrid.com";
  std::string x_api_base_url = "https://api.x.com";
  bool allow_loopback_domains = false;

  // The defaults with each variable above that is set and not blank (a trailing "/" dropped).
  static AdapterEndpoints from_environment();
};

// Checks an X bearer token with GET /2/users/me (20 s). Success: "twitter_bearer_ok". Errors:
// "missing bearer token in connection secret"; "only twitter/x bearer test is implemented;
// provider=<p>" when `config`'s "provider" string is neither x nor twitter (any case; absent means
// twitter); "twitter api <status>: <body>"; or the client's own message.
boost::asio::awaitable<Result<std::string>> test_social_bearer(HttpClient& http,
                                                               const AdapterEndpoints& endpoints,
                                                               std::optional<std::string> token, Json config);

// Checks a SendGrid key with GET /v3/scopes (15 s). Success: "sendgrid_key_ok". Errors: "missing
// SendGrid API key in connection secret"; "sendgrid <status>: <body>"; or the client's message.
boost::asio::awaitable<Result<std::string>> test_sendgrid_key(HttpClient& http,
                                                              const AdapterEndpoints& endpoints,
                                                              std::optional<std::string> key);

// Trimmed, a lower-case "https://" (else "http://") removed, cut at the first "/", trimmed again and
// lower-cased.
std::string normalize_host(std::string_view text);

// Whether a normalised host is a plain `hostname[:port]`: letters, digits, "-" and "." (or a bracketed
// IPv6 address), then optionally ":" and a port of 1 to 65535. Nothing else (no "@", "\", "?", "#",
// user information or spaces) gets to choose where the proof is fetched from.
bool is_plain_host(std::string_view host);

// The string under "domain" of a config object, else under "hostname" (only when "domain" is
// absent); untouched. None otherwise.
std::optional<std::string> domain_from_config(const Json& config);

// Fetches the proof file over https, then http (12 s each, redirects only within the same host). It
// proves ownership when the trimmed body, or one whole line of it (trimmed), equals the trimmed
// token: a page that merely mentions the token, as a catch-all page echoing the path may, does not.
// Errors: "empty hostname", "invalid hostname <host>: expected hostname[:port]", "empty verification
// token", or "Token not found at https://<host><proof path> (and http fallback). Place the token in
// that file."
boost::asio::awaitable<Status> verify_domain_ownership(HttpClient& http, const AdapterEndpoints& endpoints,
                                                       std::string domain, std::string token);

// Sends `payload`'s "subject" ("(no subject)" unless a string) and "body" ("" unless a string) as a
// plain-text e-mail from `config.from` to `config.to` with SendGrid's POST /v3/mail/send (30 s),
// authorised by `secret` (the connection's stored key). Errors: "missing email API secret (store
// SendGrid key in connection secret)", "config.from required for email send", "config.to required
// for email send", "sendgrid error <status>: <body>", or the client's message.
boost::asio::awaitable<Status> send_email_via_adapter(HttpClient& http, const AdapterEndpoints& endpoints,
                                                      EntityConnection connection, Json payload,
                                                      std::optional<std::string> secret);

// The text stored on a connection and shown for an error message: a fixed text for authentication
// failures (401, 403, unauthorized, invalid credentials), missing resources (404, not found) and
// time-outs; otherwise the message trimmed and cut to 280 bytes (on a character boundary) plus "…".
std::string user_facing_adapter_error(std::string_view message);

}  // namespace qv::gateway::entity_adapters
