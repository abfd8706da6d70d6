#pragma once
// The gateway's request router: a route is a method and a path pattern. The frame's own routes are
// added here; every API area adds its routes through the access-classed ApiRouter
// (gateway/src/api/api_router.hpp), by one function `register_<area>_routes(ApiRouter&, …)`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/access.hpp"
#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

// The body of a request whose header has been read but whose body is still on the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into `request.body`. An answer instead (413 over the limit, 400 for a
  // malformed body) when it cannot be had; the connection then closes after that answer.
  virtual boost::asio::awaitable<std::optional<Response>> read(Request& request) = 0;
};

// A handler may throw; the router turns an escaping exception into a logged 500.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A layer around handlers: it may answer by itself or call `next` (at most once) and return or change
// its answer. `next` stays valid for the whole call.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// One registered (method, pattern) pair, who may call it, and the names of the layers around it,
// outermost first.
struct RouteInfo {
  std::string method;
  std::string pattern;
  Access access = Access::Public;
  std::vector<std::string> layers;
};

class Router {
 public:
  // Adds `handler` for `method` on `pattern`, callable by `access` (server/access.hpp). A pattern is
  // an absolute path whose segments are literal text, `{name}` (exactly one non-empty segment) or,
  // as the last segment only, `{*name}` (the non-empty rest of the path, slashes included). A
  // (method, pattern) pair that is already taken, a pattern shaped like an existing one but with
  // other names, or a malformed pattern is a programming error and throws std::logic_error.
  Router& route(std::string_view method, std::string_view pattern, Access access, Handler handler);
  Router& get(std::string_view pattern, Access access, Handler handler) {
    return route("GET", pattern, access, std::move(handler));
  }
  Router& post(std::string_view pattern, Access access, Handler handler) {
    return route("POST", pattern, access, std::move(handler));
  }
  Router& put(std::string_view pattern, Access access, Handler handler) {
    return route("PUT", pattern, access, std::move(handler));
  }
  Router& patch(std::string_view pattern, Access access, Handler handler) {
    return route("PATCH", pattern, access, std::move(handler));
  }
  Router& del(std::string_view pattern, Access access, Handler handler) {
    return route("DELETE", pattern, access, std::move(handler));
  }

  // Wraps every route registered so far, and the 405 answer of their paths, in `layer`; routes added
  // or merged later stay outside it. Layers applied later run first (outermost). `name` shows in
  // routes().
  Router& layer(std::string name, Middleware layer);

  // A check every request passes before its route is looked up, whatever the path: an answer refuses
  // the request with it. Checks run in the order they were added; merge() keeps this router's.
  using FrontCheck = std::function<std::optional<Response>(const Request&)>;
  Router& front(FrontCheck check);

  // Wraps every route registered so far in the access guard `name`: `check` is asked with the
  // route's declared class before anything inside the guard runs. Placed like a layer.
  Router& guard(std::string name, AccessCheck check);

  // Moves every route of `other` (with its layers) into this router. The same (method, pattern)
  // twice, or a clash of pattern shapes, throws std::logic_error as route() does. A path that both
  // routers serve keeps the 405 layers of this router.
  Router& merge(Router&& other);

  // Every (method, pattern) pair in registration order, with its layers: the census of the API.
  std::vector<RouteInfo> routes() const;

  // Answers one request. A request with an `unread_body` has it read after the route's layers and
  // before its handler; layers, 404 and 405 never wait for a body. The most specific pattern that matches the
  // path decides (segment by segment from the left: literal before `{name}` before `{*name}`); its captured
  // values are stored in `request.path_params` and the handler of the request's method runs. HEAD runs the
  // GET handler when the pattern has no HEAD handler of its own (the server sends no body for HEAD). A
  // matched path without the method answers 405 with an `Allow` header, through the layers of that path; an
  // unmatched path answers 404. Both say why in {"error": ...}.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Segment {
    enum class Kind { Literal, Param, CatchAll } kind;
    std::string text;  // the literal, or the captured value's name
  };
  struct MethodRoute {
    std::string method;
    Handler handler;  // already wrapped in its layers
    Access access;
    std::vector<std::string> layers;  // outermost first
  };
  struct PathRoute {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;        // in registration order
    std::vector<Middleware> refusal_layers;  // innermost first: the layers around the 405 answer
  };

  // The routes as a tree of their segments: a request walks it one path segment at a time (a hash
  // lookup for the literal, then the `{name}` branch, then a `{*name}` ending), so finding a route
  // costs the path's depth, not the number of routes. Trying the branches in that order, and going
  // back only when one leads nowhere, finds the most specific pattern first.
  struct Node {
    struct TextHash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literals;
    std::unique_ptr<Node> param;
    std::optional<size_t> exact;  // the route whose pattern ends at this node
    std::optional<size_t> rest;   // the route whose `{*name}` follows this node
  };

  PathRoute& path_route(std::string_view pattern, std::vector<Segment> segments);

  const PathRoute* match(std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params) const;

  std::vector<PathRoute> routes_;
  std::vector<FrontCheck> front_;
  std::unique_ptr<Node> root_ = std::make_unique<Node>();
};

}  // namespace qv::gateway
