/*
 * Sends single requests to a running gateway as the operator or as another workspace's user. Each
 * call reads the token from the gateway's home again and opens a client of its own, so calls share
 * no connection.
 */
#include "gateway/tests/support/workspace_calls.hpp"

#include <exception>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace qv::gateway::test {

HttpReply workspace_call(GatewayProcess& gw, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& workspace) {
  const std::string token = qv::test::read_text_file(gw.home() / ".quorvessan-world" / "gateway_auth_token");
  // With token "t", workspace "acme" sends "Bearer t.acme.alice", while "default" sends "Bearer
  // t".
  HeaderList headers{
      {"Authorization", "Bearer " + (workspace == "default" ? token : token + "." + workspace + ".alice")}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  try {
    return GatewayClient(gw.port()).request(method, target, body, headers);
  } catch (const std::exception& e) {
    // Catching here keeps the exception from ending the test body, and prints the gateway's output
    // beside the call that failed.
    ADD_FAILURE() << method << " " << target << ": " << e.what() << "\n" << gw.output();
    return HttpReply{};
  }
}

nlohmann::ordered_json workspace_json(GatewayProcess& gw, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::string& workspace) {
  auto r = workspace_call(gw, method, target, body, workspace);
  EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
  return r.status == 200 ? nlohmann::ordered_json::parse(r.body) : nlohmann::ordered_json();
}

}  // namespace qv::gateway::test
