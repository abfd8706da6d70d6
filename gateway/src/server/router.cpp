/*
 * Registers handlers under path patterns and answers a request with the one its path and method
 * select. Routes sit in `routes_`, and a tree of path segments holds indexes into it, so the two
 * must change together. `layer` and `guard` wrap the handlers present when they are called: routes
 * added later go without them, and the wrapper added last runs first. `dispatch` runs the front
 * checks, matches the path, then calls the wrapped handler. Nothing here locks, so registration
 * has to be finished before requests are dispatched from other threads.
 */
#include "gateway/src/server/router.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway {
namespace {

// A malformed escape is kept as written: the value is still the client's text.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is. Decoded output is
    // not looked at again: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]);
      int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The path's segments with the offset where each begins; "/" has one empty segment.
struct SplitPath {
  std::vector<std::string_view> segments;
  std::vector<size_t> starts;
};

// `path` must begin with '/': the scan starts at offset 1, and substr would throw on an empty
// path. "/a/b" gives "a" and "b" with starts 1 and 3; "/a/" gives "a" and an empty segment, so a
// trailing slash makes a different path. The segments are views into `path` and live no longer
// than it does.
SplitPath split_path(std::string_view path) {
  SplitPath out;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    out.starts.push_back(start);
    out.segments.push_back(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Innermost around every handler, so that the layers decide on the header alone.
Handler reading_body_first(Handler handler) {
  return [handler = std::move(handler)](Request& req) -> boost::asio::awaitable<Response> {
    // The source is moved out of the request before it is read. A refusal from reading becomes the
    // answer and the handler does not run; without a source the handler runs at once.
    if (auto source = std::move(req.unread_body)) {
      if (auto refusal = co_await source->read(req)) co_return std::move(*refusal);
    }
    co_return co_await handler(req);
  };
}

// Methods are listed in this order in `Allow`; unknown ones follow in registration order.
constexpr std::array<std::string_view, 6> kMethodOrder = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

}  // namespace

// Adds one method to a pattern such as "/a/{id}" or "/a/{*rest}". Mistakes in the pattern throw
// std::logic_error before the tree is touched.
Router& Router::route(std::string_view method, std::string_view pattern, Access access, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error(fmt::format("route pattern `{}` must start with '/'", pattern));
  }
  std::vector<Segment> segments;
  const auto split = split_path(pattern);
  for (size_t i = 0; i < split.segments.size(); ++i) {
    std::string_view s = split.segments[i];
    const bool braced = !s.empty() && s.front() == '{';
    if (!braced) {
      if (s.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error(fmt::format("route pattern `{}` has a stray brace", pattern));
      }
      segments.push_back({Segment::Kind::Literal, std::string(s)});
      continue;
    }
    // The size check turns down "{}", which would capture without a name.
    if (s.back() != '}' || s.size() < 3) {
      throw std::logic_error(fmt::format("route pattern `{}` has a malformed segment `{}`", pattern, s));
    }
    std::string_view name = s.substr(1, s.size() - 2);
    Segment::Kind kind = Segment::Kind::Param;
    if (name.front() == '*') {
      // A catch-all takes the rest of the path, so nothing could match after it. A bare "{*}"
      // fails too, for want of a name.
      if (i + 1 != split.segments.size() || name.size() < 2) {
        throw std::logic_error(
            fmt::format("route pattern `{}`: `{}` must be a named last segment", pattern, s));
      }
      kind = Segment::Kind::CatchAll;
      name.remove_prefix(1);
    }
    // Finds what the checks above let through, such as "{a{b}" or a second star in "{**a}".
    if (name.find_first_of("{}*/") != std::string_view::npos) {
      throw std::logic_error(fmt::format("route pattern `{}` has a malformed segment `{}`", pattern, s));
    }
    segments.push_back({kind, std::string(name)});
  }

  // The reference points into `routes_` and holds only until another route is added.
  PathRoute& target = path_route(pattern, std::move(segments));
  for (const auto& m : target.methods) {
    if (m.method == method)
      throw std::logic_error(fmt::format("route {} {} is registered twice", method, pattern));
  }
  // The body reader goes on first, so whatever wraps the handler later runs before the body is
  // read.
  target.methods.push_back(
      MethodRoute{std::string(method), reading_body_first(std::move(handler)), access, {}});
  return *this;
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the analyser loses std::function's stored lambda

Router::PathRoute& Router::path_route(std::string_view pattern, std::vector<Segment> segments) {
  // Patterns of the same shape (the same literals, captures in the same places, whatever their
  // names) end at the same slot of the tree.
  Node* node = root_.get();
  bool to_rest = false;
  for (const Segment& seg : segments) {
    if (seg.kind == Segment::Kind::CatchAll) {
      to_rest = true;
      break;
    }
    std::unique_ptr<Node>* next = nullptr;
    if (seg.kind == Segment::Kind::Literal) {
      // A new literal gets a null entry here, which the shared step below fills with a node.
      next = &node->literals[seg.text];
    } else {
      next = &node->param;
    }
    if (!*next) *next = std::make_unique<Node>();
    node = next->get();
  }
  std::optional<size_t>& slot = to_rest ? node->rest : node->exact;
  if (slot) {
    PathRoute& existing = routes_[*slot];
    // One slot keeps one set of capture names, so "/a/{x}" and "/a/{y}" cannot share it. The same
    // pattern again is fine: that is how GET and POST come to stand on one path.
    if (existing.pattern != pattern) {
      throw std::logic_error(
          fmt::format("route pattern `{}` conflicts with `{}`", pattern, existing.pattern));
    }
    return existing;
  }
  // An index rather than a pointer, because `routes_` moves its entries when it grows.
  slot = routes_.size();
  routes_.push_back(PathRoute{std::string(pattern), std::move(segments), {}, {}});
  return routes_.back();
}

// Wraps each handler registered so far. After layer "a" and then layer "b", a request meets b,
// then a, then the handler, and the list of names reads b, a.
Router& Router::layer(std::string name, Middleware layer) {
  auto shared = std::make_shared<const Middleware>(std::move(layer));
  for (auto& r : routes_) {
    for (auto& m : r.methods) {
      auto inner = std::make_shared<const Handler>(std::move(m.handler));
      // The layer's own coroutine is the route's: a coroutine around it only to await it would be
      // one more frame made, resumed and freed on every request, for each layer. The router outlives
      // every request it answers, so what the layer refers to does too.
      m.handler = [shared, inner](Request& req) { return (*shared)(req, *inner); };
      m.layers.insert(m.layers.begin(), name);
    }
    // Kept in the order added, innermost first, so that `dispatch` can build the same nesting
    // around a 405.
    r.refusal_layers.push_back(*shared);
  }
  return *this;
}

Router& Router::front(FrontCheck check) {
  front_.push_back(std::move(check));
  return *this;
}

// Like `layer`, but the check also gets the route's own access level and can only refuse or let
// pass. It is not added to `refusal_layers`, so a 405 does not go through it.
Router& Router::guard(std::string name, AccessCheck check) {
  auto shared = std::make_shared<const AccessCheck>(std::move(check));
  for (auto& r : routes_) {
    for (auto& m : r.methods) {
      auto inner = std::make_shared<const Handler>(std::move(m.handler));
      m.handler = [shared, inner, access = m.access](Request& req) -> boost::asio::awaitable<Response> {
        if (auto refusal = (*shared)(access, req)) co_return std::move(*refusal);
        co_return co_await (*inner)(req);
      };
      m.layers.insert(m.layers.begin(), name);
    }
  }
  return *this;
}

// Each pattern is entered anew in this tree, as the other tree's indexes mean nothing here.
// Handlers keep the layers they already have. The other router's front checks are not carried
// over.
Router& Router::merge(Router&& other) {
  for (auto& r : other.routes_) {
    PathRoute& target = path_route(r.pattern, r.segments);
    // Taken before the methods move in, since afterwards the target would no longer look empty. A
    // path already present here keeps its own refusal layers.
    const bool fresh = target.methods.empty() && target.refusal_layers.empty();
    for (auto& m : r.methods) {
      for (const auto& have : target.methods) {
        if (have.method == m.method) {
          throw std::logic_error(fmt::format("route {} {} is registered twice", m.method, r.pattern));
        }
      }
      target.methods.push_back(std::move(m));
    }
    if (fresh) target.refusal_layers = std::move(r.refusal_layers);
  }
  other.routes_.clear();
  // The old tree's slots would point into the list just emptied; with a new root the other router
  // can be filled again.
  other.root_ = std::make_unique<Node>();
  return *this;
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) {
    for (const auto& m : r.methods) out.push_back(RouteInfo{m.method, r.pattern, m.access, m.layers});
  }
  return out;
}

namespace {

// Depth first, literal before `{name}` before `{*name}` at every segment: the first route reached
// is the most specific one that matches. `i` is the index of the path segment under `node`.
template <class Node>
std::optional<size_t> find_route(const Node& node, const SplitPath& split, std::string_view path, size_t i) {
  // A branch that fails further down falls back to the next kind. With "/a/b/d" and "/a/{x}/c",
  // the path "/a/b/c" tries the literal "b", finds no "c" under it and then matches through `{x}`.
  if (i == split.segments.size()) return node.exact;
  const std::string_view seg = split.segments[i];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (auto found = find_route(*it->second, split, path, i + 1)) return found;
  }
  // A captured segment is never empty, nor is the captured rest.
  if (node.param && !seg.empty()) {
    if (auto found = find_route(*node.param, split, path, i + 1)) return found;
  }
  // For "/f/{*p}" the path "/f/" starts its last segment at 3, which is also its length, so there
  // is no rest to capture and no match.
  if (node.rest && split.starts[i] < path.size()) return node.rest;
  return std::nullopt;
}

}  // namespace

