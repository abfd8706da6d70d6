#pragma once
// The sign-in API through the real binary: a gateway on a loopback port with a fresh HOME, and
// small helpers to call it with or without a bearer token.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway::test {

class AuthGateway {
 public:
  explicit AuthGateway(GatewayOptions options = {}) : gw_(GatewayProcess::start(std::move(options))) {}

  // The gateway's static token, as start-up wrote it.
  std::string static_token() const {
    std::ifstream in(gw_.home() / ".quorvessan-world" / "gateway_auth_token", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // One request; a JSON content type when there is a body, the token when it is not empty.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& bearer = "", HeaderList extra = {}) {
    GatewayClient client(gw_.port());
    HeaderList headers = std::move(extra);
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  }

  // Registers an account and answers its token record (empty on failure, with a test failure).
  Json register_user(const std::string& username, const std::string& password) {
    Json body{{"username", username}, {"password", password}};
    HttpReply r = call("POST", "/api/auth/register", body.dump());
    EXPECT_EQ(r.status, 200) << r.body << gw_.output();
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }

  // A password login's token ("" when refused).
  std::string login(const std::string& username, const std::string& password) {
    Json body{{"username", username}, {"password", password}};
    HttpReply r = call("POST", "/api/auth/login", body.dump());
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : std::string();
  }

  // The status GET /api/auth/me answers for a token: 200 while it authenticates, 401 after.
  int me_status(const std::string& bearer) { return call("GET", "/api/auth/me", "", bearer).status; }

  GatewayProcess& process() { return gw_; }

 private:
  GatewayProcess gw_;
};

// The reason of a refusal as a caller reads it: the "error" of a JSON answer, else the text itself.
inline std::string reason_of(const HttpReply& reply) {
  return refusal_reason(reply.body);
}

// One bad request and what its refusal must say; sent in table order, so a case may rely on the
// ones before it.
struct Refusal {
  std::string method;
  std::string target;
  std::string body;
  std::string bearer;
  int status;
  std::string says;  // a piece of the reason that names the problem
};

inline void expect_refusals(AuthGateway& gw, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    const HttpReply r = gw.call(c.method, c.target, c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_NE(reason_of(r).find(c.says), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
}

}  // namespace qv::gateway::test
