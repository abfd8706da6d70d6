#pragma once
// Registering API routes. Each API area has ONE registration function,
//
//   void register_<area>_routes(ApiRouter& api, const ServerState& state);
//
// which adds its routes, each with who may call it (`Access`, gateway/src/server/access.hpp: public,
// signed-in, operator or host; the router enforces it before the handler runs) and a handler in one
// of three forms, chosen by the handler's parameters:
//
//   awaitable<Response>(Request&)                        // reads nothing of the caller
//   awaitable<Response>(Request&, const WorkspaceCtx&)   // control routes: the caller's workspace
//   awaitable<Response>(Request&, const AuthContext&)    // account-level routes: the caller itself
//
// A handler that asks for a context the request does not carry is not called; the request answers
// 500 "Missing request extension: …" (the route was mounted without the layer that provides it).
// GET also answers HEAD; a path without the request's method answers 405 with `Allow`.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace qv::gateway::api {

// The log every control API handler writes to.
const std::shared_ptr<spdlog::logger>& control_api_log();

using WorkspaceHandler = std::function<boost::asio::awaitable<Response>(Request&, const WorkspaceCtx&)>;
using AuthHandler = std::function<boost::asio::awaitable<Response>(Request&, const AuthContext&)>;

class RecordReaders;  // gateway/src/api/preconditions.hpp

// Every GET of one record (a pattern whose last segment is `{name}`) is that record kind's reader
// and answers with an ETag; every PATCH, PUT and DELETE honours If-Match against the reader of its
// pattern, and every POST that makes a record honours Idempotency-Key and answers with the new
// record's ETag (gateway/src/api/preconditions.hpp). `locks` holds the records' locks, `world` keeps
// the first answers of creates; either may be null in tests.
class ApiRouter {
 public:
  explicit ApiRouter(Router& router, std::shared_ptr<RecordLocks> locks = nullptr,
                     std::shared_ptr<ControlState> world = nullptr);

  // Every route names who may call it (gateway/src/server/access.hpp); the router enforces it.
  ApiRouter& route(std::string_view method, std::string_view pattern, Access access, Handler handler);
  ApiRouter& route(std::string_view method, std::string_view pattern, Access access,
                   WorkspaceHandler handler);
  ApiRouter& route(std::string_view method, std::string_view pattern, Access access, AuthHandler handler);

  template <class H>
  ApiRouter& get(std::string_view pattern, Access access, H&& h) {
    return route("GET", pattern, access, std::forward<H>(h));
  }
  template <class H>
  ApiRouter& post(std::string_view pattern, Access access, H&& h) {
    return route("POST", pattern, access, std::forward<H>(h));
  }
  template <class H>
  ApiRouter& put(std::string_view pattern, Access access, H&& h) {
    return route("PUT", pattern, access, std::forward<H>(h));
  }
  template <class H>
  ApiRouter& patch(std::string_view pattern, Access access, H&& h) {
    return route("PATCH", pattern, access, std::forward<H>(h));
  }
  template <class H>
  ApiRouter& del(std::string_view pattern, Access access, H&& h) {
    return route("DELETE", pattern, access, std::forward<H>(h));
  }

  // The reader of the records at `pattern`, for a kind whose path has no GET of its own: it answers
  // 200 with the record as the kind's changes answer it, 404 when there is none.
  ApiRouter& record_reader(std::string_view pattern, WorkspaceHandler reader);

  Router& router() { return router_; }

 private:
  Handler bind(WorkspaceHandler handler);
  Handler bind(AuthHandler handler);

  Router& router_;
  std::shared_ptr<RecordReaders> readers_;
  std::shared_ptr<RecordLocks> locks_;
  std::shared_ptr<ControlState> world_;
};

// The control API: every area's routes under the workspace layer, state bound.
Router control_routes(const ServerState& state);
// The routes that call a model (capture interpretation and chat, conversational entity creation),
// under the workspace layer.
Router inference_routes(const ServerState& state);

}  // namespace qv::gateway::api
