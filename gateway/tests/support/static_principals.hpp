#pragma once
// The gateway as the end-to-end tests of several workspaces start it: with
// QUORVESSAN_WORLD_STATIC_PRINCIPALS=1, so that the bearer "<token>.<workspace>.<user>" is that user
// of that workspace and the bare token the operator; and sessions that call it with a bearer token,
// each on a connection of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway::test {

// The operator's token, as the gateway's start wrote it into `home`.
std::string gateway_token(const std::filesystem::path& home);

// Starts the gateway on `home` (and in `cwd`, when given) with static principals, and waits for its
// first answer to the operator: its port listens before the start-up has finished, and the first
// answer means the stores are ready.
GatewayProcess start_with_static_principals(const std::filesystem::path& home,
                                            std::filesystem::path cwd = {});

// One session: its own connection, under one bearer token. A body is sent as JSON; `if_match`, when
// given, is sent as the If-Match header.
class BearerSession {
 public:
  BearerSession(std::uint16_t port, std::string token);
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::optional<std::string>& if_match = std::nullopt);
  // The JSON of an answer that has `status` (null when its body is empty); another status is a test
  // failure and null.
  Json json(const std::string& method, const std::string& target, const std::string& body, int status);

 private:
  GatewayClient client_;
  std::string token_;
};

}  // namespace qv::gateway::test
