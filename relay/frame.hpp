#pragma once
// The messages of the relay link: the gateway keeps one outbound WebSocket to a relay server, which
// forwards the companion app's HTTP requests over it; every message is one `Frame` as one JSON text.
// This knows nothing of sockets or HTTP: it turns a frame into its text and a text into a frame.
//
//   std::string text = relay::encode_frame(relay::Frame{relay::End{7}});   // {"type":"end","id":7}
//   auto frame = relay::decode_frame(text);   // an error value for anything that is not a frame
//
// Bodies ("body", "data") stay Base64 text here; the reader of a frame decodes them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qv::relay {

// Header pairs in order, name first; a name may occur more than once.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The gateway's first frame on a new link. The secret proves the gateway to the relay: never log it.
struct Register {
  std::string gateway_id;  // written "gatewayId"
  std::string secret;
  bool operator==(const Register&) const = default;
};
// The relay's acknowledgement, with the identifier now in use (written "gateway_id").
struct Registered {
  std::string gateway_id;
  bool operator==(const Registered&) const = default;
};
// One forwarded HTTP request. `id` is the relay's number for it, echoed by every answering frame.
struct Request {
  uint64_t id = 0;
  std::string method;
  std::string path;  // the target with its query
  HeaderList headers;
  std::string body;  // Base64; absent on the wire reads as ""
  bool operator==(const Request&) const = default;
};
// The head of the local answer; its bytes follow in chunks.
struct Response {
  uint64_t id = 0;
  uint16_t status = 0;
  HeaderList headers;
  bool operator==(const Response&) const = default;
};
struct Chunk {
  uint64_t id = 0;
  std::string data;  // Base64
  bool operator==(const Chunk&) const = default;
};
struct End {
  uint64_t id = 0;
  bool operator==(const End&) const = default;
};
struct Failed {
  uint64_t id = 0;
  std::string message;
  bool operator==(const Failed&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

// The alternatives' order is the order of the tags on the wire.
using Frame = std::variant<Register, Registered, Request, Response, Chunk, End, Failed, Ping, Pong>;

// Compact JSON, "type" first and then every field in its fixed order (an empty "body" included).
// Invalid UTF-8 in a text is written as U+FFFD, so encoding never fails.
std::string encode_frame(const Frame& frame);

// The frame a text holds, or an error naming what is wrong: not JSON, trailing characters, no
// "type" or a repeated one, an unknown tag (case-sensitive), a missing, repeated or mistyped field,
// a number out of range. Unknown keys are skipped; a text is never taken in part.
Result<Frame> decode_frame(std::string_view text);

// The wire tag of a frame ("ping", "request", ...).
std::string_view frame_tag(const Frame& frame);

}  // namespace qv::relay
