// The remote-access report against a fake `tailscale` command on PATH and the relay variables.

#include "gateway/src/ops/remote_access.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/ops/remote_test_support.hpp"

namespace qv::gateway {
namespace {

using test::FakeTailscale;
using test::FakeTailscaleOnPath;
using test::ScopedEnv;
using Opt = std::optional<std::string>;

// The expected texts and fake outputs below spell out 18800, so a change here has to be made there
// too.
constexpr std::uint16_t kPort = 18800;

// No relay link, whatever the machine running the tests has set.
ScopedEnv no_relay() {
  // The caller must keep the returned guard in a variable; as a discarded temporary it would put
  // the old values back at once. Both variables are unset, though lacking either one is enough for
  // no relay address.
  return ScopedEnv{{"QUORVESSAN_WORLD_RELAY_URL", std::nullopt},
                   {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", std::nullopt}};
}

// The local-network address depends on the machine: when there is one it is a non-loopback
// http://address:port.
void expect_lan_url_form(const ops::RemoteStatus& s, std::uint16_t port) {
  // A machine without a usable network has no address, which is accepted.
  if (!s.lanUrl) return;
  EXPECT_TRUE(s.lanUrl->starts_with("http://")) << *s.lanUrl;
  EXPECT_TRUE(s.lanUrl->ends_with(":" + std::to_string(port))) << *s.lanUrl;
  EXPECT_FALSE(s.lanUrl->starts_with("http://127.")) << *s.lanUrl;
}

TEST(RemoteStatus, TailscaleStatesTable) {
  struct Case {
    std::string name;
    FakeTailscale fake;
    bool installed;
    bool running;
    Opt dns_name;
    Opt serve_url;
  };
  // Unchanged, the fake is installed, running under the name box.tail1.ts.net and serving port
  // 18800. Each row changes a copy of it.
  const FakeTailscale serving{};
  auto with = [&](auto change) {
    FakeTailscale f = serving;
    change(f);
    return f;
  };
  const Opt box = "box.tail1.ts.net";
  const Opt served = "https://box.tail1.ts.net";
  // Columns: name, fake, installed, running, DNS name, serve address. A port must match as a
  // whole: 188001 begins with 18800, so a plain text search would wrongly accept it. A name of
  // dots only is empty once its trailing dots are gone. When the status cannot be read, the
  // command still counts as installed but not as running.
  const std::vector<Case> cases = {
      {"not installed", with([](auto& f) { f.installed = false; }), false, false, {}, {}},
      {"version fails: not a working command",
       with([](auto& f) { f.version_exit = 1; }),
       false,
       false,
       {},
       {}},
      {"running and serving the port", serving, true, true, box, served},
      {"backend state in any case", with([](auto& f) {
         // The state is compared without regard to case, and the trailing dot of the DNS name is
         // removed before it is reported or used in an address.
         f.status_json = R"({"BackendState":"RUNNING","Self":{"DNSName":"box.tail1.ts.net."}})";
       }),
       true, true, box, served},
      {"serve names localhost only", with([](auto& f) {
         // A proxy to localhost counts the same as one to 127.0.0.1.
         f.serve_status = "https://box.tail1.ts.net\n|-- / proxy http://localhost:18800\n";
       }),
       true, true, box, served},
      {"serve publishes another port",
       with([](auto& f) { f.serve_status = "|-- / proxy http://127.0.0.1:3000\n"; }),
       true,
       true,
       box,
       {}},
      {"a longer port is another port",
       with([](auto& f) { f.serve_status = "|-- / proxy http://127.0.0.1:188001\n"; }),
       true,
       true,
       box,
       {}},
      {"serve status fails", with([](auto& f) { f.serve_exit = 1; }), true, true, box, {}},
      {"stopped: name known but nothing served",
       with([](auto& f) {
         // The name is still reported, but no serve address is, although the fake's serve output
         // is unchanged: an address is offered only while the state is running.
         f.status_json = R"({"BackendState":"Stopped","Self":{"DNSName":"box.tail1.ts.net."}})";
       }),
       true,
       false,
       box,
       {}},
      {"signed out: no name",
       with([](auto& f) { f.status_json = R"({"BackendState":"NeedsLogin","Self":{"DNSName":""}})"; }),
       true,
       false,
       {},
       {}},
      {"a name of dots only is no name",
       with([](auto& f) { f.status_json = R"({"BackendState":"Running","Self":{"DNSName":"..."}})"; }),
       true,
       true,
       {},
       {}},
      {"status fails", with([](auto& f) { f.status_exit = 1; }), true, false, {}, {}},
      {"status is not JSON",
       with([](auto& f) { f.status_json = "Tailscale is stopped."; }),
       true,
       false,
       {},
       {}},
      {"status of another shape",
       with([](auto& f) { f.status_json = R"({"BackendState":7,"Self":{"DNSName":42}})"; }),
       true,
       false,
       {},
       {}},
      {"status hangs: killed at the time limit",
       with([](auto& f) { f.status_hangs = true; }),
       true,
       false,
       {},
       {}},
  };
  auto env = no_relay();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTailscaleOnPath fake(c.fake);
    ops::RemoteProbeOptions options;
    // The hanging row waits out its whole limit, so it gets a short one of 300 ms. The others get
    // 5 seconds, so that a slow machine does not turn a working command into a failed one.
    options.time_limit = std::chrono::milliseconds(c.fake.status_hangs ? 300 : 5000);
    auto s = ops::remote_status(kPort, options);
    EXPECT_EQ(s.tailscaleInstalled, c.installed);
    EXPECT_EQ(s.tailscaleRunning, c.running);
    EXPECT_EQ(s.tailscaleDnsName, c.dns_name);
    EXPECT_EQ(s.serveUrl, c.serve_url);
    EXPECT_EQ(s.relayUrl, std::nullopt);
    expect_lan_url_form(s, kPort);
    // With no relay set, the serve address comes first and the local-network address, possibly
    // absent, is the fallback.
    EXPECT_EQ(s.recommendedUrl, c.serve_url ? c.serve_url : s.lanUrl);
  }
}

TEST(RemoteStatus, RelayAddressTable) {
  struct Case {
    Opt url;
    Opt gateway_id;
    Opt expected;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example.com/link/", " gw-1 ", "https://relay.example.com/g/gw-1"},
      {"  ws://relay.local:8080/link\n", "gw-1", "http://relay.local:8080/g/gw-1"},
      {"https://relay.example.com///", "gw", "https://relay.example.com/g/gw"},
      {"wss://r.example/link/link", "x", "https://r.example/link/g/x"},
      {"wss://r.example/linkage", "x", "https://r.example/linkage/g/x"},
      {"wss://r.example", "  ", std::nullopt},
      {"wss://r.example", std::nullopt, std::nullopt},
      {" / ", "gw", std::nullopt},
      {std::nullopt, "gw", std::nullopt},
  };
  // Without the command there is no serve address, so the recommendation is either the relay or
  // the local network.
  FakeTailscaleOnPath fake({.installed = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<unset>") + " | " + c.gateway_id.value_or("<unset>"));
    ScopedEnv env{{"QUORVESSAN_WORLD_RELAY_URL", c.url}, {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", c.gateway_id}};
    auto s = ops::remote_status(kPort);
    EXPECT_EQ(s.relayUrl, c.expected);
    EXPECT_EQ(s.recommendedUrl, c.expected ? c.expected : s.lanUrl);
  }
}

TEST(RemoteStatus, RelayIsRecommendedOverTheServeAddress) {
  // Both the relay and the serve address are available here, so the order of preference decides.
  ScopedEnv env{{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link"},
                {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}};
  FakeTailscaleOnPath fake(FakeTailscale{});
  auto s = ops::remote_status(kPort);
  EXPECT_EQ(s.serveUrl, "https://box.tail1.ts.net");
  EXPECT_EQ(s.relayUrl, "https://relay.example.com/g/gw-7");
  EXPECT_EQ(s.recommendedUrl, s.relayUrl);
}

TEST(RemoteStatus, TheCommandGetsNoSecretsOfTheGateway) {
  ScopedEnv env{{"GATEWAY_AUTH_TOKEN", "tok-123"},
                {"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link"},
                {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-secret-id"},
                {"SURREAL_PASS", "hunter2"}};
  FakeTailscaleOnPath fake(FakeTailscale{});
  // The result is not needed: the call is made so that the fake command runs and writes down the
  // environment it was given.
  ops::remote_status(kPort);
  std::ifstream in(fake.env_file());
  std::stringstream text;
  text << in.rdbuf();
  const std::string seen = text.str();
  // Shows that the environment was really recorded. With an empty or missing file, the checks for
  // absent values below would pass without meaning.
  EXPECT_NE(seen.find("PATH"), std::string::npos) << seen;
  for (const char* secret : {"tok-123", "relay.example.com", "gw-secret-id", "hunter2"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in\n" << seen;
  }
}

// Pointing the UDP socket at a loopback address makes the system answer from a loopback address,
// which is no local-network address; a target that is no IPv4 address gives none either.
TEST(RemoteStatus, NoLanAddressFromALoopbackOrInvalidProbeTarget) {
  auto env = no_relay();
  FakeTailscaleOnPath fake({.installed = false});
  for (const char* target : {"127.0.0.1", "not-an-address", ""}) {
    SCOPED_TRACE(target);
    ops::RemoteProbeOptions options;
    options.lan_probe_address = target;
    auto s = ops::remote_status(kPort, options);
    EXPECT_EQ(s.lanUrl, std::nullopt);
    // Neither relay nor serve address exists here, so without a local-network address nothing is
    // left to recommend.
    EXPECT_EQ(s.recommendedUrl, std::nullopt);
  }
}

// The local-network address offered is one the gateway listens on: none while it listens on loopback
// only (the default), the configured address itself, or the probed one for an unspecified bind.
TEST(RemoteStatus, TheLanAddressIsOneTheGatewayListensOn) {
  auto env = no_relay();
  FakeTailscaleOnPath fake({.installed = false});
  struct Case {
    std::string bind;
    std::optional<std::string> lan;
  };
  const std::string port = ":" + std::to_string(kPort);
  const std::vector<Case> cases = {
      {"127.0.0.1", std::nullopt},
      {"", std::nullopt},
      {" localhost ", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"127.0.0.2", std::nullopt},
      {"192.0.2.7", "http://192.0.2.7" + port},
      {"2001:db8::5", "http://[2001:db8::5]" + port},
      {"0.0.0.0", std::nullopt},  // probed: pointed at loopback here, so no local-network address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    ops::RemoteProbeOptions options;
    options.lan_probe_address = "127.0.0.1";
    options.bind = c.bind;
    auto s = ops::remote_status(kPort, options);
    EXPECT_EQ(s.lanUrl, c.lan);
    EXPECT_EQ(s.recommendedUrl, c.lan);
  }
  // With the default probe (this machine's own route out), a loopback bind still offers nothing.
  ops::RemoteProbeOptions loopback;
  EXPECT_EQ(ops::remote_status(kPort, loopback).lanUrl, std::nullopt);
}

// A file that was never written reads as empty text, which is what the rows without any `serve`
// call expect.
std::string serve_calls_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RemoteSetup, OutcomesTable) {
  struct Case {
    std::string name;
    FakeTailscale fake;
    std::optional<std::string> error;  // none: setup succeeds and the port ends up served
    std::string calls;                 // the `serve` invocations, one per line
  };
  auto with = [](auto change) {
    FakeTailscale f;
    // Set before the row's own change, so that the "already serving" row can turn it on again.
    f.serving = false;
    change(f);
    return f;
  };
  const std::string status = "serve status\n";
  const std::string current = "serve --bg 18800\n";
  const std::string legacy = "serve --bg https / http://127.0.0.1:18800\n";
  // Setup first asks whether the port is served, tries the current command if not, then the older
  // form if that fails, and reads the status again after success. An already served port therefore
  // shows two status calls and no change, and two failed commands show no closing status. While
  // the command is absent or not connected, `serve` is not called.
  const std::vector<Case> cases = {
      {"not installed", with([](auto& f) { f.installed = false; }),
       "Tailscale is not installed. Install it from https://tailscale.com/download, sign in, then re-run "
       "`quorvessan-world remote setup`.",
       ""},
      {"signed out", with([](auto& f) {
         // The name is known here, but the state alone decides that setup stops.
         f.status_json = R"({"BackendState":"NeedsLogin","Self":{"DNSName":"box.tail1.ts.net."}})";
       }),
       "Tailscale is installed but not connected. Open Tailscale and sign in, then re-run `quorvessan-world "
       "remote "
       "setup`.",
       ""},
      {"status unreadable", with([](auto& f) { f.status_exit = 1; }),
       "Tailscale is installed but not connected. Open Tailscale and sign in, then re-run `quorvessan-world "
       "remote "
       "setup`.",
       ""},
      {"already serving the port", with([](auto& f) { f.serving = true; }), std::nullopt, status + status},
      {"the current command", with([](auto&) {}), std::nullopt, status + current + status},
      {"falls back to the older command", with([](auto& f) { f.bg_exit = 1; }), std::nullopt,
       status + current + legacy + status},
      {"both commands fail", with([](auto& f) {
         // Both forms fail, and the message quotes what the older one, tried last, wrote to its
         // error output, with the outer blanks and the newline trimmed.
         f.bg_exit = 1;
         f.legacy_exit = 1;
         f.legacy_stderr = "  serve config denied: use sudo \n";
       }),
       "tailscale serve failed: serve config denied: use sudo", status + current + legacy},
  };
  auto env = no_relay();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTailscaleOnPath fake(c.fake);
    auto done = ops::run_setup(kPort);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.error);
    } else {
      ASSERT_TRUE(done) << done.error().joined();
      // The returned report describes the state after setup, so it already holds the new address.
      EXPECT_EQ(done->serveUrl, "https://box.tail1.ts.net");
      EXPECT_EQ(done->recommendedUrl, "https://box.tail1.ts.net");
    }
    // Comparing the whole file checks the order of the calls and that there was no further one.
    EXPECT_EQ(serve_calls_text(fake.calls_file()), c.calls);
  }
}

TEST(RemoteStatus, WrittenWithEveryKeyInOrderAndNullForAbsent) {
  ops::RemoteStatus empty;
  EXPECT_EQ(json::to_json(empty),
            R"({"relayUrl":null,"tailscaleInstalled":false,"tailscaleRunning":false,"tailscaleDnsName":null,)"
            R"("serveUrl":null,"lanUrl":null,"recommendedUrl":null})");
  // Filled by position in the order of the struct's members, which is also the order of the keys
  // in the text.
  ops::RemoteStatus full{"https://r/g/x", true, true, "box", "https://box", "http://192.168.1.5:18800",
                         "https://r/g/x"};
  EXPECT_EQ(
      json::to_json(full),
      R"({"relayUrl":"https://r/g/x","tailscaleInstalled":true,"tailscaleRunning":true,"tailscaleDnsName":"box",)"
      R"("serveUrl":"https://box","lanUrl":"http://192.168.1.5:18800","recommendedUrl":"https://r/g/x"})");
}

TEST(PairPayload, CompactWithUrlWorkspaceAndNumericVersionInOrder) {
  // Compared as text, so the key order, the absence of blanks and the unquoted 1 are all fixed for
  // whoever reads the payload.
  EXPECT_EQ(ops::pair_payload("http://192.168.1.5:18800", "default").dump(),
            R"({"url":"http://192.168.1.5:18800","workspace":"default","v":1})");
}

}  // namespace
}  // namespace qv::gateway
