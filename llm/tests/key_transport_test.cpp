// Every model adapter that sends a key sends it only where a key may travel: over plain http only to
// this machine as the URL writes it, never to a URL the parser cannot read, and refuses before a
// single byte leaves, for whole answers and streams alike.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/key_transport.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"
#include "llm/tests/provider_calls.hpp"
#include "testing/fake_model_server.hpp"

namespace qv::llm {
namespace key_transport_test {

using qv::test::FakeModelServer;

CompletionRequest keyed_hello() {
  CompletionRequest req;
  req.model = "m-1";
  req.messages = {{ChatRole::User, "hi", {}, {}}};
  return req;
}

using MakeProvider =
    std::function<std::unique_ptr<LlmProvider>(std::string base, std::shared_ptr<HttpClient>)>;

TEST(ModelKeyTransport, EveryAdapterRefusesBeforeAnyByteLeaves) {
  FakeModelServer server;
  const std::string port = std::to_string(server.port());
  const std::vector<std::pair<const char*, MakeProvider>> adapters = {
      {"openai",
       [](std::string base, std::shared_ptr<HttpClient> c) {
         return std::make_unique<OpenAiProvider>("sk-1", std::move(base), std::move(c));
       }},
      {"anthropic",
       [](std::string base, std::shared_ptr<HttpClient> c) {
         return std::make_unique<AnthropicProvider>("sk-1", std::move(base), std::move(c));
       }},
      {"google",
       [](std::string base, std::shared_ptr<HttpClient> c) {
         return std::make_unique<GoogleProvider>("sk-1", std::move(base), std::move(c));
       }},
  };
  struct Base {
    std::string url;
    std::string_view refusal;
  };
  // "models.localhost" would reach the fake (the HTTP client resolves it to loopback), but it is not
  // this machine as written; the braces make a URL the parser cannot read though libcurl sends it.
  const std::vector<Base> bases = {{"http://models.localhost:" + port + "/v1", kKeyOverPlainHttpRefused},
                                   {"http://127.0.0.1:" + port + "/v1/{x}", kKeyToUnreadableUrlRefused}};
  auto client = std::make_shared<HttpClient>();
  for (const auto& [name, make] : adapters) {
    for (const auto& base : bases) {
      SCOPED_TRACE(std::string(name) + " " + base.url);
      auto provider = make(base.url, client);
      auto whole = test::complete_now(*provider, keyed_hello());
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().chain().back(), base.refusal) << whole.error().joined();
      auto req = keyed_hello();
      req.stream = true;
      auto streamed = test::stream_now(*provider, req);
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().chain().back(), base.refusal) << streamed.error().joined();
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace key_transport_test
}  // namespace qv::llm
