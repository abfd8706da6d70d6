#pragma once
// Creates honour the `Idempotency-Key` request header: a create sent again with the key of an earlier
// one by the same caller (workspace and principal) within a day answers the first one's answer
// (status and body) and makes nothing. The first answer is kept in the world's table of answers,
// queued in the same request as the record the create made, so the request's answer waits for both
// to be on disk and a gateway killed after that answer still knows the key when it comes back.
// Two sends of one key at once are taken one after the other: the second answers the first's answer.
//
// Only a 2xx answer is kept: a refused create made nothing, and may be sent again as it is. The same
// key sent with another request (method, path or body) is refused 422; a key that is not 1 to 255
// visible ASCII characters is refused 400.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::api {

// What a create with an Idempotency-Key finds before it runs.
struct IdempotentStart {
  // The row's key in the table of answers; empty: the request has no key.
  std::string id;
  // The fingerprint of the request the key came with.
  std::string fingerprint;
  // Answered instead of running the create: the first answer, or the refusal of the key.
  std::optional<Response> answer;
};

// Reads the request's key and looks it up.
IdempotentStart idempotent_start(const ControlState& world, const Request& req);
// Keeps `answer` as the first answer of the key `start` names (a 2xx answer without a stream only).
void keep_idempotent_answer(ControlState& world, const IdempotentStart& start, const Response& answer);

}  // namespace qv::gateway::api
