// Requests that a program on this machine passes on for someone elsewhere (Tailscale serve, a reverse
// proxy) reach a loopback-bound gateway from 127.0.0.1, yet are not the machine's own: the sign-in
// limits apply to them as to relayed requests, through the real binary.

#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/api/auth/auth_e2e_support.hpp"

namespace qv::gateway {
namespace forwarded_requests_e2e_test {
namespace {

using test::AuthGateway;
using test::HeaderList;

TEST(ForwardedRequestsEndToEnd, ServeAndProxyForwardedSignInsAreLimitedOnALoopbackBind) {
  const HeaderList forwarders[] = {
      {{"Tailscale-User-Login", "someone@example.com"}, {"Tailscale-User-Name", "Some One"}},
      {{"X-Forwarded-For", "100.101.102.104"}},
  };
  for (const auto& forwarded : forwarders) {
    SCOPED_TRACE(forwarded.front().first);
    AuthGateway gw;
    auto bad_registration = [&](const HeaderList& headers) {
      return gw.call("POST", "/api/auth/register", R"({"username":"x","password":"short"})", "", headers)
          .status;
    };
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(bad_registration(forwarded), 400) << i;
    EXPECT_EQ(bad_registration(forwarded), 429);
    // The machine's own requests are still not counted.
    EXPECT_EQ(bad_registration({}), 400);
  }
}

}  // namespace
}  // namespace forwarded_requests_e2e_test
}  // namespace qv::gateway
