/*
 * Runs small WebAssembly fixtures through the plug-in host and checks what each call returns or
 * which error it ends with. Most tests load a fixture under its own file name, call it with a text
 * argument and compare the output. The limits on fuel, memory and output come first, then the
 * calls a plug-in makes back into the host: reading files, sending HTTP requests and logging. The
 * HTTP tests talk to fake servers on loopback, whose recorded requests show what really went out.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "plugins/wasm_host.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::plugins {
namespace {

// A file that cannot be read marks the test as failed and yields empty bytes, so the caller goes
// on to the load step.
std::string fixture(const std::string& name) {
  auto bytes = read_file((qv::test::plugin_fixtures_dir() / (name + ".wasm")).string());
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : std::string();
}

// The one name picks the fixture file and is also the name the plug-in is called by. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::shared_ptr<WasmHost> host_with(const std::string& plugin, WasmHostConfig config = {}) {
  auto host = WasmHost::create(config);
  EXPECT_TRUE(host.has_value());
  auto loaded = (*host)->load_plugin_bytes(plugin, fixture(plugin));
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().joined());
  return *host;
}

// An unexpected success is shown by its first 40 bytes, so a large output does not flood the
// failure text, and the "<ok: " mark keeps it from matching an expected error.
std::string error_of(const Result<std::string>& r) {
  return r ? "<ok: " + r->substr(0, 40) + ">" : r.error().message();
}

TEST(WasmHost, EchoesArgumentsBack) {
  auto host = host_with("echo");
  // Covers text beyond ASCII, an empty object, no bytes at all, and 30,000 bytes, which still fit
  // in one 65,536-byte WebAssembly page.
  for (std::string args : {std::string(R"({"input":{"text":"héllo"}})"), std::string("{}"), std::string(),
                           std::string(30'000, 'a')}) {
    auto out = host->call_plugin("echo", args);
    ASSERT_TRUE(out.has_value()) << error_of(out);
    EXPECT_EQ(*out, args);
  }
}

TEST(WasmHost, EmptyResultIsNoOutput) {
  auto out = host_with("empty")->call_plugin("empty", "{}");
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(*out, "");
}

TEST(WasmHost, CallFailuresNameTheirCause) {
  struct Case {
    std::string plugin;
    std::string args;
    std::string error;
  };
  // The fixtures all load without complaint, since host_with expects that; the failures appear in
  // the call. The 70,000 bytes given to echo are more than one 65,536-byte page.
  const Case cases[] = {
      {"init_seven", "{}", "plugin_init returned 7"},
      {"no_init", "{}", "plugin missing export: plugin_init"},
      {"no_execute", "{}", "plugin missing export: plugin_execute"},
      {"no_memory", "{}", "plugin has no memory"},
      {"echo", std::string(70'000, 'a'), "plugin memory too small for args"},
      {"log_no_memory", "{}", "no memory"},
      {"bad_output", "{}", "out of bounds memory access"},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so no failure can affect the next.
    auto out = host_with(c.plugin)->call_plugin(c.plugin, c.args);
    EXPECT_EQ(error_of(out), c.error) << c.plugin;
  }
}

TEST(WasmHost, UnknownPluginAndUnknownImportFail) {
  auto host = host_with("unknown_import");
  EXPECT_EQ(error_of(host->call_plugin("echo", "{}")), "plugin not loaded: echo");
  // The load in host_with is expected to succeed, so an import the host does not know is reported
  // at the call.
  EXPECT_NE(error_of(host->call_plugin("unknown_import", "{}")).find("unknown import"), std::string::npos);
}

TEST(WasmHost, BytesThatAreNoModuleChangeNothing) {
  auto host = host_with("echo");
  // The name is one already loaded, so this would be a replacement; it fails while compiling.
  auto loaded = host->load_plugin_bytes("echo", "not wasm");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "compile WebAssembly module");
  EXPECT_EQ(host->call_plugin("echo", "hi").value_or(""), "hi");  // the earlier module stays
}

TEST(WasmHost, FuelEndsEndlessCode) {
  for (std::string plugin : {"spin", "spin_start", "recurse"}) {
    // Only the fuel is named here; the other settings keep their defaults.
    auto out = host_with(plugin, {.fuel = 200'000})->call_plugin(plugin, "{}");
    const std::string error = error_of(out);
    // The recursion may hit the interpreter's call depth before the fuel runs out; either ends it.
    if (plugin == "recurse" && error.find("call stack exhausted") != std::string::npos) continue;
    EXPECT_EQ(error, "all fuel consumed by WebAssembly") << plugin;
  }
}

TEST(WasmHost, FuelIsEnoughForOrdinaryWorkAndRenewedEachCall) {
  auto host = host_with("echo", {.fuel = 200});
  // The three calls share one host. A budget of 200 carried over from call to call would shrink
  // each time, while a renewed one gives each call the same start.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host->call_plugin("echo", "x").value_or("failed"), "x");
}

TEST(WasmHost, MemoryLimitTrapsGrowthAndRefusesLargeInstances) {
  EXPECT_EQ(error_of(host_with("grow")->call_plugin("grow", "{}")),
            "memory growth beyond the limit of 67108864 bytes refused");
  // The same module succeeds once the limit is 256 MiB, so the refusal above comes from the limit
  // and not from the module.
  auto roomy = host_with("grow", {.max_memory_bytes = 256 * 1024 * 1024});
  EXPECT_EQ(roomy->call_plugin("grow", "{}").value_or("failed"), "");
  // This module is refused with a different message from that of growth while running, though
  // loading its bytes succeeded.
  EXPECT_NE(error_of(host_with("big_memory")->call_plugin("big_memory", "{}")).find("exceeds the limit"),
            std::string::npos);
}

TEST(WasmHost, OutputIsCutAtTheCap) {
  auto out = host_with("big_output")->call_plugin("big_output", "{}");
  ASSERT_TRUE(out.has_value()) << error_of(out);
  // The size is compared first, which gives a short message when the cut is wrong; the cut output
  // counts as a success, not as an error.
  EXPECT_EQ(out->size(), kPluginOutputCap);
  EXPECT_EQ(*out, std::string(kPluginOutputCap, 'x'));
}

TEST(WasmHost, CallsShareNoState) {
  auto host = host_with("counter");
  EXPECT_EQ(host->call_plugin("counter", "{}").value_or(""), "11");
  // State left behind by the first call would change this second answer.
  EXPECT_EQ(host->call_plugin("counter", "{}").value_or(""), "11");
}

TEST(WasmHost, FileReadingAndHttpAreRefusedWhenOff) {
  test::TempDir dir;
  const std::string path = dir.write("secret.txt", "top secret");
  auto host = host_with("host_calls");
  // The first character of the argument picks the host call this fixture makes: 'f' reads the path
  // that follows, 'h' sends the JSON request, 'l' writes a log line. A refused call shows as the
  // output "-1", while the plug-in's own call still succeeds.
  EXPECT_EQ(host->call_plugin("host_calls", "f" + path).value_or(""), "-1");
  EXPECT_EQ(host->call_plugin("host_calls", R"(h{"url":"http://127.0.0.1:9/"})").value_or(""), "-1");
}

TEST(WasmHost, FileReadingWhenOn) {
  test::TempDir dir;
  const std::string small = dir.write("small.txt", "plug-in data");
  const std::string big = dir.write("big.txt", std::string(3 * 1024 * 1024, 'b'));
  auto host = host_with("host_calls", {.allow_read_file = true});
  EXPECT_EQ(host->call_plugin("host_calls", "f" + small).value_or(""), "plug-in data");
  // 1 MiB kept, which a one-page memory cannot hold.
  EXPECT_EQ(host->call_plugin("host_calls", "f" + big).value_or(""), "-1");
  // A missing file ends the call with an error, unlike the "-1" for data that does not fit; a
  // folder given as the path ends the same way.
  EXPECT_EQ(error_of(host->call_plugin("host_calls", "f" + dir.path().string() + "/missing")),
            "read file failed");
  EXPECT_EQ(error_of(host->call_plugin("host_calls", "f" + dir.path().string())), "read file failed");
}

// A host whose plug-ins may make requests, and a plug-in whose manifest asks for it. The guard lets
// through only the one fake server the test names, as the outgoing guard's test switch allows.
std::shared_ptr<WasmHost> requesting_host(const test::FakeHttpServer& server, bool granted = true,
                                          bool switched_on = true) {
  WasmHostConfig config{.allow_http_request = switched_on};
  config.http.address_guard.allowed_endpoints = {{"127.0.0.1", server.port()}};
  auto host = WasmHost::create(config).value();
  EXPECT_TRUE(
      host->load_plugin_bytes("host_calls", fixture("host_calls"), PluginGrants{.http_request = granted}));
  return host;
}

TEST(WasmHost, HttpRequestsReachTheServerAndAnswerStatusHeadersAndBody) {
  // The handler puts the request's body into its answer, so one round trip shows that both bodies
  // arrive.
  test::FakeHttpServer server([](const test::FakeRequest& r) {
    if (r.target == "/gone") return test::FakeResponse{404, "text/plain", "nothing here"};
    return test::FakeResponse{201, "application/json", "{\"seen\":\"" + r.body + "\"}"};
  });
  auto host = requesting_host(server);
  const std::string url = server.base_url() + "/items?q=1";
  auto out = host->call_plugin("host_calls", "h" + Json({{"method", "POST"},
                                                         {"url", url},
                                                         {"headers", {{"X-Token", "abc"}, {"X-Count", 1}}},
                                                         {"body", "hello"}})
                                                       .dump());
  ASSERT_TRUE(out.has_value()) << error_of(out);
  const Json answer = Json::parse(*out);
  EXPECT_EQ(answer["status"], 201);
  // Looked up in lower case, as the reply lower-cases header names.
  EXPECT_EQ(answer["headers"]["content-type"], "application/json");
  EXPECT_EQ(answer["body"], R"({"seen":"hello"})");
  EXPECT_EQ(answer.begin().key(), "status");  // keys in the order status, headers, body
  // Requests are recorded in order of arrival: this POST is at 0, the GET further down at 1.
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/items?q=1");
  EXPECT_EQ(sent.headers.at("x-token"), "abc");
  EXPECT_FALSE(sent.headers.contains("x-count"));  // not a string: left out
  EXPECT_EQ(sent.body, "hello");

  // A status outside 2xx is an answer, and a request without a method is a GET.
  auto missing = host->call_plugin("host_calls", "h" + Json({{"url", server.base_url() + "/gone"}}).dump());
  ASSERT_TRUE(missing.has_value()) << error_of(missing);
  EXPECT_EQ(Json::parse(*missing)["status"], 404);
  EXPECT_EQ(server.requests().at(1).method, "GET");
}

TEST(WasmHost, HttpRequestsAreRefusedAsTheHttpToolRefusesThem) {
  // Declared before `server`, whose handler captures it by reference to build the redirect, so it
  // also outlives that server. It is not among the allowed endpoints, and any request it records
  // would mean the guard let one through.
  test::FakeHttpServer other([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/plain", "reached"};
  });
  test::FakeHttpServer server([&](const test::FakeRequest&) {
    test::FakeResponse redirect;
    redirect.raw = "HTTP/1.1 302 Found\r\nLocation: " + other.base_url() +
                   "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return redirect;
  });
  auto host = requesting_host(server);
  // Only the start of each error is compared, as the text after it may hold details such as a port
  // or the JSON reader's message.
  const struct {
    std::string request;
    std::string error_start;
  } cases[] = {
      // Loopback, private and metadata addresses are not for plug-ins: only the one named fake is.
      {Json({{"url", other.base_url() + "/"}}).dump(),
       "http request failed: connecting to the address 127.0.0.1"},
      {Json({{"url", "http://169.254.169.254/latest/meta-data/"}}).dump(),
       "http request failed: connecting to the address 169.254.169.254"},
      {Json({{"url", "http://10.0.0.1:9/"}}).dump(),
       "http request failed: connecting to the address 10.0.0.1"},
      // A hop from the allowed server to another local port is judged again.
      {Json({{"url", server.base_url() + "/"}}).dump(),
       "http request failed: connecting to the address 127.0.0.1"},
      {Json({{"url", "file:///etc/passwd"}}).dump(), "http request failed: URL has no host"},
      {Json({{"url", "http:relative"}}).dump(), "http request failed: URL has no host"},
      {Json({{"url", server.base_url() + "/"}, {"headers", {{"Bad Name", "x"}}}}).dump(),
       "http request failed: invalid header name `Bad Name`"},
      {"not json", "invalid request JSON: "},
      {Json({{"method", "GET"}}).dump(), "missing url"},
      {Json({{"url", 5}}).dump(), "missing url"},
  };
  for (const auto& c : cases) {
    auto out = host->call_plugin("host_calls", "h" + c.request);
    EXPECT_TRUE(error_of(out).starts_with(c.error_start)) << c.request << " -> " << error_of(out);
  }
  EXPECT_TRUE(other.requests().empty());
  // Two cases aim at this server, but the one with the malformed header name fails before sending,
  // which leaves one request.
  EXPECT_EQ(server.requests().size(), 1u);  // the redirecting one, whose hop was refused
}

TEST(WasmHost, HttpNeedsTheHostSwitchAndTheManifestsPermission) {
  test::FakeHttpServer server([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/plain", "hi"};
  });
  const std::string request = "h" + Json({{"url", server.base_url() + "/"}}).dump();
  // Either half missing is enough for a refusal: first the permission is withheld with the switch
  // on, then it is granted with the switch off.
  EXPECT_EQ(requesting_host(server, /*granted=*/false)->call_plugin("host_calls", request).value_or(""),
            "-1");
  EXPECT_EQ(
      requesting_host(server, true, /*switched_on=*/false)->call_plugin("host_calls", request).value_or(""),
      "-1");
  EXPECT_TRUE(server.requests().empty());
}

