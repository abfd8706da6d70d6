#pragma once
// The gateway's request router: a route is a method and a path pattern. Every subsystem adds its routes
// through one registration function of the shape `void <area>_routes(Router&, const ServerState&)`.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

// A handler may throw; the router turns an escaping exception into a logged 500.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Adds `handler` for `method` on `pattern`. A pattern is an absolute path whose segments are literal
  // text, `{name}` (exactly one non-empty segment) or, as the last segment only, `{*name}` (the
  // non-empty rest of the path, slashes included). A (method, pattern) pair that is already taken, a
  // pattern shaped like an existing one but with other names, or a malformed pattern is a programming
  // error and throws std::logic_error.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route("GET", pattern, std::move(handler)); }
  Router& post(std::string_view pattern, Handler handler) {
    return route("POST", pattern, std::move(handler));
  }
  Router& put(std::string_view pattern, Handler handler) { return route("PUT", pattern, std::move(handler)); }
  Router& patch(std::string_view pattern, Handler handler) {
    return route("PATCH", pattern, std::move(handler));
  }
  Router& del(std::string_view pattern, Handler handler) {
    return route("DELETE", pattern, std::move(handler));
  }

  // Answers one request. The most specific pattern that matches the path decides (segment by segment
  // from the left: literal before `{name}` before `{*name}`); its captured values are stored in
  // `request.path_params` and the handler of the request's method runs. HEAD runs the GET handler
  // when the pattern has no HEAD handler of its own (the server sends no body for HEAD). A matched
  // path without the method answers 405 with an `Allow` header; an unmatched path answers 404. Both
  // have an empty body.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Segment {
    enum class Kind { Literal, Param, CatchAll } kind;
    std::string text;  // the literal, or the captured value's name
  };
  struct PathRoute {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;  // in registration order
  };

  const PathRoute* match(std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params) const;

  std::vector<PathRoute> routes_;
};

}  // namespace qv::gateway
