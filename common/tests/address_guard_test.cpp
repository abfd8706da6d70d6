/*
 * Checks the address guard first as plain functions over address text and then inside real HTTP
 * transfers. Two tables fix how an address is classified and which option sets let it through. The
 * other tests hand the guard to the client as the `address_policy` of its limits and send requests
 * to fake servers on this machine, so a refusal or a pass is seen from both ends: in the client's
 * answer and in the requests a server recorded. A server has to exist before its port or base URL
 * can go into a URL, an allowed endpoint or the environment.
 */
#include "common/address_guard.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(AddressGuard, ClassifiesAddressesByWhatTheyReach) {
  // `kind` is none where the text is no address at all, which is a different answer from any of
  // the kinds.
  struct Case {
    const char* ip;
    std::optional<AddressKind> kind;
  };
  const Case cases[] = {
      {"8.8.8.8", AddressKind::Public},
      {"2606:4700::1111", AddressKind::Public},
      {"127.0.0.1", AddressKind::Loopback},
      {"127.0.0.2", AddressKind::Loopback},
      {"::1", AddressKind::Loopback},
      {"::ffff:127.0.0.1", AddressKind::Loopback},
      {"::127.0.0.1", AddressKind::Loopback},
      {"64:ff9b::7f00:1", AddressKind::Loopback},
      {"0.0.0.0", AddressKind::Unspecified},
      {"0.1.2.3", AddressKind::Unspecified},
      {"::", AddressKind::Unspecified},
      {"169.254.169.254", AddressKind::LinkLocal},
      {"::ffff:169.254.169.254", AddressKind::LinkLocal},
      {"fe80::1", AddressKind::LinkLocal},
      {"fe80::1%eth0", AddressKind::LinkLocal},
      {"10.1.2.3", AddressKind::Private},
      {"172.16.0.1", AddressKind::Private},
      {"172.31.255.255", AddressKind::Private},
      {"172.32.0.1", AddressKind::Public},
      {"192.168.1.1", AddressKind::Private},
      {"100.64.0.1", AddressKind::Private},
      {"100.128.0.1", AddressKind::Public},
      {"198.18.0.1", AddressKind::Private},
      {"198.19.255.254", AddressKind::Private},
      {"198.20.0.1", AddressKind::Public},
      {"198.17.255.255", AddressKind::Public},
      {"192.0.0.8", AddressKind::Reserved},
      {"192.0.2.1", AddressKind::Reserved},
      {"192.0.3.1", AddressKind::Public},
      {"198.51.100.7", AddressKind::Reserved},
      {"203.0.113.9", AddressKind::Reserved},
      {"2001:db8::1", AddressKind::Reserved},
      {"::ffff:198.18.0.1", AddressKind::Private},
      {"fd00::1", AddressKind::Private},
      {"::ffff:10.0.0.1", AddressKind::Private},
      {"224.0.0.1", AddressKind::Reserved},
      {"255.255.255.255", AddressKind::Reserved},
      {"ff02::1", AddressKind::Reserved},
      // 6to4 and Teredo reach the IPv4 address they carry: judged by it, public ones staying public.
      {"2002:7f00:1::1", AddressKind::Loopback},
      {"2002:a00:1::", AddressKind::Private},
      {"2002:a9fe:a9fe::1", AddressKind::LinkLocal},
      {"2002:c0a8:101:1::1", AddressKind::Private},
      {"2002:808:808::1", AddressKind::Public},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", AddressKind::Loopback},   // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", AddressKind::Private},    // client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:5601:5601", AddressKind::LinkLocal},  // client 169.254.169.254
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", AddressKind::Public},     // client 8.8.8.8
      {"2001:1::1", AddressKind::Public},                                // outside 2001::/32
      // The registries' "Globally Reachable" column, and every prefix that carries an IPv4 address.
      {"64:ff9b:1::7f00:1", AddressKind::Loopback},       // local-use NAT64 of 127.0.0.1
      {"64:ff9b:1:7f00:0:100::", AddressKind::Loopback},  // the same, laid out around the u octet
      {"64:ff9b:1::808:808", AddressKind::Private},       // local use, whatever it carries
      {"64:ff9b::808:808", AddressKind::Public},
      {"64:ff9b::a00:1", AddressKind::Private},
      {"::ffff:0:7f00:1", AddressKind::Loopback},  // SIIT's translated form
      {"::ffff:0:808:808", AddressKind::Public},
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", AddressKind::Private},  // a Teredo server on the local network
      {"100::1", AddressKind::Reserved},
      {"100::ffff:ffff:ffff:ffff", AddressKind::Reserved},
      {"100:0:0:1::1", AddressKind::Reserved},
      {"100:0:0:2::1", AddressKind::Public},
      {"2001:2::1", AddressKind::Reserved},
      {"2001:2:0:ffff::1", AddressKind::Reserved},
      {"2001:10::1", AddressKind::Reserved},
      {"2001:1f:ffff::1", AddressKind::Reserved},
      {"2001:20::1", AddressKind::Reserved},
      {"2001:2f:ffff::1", AddressKind::Reserved},
      {"2001:1::2", AddressKind::Public},
      {"2001:1::4", AddressKind::Reserved},
      {"2001:3::1", AddressKind::Public},
      {"2001:4:112::1", AddressKind::Public},
      {"2001:30::1", AddressKind::Public},
      {"2001:1ff::1", AddressKind::Reserved},
      {"2001:200::1", AddressKind::Public},  // past 2001::/23
      {"3fff::1", AddressKind::Reserved},
      {"3fff:fff::1", AddressKind::Reserved},
      {"3fff:1000::1", AddressKind::Public},
      {"5f00::1", AddressKind::Reserved},
      {"192.0.0.9", AddressKind::Public},
      {"192.0.0.170", AddressKind::Reserved},
      {"192.88.99.1", AddressKind::Reserved},
      // Text in the system's form only: the host readers turn a URL's other spellings into it.
      {"localhost", std::nullopt},
      {"2130706433", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The address is printed with a failure because the loop runs on past it, and the line number
    // alone would not tell the rows apart.
    EXPECT_EQ(classify_address(c.ip), c.kind) << c.ip;
  }
}