TEST(WasmHost, AnAnswerTooLargeForThePluginsMemoryIsMinusOne) {
  test::FakeHttpServer server([](const test::FakeRequest&) {
    // The 70,000-byte body is below kPluginHttpBodyCap, so it is kept whole, but the reply built
    // around it is larger than a 65,536-byte page.
    return test::FakeResponse{200, "text/plain", std::string(70'000, 'x')};
  });
  auto out = requesting_host(server)->call_plugin("host_calls",
                                                  "h" + Json({{"url", server.base_url() + "/"}}).dump());
  EXPECT_EQ(out.value_or(error_of(out)), "-1");
  // The request did go out; only handing the answer to the plug-in failed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WasmHost, PluginLogLinesKeepTheirLevelAsAField) {
  // The pattern puts the log line's own level before its message, so "info" in the checks below is
  // the host's level and `level=` is the plug-in's.
  test::LogCapture log("quorvessan_world_plugins::host", spdlog::level::info, "%l %v");
  auto host = host_with("host_calls");
  // After 'l' comes one digit for the level and then the message: 3 is logged as warn, and 9 in
  // the next call as error.
  ASSERT_TRUE(host->call_plugin("host_calls", "l3careful").has_value());
  ASSERT_TRUE(host->call_plugin("host_calls", "l9boom").has_value());
  const std::string text = log.text();
  EXPECT_NE(text.find("info plugin_log level=warn msg=careful"), std::string::npos) << text;
  EXPECT_NE(text.find("info plugin_log level=error msg=boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::plugins
