// The reading of Host and Origin values and the rule over them, case by case.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gateway/src/server/addressed.hpp"

namespace qv::gateway {
namespace {

// Checks the gateway's address rules from the bottom up, calling the functions directly without a
// server. Header and URL values are first reduced to a bare, normalised host, then that host is
// compared with the names the gateway answers to, and finally whole requests are judged by method,
// Host, Origin and Upgrade. The later steps rely on the normal form of the first, since names are
// compared in lower case and without a trailing dot.
TEST(Addressed, HostValuesAreReadAsTheBrowserSendsThem) {
  struct Case {
    std::string value;
    std::string host;
  };
  // Accepted hosts come out trimmed, in lower case and without a trailing dot or port. IPv6 needs
  // brackets and is rewritten to one spelling: in ::ffff:7f00:1 the last two groups are the bytes
  // 7f 00 00 01, giving ::ffff:127.0.0.1. A colon must be followed by a plausible port, so no
  // digits, a stray letter or six digits spoil the whole value.
  const Case cases[] = {
      {"127.0.0.1:18800", "127.0.0.1"},
      {"LocalHost.", "localhost"},
      {" localhost:1 ", "localhost"},
      {"[::1]:18800", "::1"},
      {"[0:0::1]", "::1"},
      {"[::ffff:7f00:1]", "::ffff:127.0.0.1"},
      {"example.com", "example.com"},
      {"::1", ""},
      {"example.com:", ""},
      {"example.com:80x", ""},
      {"a b", ""},
      {"user@example.com", ""},
      {"example.com/x", ""},
      {"[example.com]", ""},
      {"[::1", ""},
      {"", ""},
      {"[::1]x", ""},
      {"example.com:123456", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of_host_header(c.value), c.host) << "'" << c.value << "'";
}

TEST(Addressed, OriginsAreSchemeHostAndPortOnly) {
  EXPECT_EQ(host_of_origin("http://127.0.0.1:18800"), "127.0.0.1");
  EXPECT_EQ(host_of_origin("https://Gateway.Example"), "gateway.example");
  EXPECT_EQ(host_of_origin("http://[::1]:5173"), "::1");
  EXPECT_EQ(host_of_origin("null"), "");
  EXPECT_EQ(host_of_origin("http://a@127.0.0.1"), "");
  // An origin has no path, so even a single trailing slash is rejected. host_of_url is more
  // lenient and steps over user info, port, path and query, but it too needs a scheme.
  EXPECT_EQ(host_of_origin("http://127.0.0.1/"), "");
  EXPECT_EQ(host_of_origin("127.0.0.1"), "");
  EXPECT_EQ(host_of_url("wss://me:pw@relay.example:443/link?x"), "relay.example");
  EXPECT_EQ(host_of_url("relay.example"), "");
}

TEST(Addressed, TheGatewaysNamesAreLoopbackItsAddressesAndTheListedOnes) {
  AddressedSettings s;
  s.bind = "0.0.0.0";
  auto names = std::make_shared<config::ServedNames>(std::vector<std::string>{"gw.example.lan"});
  s.names = names;
  for (const char* host : {"localhost", "a.localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1",
                           "gw.example.lan", "192.168.1.5"}) {
    EXPECT_TRUE(names_this_gateway(host, s, "192.168.1.5")) << host;
  }
  for (const char* host : {"", "0.0.0.0", "192.168.1.6", "localhost.example", "127.0.0.1.example",
                           "example.lan", "::2", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(names_this_gateway(host, s, "192.168.1.5")) << host;
  }
  EXPECT_FALSE(names_this_gateway("tail.ts.net", s, ""));
  // The settings share this object, so a name added later counts at once, and it is normalised on
  // the way in.
  names->add("Tail.TS.net.");
  EXPECT_TRUE(names_this_gateway("tail.ts.net", s, ""));
  s.bind = "10.1.2.3";
  EXPECT_TRUE(names_this_gateway("10.1.2.3", s, ""));
}

TEST(Addressed, RefusalsNameWhatWasWrong) {
  AddressedSettings s;
  s.bind = "127.0.0.1";
  auto request = [](std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.method = std::move(method);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    return r;
  };
  struct Case {
    Request request;
    int status;  // 0: served
  };
  // Repeated headers are all checked, so a good first Host or Origin does not cover a foreign
  // second one. A foreign Origin is let through on GET, HEAD and OPTIONS unless the request asks
  // for a WebSocket upgrade, and the origin's port plays no part.
  const Case cases[] = {
      {request("GET", {}), 0},
      {request("POST", {{"Host", "127.0.0.1:1"}}), 0},
      {request("POST", {{"Host", "evil.example"}}), 421},
      {request("GET", {{"Host", "127.0.0.1"}, {"host", "evil.example"}}), 421},
      {request("GET", {{"Origin", "http://evil.example"}}), 0},
      {request("HEAD", {{"Origin", "http://evil.example"}}), 0},
      {request("OPTIONS", {{"Origin", "http://evil.example"}}), 0},
      {request("POST", {{"Origin", "http://evil.example"}}), 403},
      {request("DELETE", {{"Origin", "null"}}), 403},
      {request("PATCH", {{"Origin", "http://localhost:1"}, {"Origin", "http://evil.example"}}), 403},
      {request("GET", {{"Origin", "http://evil.example"}, {"Upgrade", "WebSocket"}}), 403},
      {request("GET", {{"Origin", "http://127.0.0.1:3"}, {"Upgrade", "websocket"}}), 0},
      {request("PUT", {{"Origin", "http://localhost:5173"}}), 0},
  };
  for (const auto& c : cases) {
    auto refusal = refuse_unaddressed(c.request, s);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status)
        << c.request.method << " " << c.request.headers.fields().size();
    if (refusal) {
      EXPECT_NE(refusal->body.find("\"error\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv::gateway