const Router::PathRoute* Router::match(std::string_view path,
                                       std::vector<std::pair<std::string, std::string>>& params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  const auto split = split_path(path);
  const std::optional<size_t> found = find_route(*root_, split, path, 0);
  if (!found) return nullptr;
  const PathRoute* best = &routes_[*found];
  params.clear();
  // Pattern and path were split by the same function, so the same index means the same segment in
  // both. Decoding comes after matching: "%2F" puts a slash into the value without adding a
  // segment, and literals are compared with the path as sent.
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const Segment& seg = best->segments[i];
    if (seg.kind == Segment::Kind::Param) {
      params.emplace_back(seg.text, percent_decode(split.segments[i]));
    } else if (seg.kind == Segment::Kind::CatchAll) {
      params.emplace_back(seg.text, percent_decode(path.substr(split.starts[i])));
    }
  }
  return best;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  // These run in the order added and before matching, so they see requests for unknown paths too;
  // the first refusal ends the request.
  for (const auto& check : front_) {
    if (auto refusal = check(request)) co_return std::move(*refusal);
  }
  std::vector<std::pair<std::string, std::string>> params;
  const PathRoute* route = match(request.path, params);
  if (!route) co_return error_response(404, "Nothing is served at this path");

  auto find = [&](std::string_view method) -> const Handler* {
    for (const auto& m : route->methods) {
      if (m.method == method) return &m.handler;
    }
    return nullptr;
  };
  const Handler* handler = find(request.method);
  // `request.method` stays "HEAD", so the handler can still tell the two apart.
  if (!handler && request.method == "HEAD") handler = find("GET");
  if (!handler) {
    std::string allow;
    auto append = [&](std::string_view m) {
      allow += allow.empty() ? std::string(m) : fmt::format(", {}", m);
    };
    for (auto m : kMethodOrder) {
      // HEAD is listed wherever GET is, matching the fallback above: a path with POST and GET
      // answers "GET, HEAD, POST".
      if (find(m) || (m == "HEAD" && find("GET"))) append(m);
    }
    for (const auto& m : route->methods) {
      if (std::find(kMethodOrder.begin(), kMethodOrder.end(), m.method) == kMethodOrder.end())
        append(m.method);
    }
    // The refusal passes the path's layers too, so a protected path authenticates before it says 405.
    Handler refuse = [allow = std::move(allow)](Request&) -> boost::asio::awaitable<Response> {
      Response r = error_response(405, fmt::format("This path takes {}", allow));
      r.headers.set("Allow", allow);
      co_return r;
    };
    // Each pass puts the next layer around what is there, so the layer added last ends up
    // outermost, as it does around the handlers.
    for (const auto& layer : route->refusal_layers) {
      refuse = [layer, inner = std::move(refuse)](Request& req) -> boost::asio::awaitable<Response> {
        co_return co_await layer(req, inner);
      };
    }
    request.path_params = std::move(params);
    co_return co_await refuse(request);
  }

  request.path_params = std::move(params);
  try {
    // Awaited inside the try because a coroutine's exception surfaces at the co_await; returning
    // the awaitable unawaited would let it past the handlers below.
    co_return co_await (*handler)(request);
  } catch (const std::exception& e) {
    server_log()->error("router: handler failed: {} {}: {}", request.method, route->pattern, e.what());
  } catch (...) {
    server_log()->error("router: handler failed: {} {}: unknown exception", request.method, route->pattern);
  }
  // The exception's text goes to the log alone; the client gets this fixed sentence.
  co_return error_response(500, "The gateway hit an error while doing this");
}

}  // namespace qv::gateway
