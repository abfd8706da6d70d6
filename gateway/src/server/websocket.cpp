/*
 * Checks a WebSocket upgrade request and carries the accepted session to the frame inside an
 * ordinary Response. The session travels in the stream field of a 101 answer, and upgrade_of
 * recovers it from there.
 */
#include "gateway/src/server/websocket.hpp"

#include "common/text.hpp"
#include "gateway/src/server/websocket_upgrade.hpp"

namespace qv::gateway {
namespace {

// Whether the comma-separated header value lists `token` (any case).
bool lists_token(std::string_view value, std::string_view token) {
  // Only the value is lowercased, so `token` must already be lowercase. For "keep-alive, Upgrade"
  // the first comma is at 10; dropping 11 characters leaves " Upgrade", which trims and lowers to
  // "upgrade".
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (ascii_lower(trim_ascii(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> WebSocketUpgrade::next_chunk() {
  // Ends at once: this stream carries a session, not body chunks.
  co_return std::nullopt;
}

std::shared_ptr<WebSocketUpgrade> upgrade_of(const Response& response) {
  if (response.status != 101) return nullptr;
  // Gives null as well when a 101 answer has no stream or one of another type.
  return std::dynamic_pointer_cast<WebSocketUpgrade>(response.stream);
}

std::optional<Response> websocket_upgrade_refusal(const Request& request) {
  if (request.method != "GET") {
    Response r = text_response(405, "WebSocket upgrade needs a GET request");
    r.headers.set("Allow", "GET");
    return r;
  }
  if (!lists_token(request.headers.get("connection"), "upgrade")) {
    return text_response(400, "Connection header did not include 'upgrade'");
  }
  if (ascii_lower(trim_ascii(request.headers.get("upgrade"))) != "websocket") {
    return text_response(400, "Upgrade header did not include 'websocket'");
  }
  if (!request.headers.contains("sec-websocket-key"))
    return text_response(400, "Missing Sec-WebSocket-Key header");
  if (trim_ascii(request.headers.get("sec-websocket-version")) != "13") {
    return text_response(400, "Sec-WebSocket-Version header did not include '13'");
  }
  return std::nullopt;
}

// Nothing runs here; the session is only stored.
Response websocket_accept(WebSocketSession session) {
  Response r;
  r.status = 101;
  r.stream = std::make_shared<WebSocketUpgrade>(std::move(session));
  return r;
}

}  // namespace qv::gateway
