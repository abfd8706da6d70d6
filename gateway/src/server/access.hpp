#pragma once
// Who may call a route. Every route declares one class where it is registered, and the router's
// access guard enforces it before the route's other work (and before its body is read); a handler may
// narrow what a caller sees or may do, never widen it. The assembled router refuses to start when a
// route has no class, or when a class other than public sits outside the guard.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

struct Request;
struct ServerState;

enum class Access : std::uint8_t {
  // Anyone, with no credential: health, the dashboard's files, signing in, and the voice socket
  // (whose short-lived ticket is its credential, checked by the socket itself).
  Public,
  // Any signed-in caller, working in its own workspace.
  SignedIn,
  // The operator only (workspace "default": the gateway token, this machine's own caller, the local
  // operator's accounts): what changes or reads the whole gateway.
  Operator,
  // The operator and the workspaces named in `[host] allowed_workspaces`: what runs programs, reads
  // files or makes folders on this computer.
  Host,
};

// "public", "signed-in", "operator", "host": the names the census and the README use.
std::string_view access_name(Access access);

// The reason a caller refused by `Operator` is given.
inline constexpr std::string_view kOperatorOnly =
    "Only the operator may do this: it changes or reads settings of the whole gateway";

// The refusal for a request that its route's class does not admit, or none. A request without a
// signed-in caller is refused by every class but public (401).
std::optional<Response> access_refusal(Access access, const Request& request, const ServerState& state);

// The router's access guard (Router::guard): the refusal for a request its route's class does not
// admit, or none.
using AccessCheck = std::function<std::optional<Response>(Access, const Request&)>;

// `access_refusal` over a copy of `state`'s host settings, for Router::guard.
AccessCheck access_check(const ServerState& state);

// The name of the guard layer in the census (RouteInfo::layers).
inline constexpr std::string_view kAccessLayer = "access";

}  // namespace qv::gateway
