#pragma once
// Requests to a gateway started with QUORVESSAN_WORLD_STATIC_PRINCIPALS=1, as the operator (its own
// token) or as the user "alice" of another workspace ("<token>.<workspace>.alice"), for end-to-end
// tests that check what each workspace may see and do.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::test {

// The answer to one request; a failed exchange is a test failure (with the gateway's output) and an
// empty reply. A body is sent as JSON.
HttpReply workspace_call(GatewayProcess& gw, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& workspace = "default");

// The JSON of a 200 answer; anything else is a test failure and null.
nlohmann::ordered_json workspace_json(GatewayProcess& gw, const std::string& method,
                                      const std::string& target, const std::string& body = "",
                                      const std::string& workspace = "default");

// The one wait on a fact, under the name these tests have long used (`test::eventually`).
using qv::test::eventually;

}  // namespace qv::gateway::test
