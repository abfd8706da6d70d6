#pragma once
// Requests sent at once, each on a connection of its own to the gateway on 127.0.0.1: every request
// is written whole before the next connection is opened, so the gateway holds them all together and
// in order; only then are the answers read. For races between requests that a client sends
// together (guesses fired at once), where one request per thread leaves the order to the scheduler.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/http_client.hpp"

namespace qv::gateway::test {

struct BurstRequest {
  std::string method;
  std::string target;
  std::string body;    // sent as JSON when not empty
  std::string bearer;  // the Authorization token; none when empty
};

// The answers in the order of `requests`. Each connection asks to be closed after its answer, whose
// body is read to the end of the connection. Bounded in time: throws std::runtime_error when a
// connection cannot be made or an answer does not come within 60 s.
std::vector<HttpReply> send_burst(std::uint16_t port, const std::vector<BurstRequest>& requests);

}  // namespace qv::gateway::test
