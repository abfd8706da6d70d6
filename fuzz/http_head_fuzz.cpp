// The request head, from the bytes on the socket to what a handler reads: Beast's request parser with
// the server's limits, the server's conversion into our Request, the router's matching and
// percent-decoding, and the header and query readers that every protected route goes through
// (bearer token, workspace, client address, JSON body check, query record, path values).

#include "gateway/src/server/http_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/fuzz_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/rate_limit.hpp"

namespace fuzzing {

struct ListQuery {
  std::optional<uint32_t> limit;
  std::optional<uint64_t> offset;
  std::optional<int64_t> since;
  std::optional<std::string> q;
  std::optional<bool> done;
  std::optional<double> score;
};

}  // namespace fuzzing

template <>
struct qv::json::RecordFields<fuzzing::ListQuery> {
  using T = fuzzing::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields = std::make_tuple(optional("limit", &T::limit), optional("offset", &T::offset),
                                                 optional("since", &T::since), optional("q", &T::q),
                                                 optional("done", &T::done), optional("score", &T::score));
};

namespace fuzzing {

using namespace qv::gateway;
using qv::fuzz::require;

// What a handler of the protected API reads from a request before it does anything.
boost::asio::awaitable<Response> read_everything(Request& req) {
  for (const auto& [name, value] : req.headers.fields()) {
    require(req.headers.contains(name), "a header is not found by its own name", name);
  }
  for (const auto& [name, value] : req.path_params) {
    require(!value.empty(), "a route captured empty text", name);
    (void)api::path_value(req, name);
  }
  (void)api::query_params<ListQuery>(req);
  if (!api::json_body_precheck(req)) (void)qv::json::decode<qv::Json>(req.body);
  (void)extract_bearer(req.headers);
  (void)auth_context_from_request(req.headers, std::string("static-token"), true);
  (void)api::workspace_id_from_headers(req.headers);
  static const auto trusted = [] {
    std::vector<std::string> warnings;
    return qv::gateway::config::parse_trusted_proxies({"10.0.0.0/8", "::1"}, warnings);
  }();
  (void)client_ip(req, trusted);
  co_return status_response(204);
}

const Router& router() {
  static const Router r = [] {
    Router r;
    r.get("/health", Access::Public, read_everything);
    r.get("/api/tasks", Access::Public, read_everything).post("/api/tasks", Access::Public, read_everything);
    r.get("/api/tasks/{id}", Access::Public, read_everything)
        .patch("/api/tasks/{id}", Access::Public, read_everything);
    r.get("/api/entities/{id}/files/{file}", Access::Public, read_everything);
    r.get("/api/storage/{*path}", Access::Public, read_everything)
        .put("/api/storage/{*path}", Access::Public, read_everything);
    r.layer("workspace", api::workspace_context_layer());
    r.layer("bearer",
            bearer_layer(AuthServices{AuthSettings{std::string("static-token"), true}, {}, {}, {}}));
    return r;
  }();
  return r;
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(qv::gateway::ServerLimits{}.body_limit);
  parser.eager(true);

  // The whole input arrives at once; the server sees the same bytes in smaller reads.
  boost::asio::const_buffer rest(data, size);
  boost::beast::error_code ec;
  while (rest.size() > 0 && !parser.is_done()) {
    const size_t used = parser.put(rest, ec);
    rest += used;
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) break;
    } else if (ec) {
      break;
    }
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  const auto& head = parser.get();
  (void)head.keep_alive();
  (void)boost::beast::iequals(head[http::field::expect], "100-continue");
  qv::gateway::Request request = qv::gateway::request_head(parser.get());
  request.body = std::move(parser.get().body());
  request.peer_address = "10.1.2.3";

  boost::asio::io_context io;
  qv::gateway::Response response;
  // Through the server's own answer step, which turns an escaping exception into a 500 as it would.
  boost::asio::co_spawn(io, qv::gateway::answer(fuzzing::router(), request),
                        [&](std::exception_ptr e, qv::gateway::Response r) {
                          qv::fuzz::require(!e, "the server's answer step let an exception escape");
                          response = std::move(r);
                        });
  io.run();
  qv::fuzz::require(response.status >= 200 && response.status < 600, "an answer without a valid status");
  return 0;
}
