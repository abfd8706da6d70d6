/*
 * Starts a gateway whose bearer tokens name their principals and returns it only after one
 * operator request has been answered. The sessions then send every call through one client under
 * the token they were built with, adding the headers that the body and the condition call for.
 */
#include "gateway/tests/support/static_principals.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace qv::gateway::test {

std::string gateway_token(const std::filesystem::path& home) {
  return qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token");
}

GatewayProcess start_with_static_principals(const std::filesystem::path& home, std::filesystem::path cwd) {
  GatewayProcess gw = GatewayProcess::start(GatewayOptions{
      .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home, .cwd = std::move(cwd)});
  BearerSession probe(gw.port(), gateway_token(home));
  // An answer other than 200 is recorded as a failure but does not stop the test: the caller still
  // gets the gateway.
  EXPECT_EQ(probe.call("GET", "/api/agent-groups").status, 200);
  return gw;
}

BearerSession::BearerSession(std::uint16_t port, std::string token)
    : client_(port), token_(std::move(token)) {}

HttpReply BearerSession::call(const std::string& method, const std::string& target, const std::string& body,
                              const std::optional<std::string>& if_match) {
  HeaderList headers{{"Authorization", "Bearer " + token_}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  if (if_match) headers.emplace_back("If-Match", *if_match);
  return client_.request(method, target, body, headers);
}

Json BearerSession::json(const std::string& method, const std::string& target, const std::string& body,
                         int status) {
  HttpReply r = call(method, target, body);
  EXPECT_EQ(r.status, status) << method << " " << target << " " << body << ": " << r.body;
  // An empty body is not valid JSON and parsing it would throw, so it becomes null even when the
  // status is right.
  return r.status == status && !r.body.empty() ? Json::parse(r.body) : Json();
}

}  // namespace qv::gateway::test