// Each option set opens one thing, and the table then asks for its neighbours too, so that an
// option that lets through more than its name says fails here.
TEST(AddressGuard, OptionsWidenOnlyWhatTheyName) {
  AddressGuardOptions strict;
  AddressGuardOptions home;
  home.allow_private = true;
  AddressGuardOptions tests;
  tests.allow_loopback = true;
  AddressGuardOptions one;
  // An endpoint is an address and a port together: ::1 on port 8080 is refused although 8080 is
  // listed for 127.0.0.1. The second address is spelled 0:0::1 on purpose; the row asking for ::1
  // on port 9090 passes only if addresses are compared by value and not as text.
  one.allowed_endpoints = {{"127.0.0.1", 8080}, {"0:0::1", 9090}};
  struct Case {
    // Points at one of the option sets above, which therefore have to outlive the table.
    const AddressGuardOptions* options;
    const char* ip;
    uint16_t port;
    bool allowed;
  };
  // Text that is no address is refused like a forbidden one, so failing to parse never opens the
  // way.
  const Case cases[] = {
      {&strict, "93.184.216.34", 443, true},
      {&strict, "10.0.0.5", 80, false},
      {&strict, "127.0.0.1", 80, false},
      {&strict, "not an address", 80, false},
      {&home, "10.0.0.5", 80, true},
      {&home, "127.0.0.1", 80, false},
      {&home, "169.254.169.254", 80, false},
      {&tests, "127.0.0.1", 80, true},
      {&tests, "::1", 80, true},
      {&tests, "10.0.0.5", 80, false},
      {&tests, "0.0.0.0", 80, false},
      {&tests, "169.254.169.254", 80, false},
      {&one, "127.0.0.1", 8080, true},
      {&one, "::1", 9090, true},
      {&one, "127.0.0.1", 8081, false},
      {&one, "127.0.0.2", 8080, false},
      {&one, "::1", 8080, false},
      {&strict, "2002:7f00:1::1", 443, false},
      {&tests, "2002:7f00:1::1", 443, true},
      {&strict, "2001:0:4136:e378:8000:63bf:80ff:fffe", 443, false},
      {&strict, "2002:808:808::1", 443, true},
      {&strict, "2001:0:4136:e378:8000:63bf:f7f7:f7f7", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_allowed(*c.options, c.ip, c.port), c.allowed) << c.ip << ":" << c.port;
  }
}

TEST(AddressGuard, JudgesTheResolvedAddressOfEveryConnection) {
  test::FakeHttpServer server([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/plain", "reached"};
  });
  HttpClient client;
  std::string port = std::to_string(server.port());
  for (std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "2130706433", "0177.0.0.1",
                           "127.1", "[2002:7f00:1::1]"}) {
    HttpLimits limits;
    // The timeouts keep a broken guard or a stuck connection from hanging the test.
    limits.connect_timeout = 2s;
    limits.total_timeout = 5s;
    // Empty options widen nothing, so loopback is refused on every port.
    limits.address_policy = address_guard({});
    auto answer = test::run_coro(client.send({"GET", "http://" + host + ":" + port + "/", {}, {}}, limits));
    ASSERT_FALSE(answer) << host;
    // The wording is checked because a refused connection or a timeout would be an error too, and
    // would pass for the guard's work.
    EXPECT_NE(answer.error().message().find("is not allowed"), std::string::npos)
        << host << ": " << answer.error().joined();
  }
  // Looked at after every host has been tried: the server must not have seen even one request,
  // whatever the client reported.
  EXPECT_TRUE(server.requests().empty());

  HttpLimits allowed;
  // The same server answers once its exact endpoint is allowed, which shows that the refusals
  // above did not come from a server that was down.
  allowed.address_policy = address_guard({.allowed_endpoints = {{"127.0.0.1", server.port()}}});
  auto answer = test::run_coro(client.send({"GET", server.base_url() + "/", {}, {}}, allowed));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(answer->body, "reached");
}

TEST(AddressGuard, GuardedTransfersBypassProxies) {
  // Through a proxy the guard would only ever see the proxy's address.
  test::FakeHttpServer proxy([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/plain", "proxied"};
  });
  test::FakeHttpServer target([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/plain", "direct"};
  });
  // The exemption variables are given no value, so that a setting on the machine running the test
  // cannot send the unguarded request past the proxy.
  test::ScopedEnv env{{"http_proxy", proxy.base_url()},
                      {"HTTP_PROXY", proxy.base_url()},
                      {"no_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},
                      {"all_proxy", std::nullopt}};
  HttpClient client;
  HttpLimits open;
  // The control: without a policy the client does follow the environment to the proxy. If it did
  // not, the direct answer below would prove nothing.
  auto unguarded = test::run_coro(client.send({"GET", target.base_url() + "/", {}, {}}, open));
  ASSERT_TRUE(unguarded) << unguarded.error().joined();
  EXPECT_EQ(unguarded->body, "proxied");

  HttpLimits guarded;
  // The target is on loopback itself, so the guard has to allow that for the transfer to succeed.
  guarded.address_policy = address_guard({.allow_loopback = true});
  auto answer = test::run_coro(client.send({"GET", target.base_url() + "/", {}, {}}, guarded));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(answer->body, "direct");
  // The one request is the unguarded transfer's; the guarded one did not touch the proxy at all.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace qv
