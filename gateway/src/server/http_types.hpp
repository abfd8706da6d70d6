#pragma once
// The request and the response as handlers see them: plain values, free of the HTTP library, so that
// handlers and their tests never compile the server's machinery.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/src/server/request_context.hpp"

namespace qv::gateway {

class BodySource;  // router.hpp
class BodyStream;  // body_stream.hpp

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  // The value of the first field named `name`, or empty when there is none.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field named `name` by one field with `value`.
  void set(std::string_view name, std::string value);
  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after '?', without it; empty when absent
  Headers headers;
  std::string body;
  // Set by the server while the body is still on the connection; the router reads it into `body`
  // just before the matched handler runs, once every layer around the route has admitted the
  // request. A refused caller's body is thus never buffered.
  std::shared_ptr<BodySource> unread_body;
  // The values captured by the matched route's `{name}` and `{*name}` segments, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The captured value of `name`; empty when the matched route declares no such segment (a declared
  // segment never captures empty text).
  std::string_view path_param(std::string_view name) const;

  // The connection's peer address in standard text form ("203.0.113.9", "::1"), without port;
  // empty when the request did not come over a socket.
  std::string peer_address;
  // The address the connection arrived at, in the same form; empty likewise.
  std::string local_address;
  // Set by the bearer layer on admitted requests (server/auth.hpp).
  std::optional<AuthContext> auth;
  // Set by the workspace layer on control requests (api/workspace_context.hpp).
  std::optional<WorkspaceCtx> workspace;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type is sent
  Headers headers;
  std::string body;
  // When set, the body is this stream instead of `body`, sent chunk by chunk as it is produced.
  std::shared_ptr<BodyStream> stream;
};

// A status with an empty body; a refusal (400 and up) gets the status's general reason as
// {"error": ...}, so no answer is ever a bare number. Prefer error_response with the real reason.
Response status_response(int status);
// `body` as `application/json`.
Response json_response(int status, std::string body);
// `body` as `text/plain; charset=utf-8`.
Response text_response(int status, std::string body);
// A refusal with its reason: {"error": message} as application/json.
Response error_response(int status, std::string_view message);

}  // namespace qv::gateway
