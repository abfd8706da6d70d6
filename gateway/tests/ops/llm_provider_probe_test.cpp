// Asking a model server for its models, against a loopback fake: the address asked, the key sent or
// not, and every answer shape and failure turned into ids or an error text.

#include "gateway/src/ops/llm_provider_probe.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/key_transport.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace llm_provider_probe_test {
namespace {

namespace probe = llm_provider_probe;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;

// Asks fake model servers for their model ids and checks the request sent, the choice between the
// two API styles, and the ids or error text that come back. The tests go through this helper,
// which runs the coroutine to its end and puts the timeout into the probe limits. The default of
// 20 seconds leaves slow machines room, while the timeout test passes a short one. A result holds
// either the ids in server order or an error, whose joined text is what the failure tests compare.
Result<std::vector<std::string>> fetch(
    HttpClient& http, std::string base, std::string key, std::string key_env,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
  probe::ProbeLimits limits;
  limits.timeout = timeout;
  return qv::test::run_coro(
      probe::fetch_model_ids(http, std::move(base), std::move(key), std::move(key_env), limits));
}

TEST(LlmProviderProbe, AsksTheRightAddressWithOrWithoutTheKey) {
  // Both answer shapes carry the same single id, so the expected ids are equal in all cases and
  // the recorded target shows which address was asked.
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target.ends_with("/api/tags"))
      return FakeResponse{200, "application/json", R"({"models":[{"name":"m"}]})"};
    return FakeResponse{200, "application/json", R"({"data":[{"id":"m"}]})"};
  });
  HttpClient http;
  const std::string base = server.base_url();
  struct Case {
    std::string base;
    std::string key;
    std::string key_env;
    std::string target;
    std::optional<std::string> authorization;
  };
  // Trailing slashes are dropped and a base that already ends in /v1 does not get it twice: base +
  // "/v1/" asks for /v1/models, not /v1/v1/models. Other path parts stay as typed, as /OlLaMa
  // does.
  const std::vector<Case> cases = {
      {base, "", "OPENAI_API_KEY", "/v1/models", std::nullopt},
      {base + "/", "sk-1", "OPENAI_API_KEY", "/v1/models", "Bearer sk-1"},
      {base + "//", "sk-1", "OPENAI_API_KEY", "/v1/models", "Bearer sk-1"},
      {base + "/v1/", "sk-1", "OPENAI_API_KEY", "/v1/models", "Bearer sk-1"},
      // Local model servers list without authentication, whatever key is at hand.
      {base, "sk-1", "OLLAMA_API_KEY", "/api/tags", std::nullopt},
      {base + "/OlLaMa/", "sk-1", "OPENAI_API_KEY", "/OlLaMa/api/tags", std::nullopt},
  };
  // One server serves all cases and records requests in order, so request i belongs to case i.
  // That holds while a fetch sends exactly one request; a retry would shift the later cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base + " " + c.key_env);
    auto ids = fetch(http, c.base, c.key, c.key_env);
    ASSERT_TRUE(ids) << ids.error().joined();
    EXPECT_EQ(*ids, std::vector<std::string>{"m"});
    const auto request = server.requests().at(i);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    const auto auth = request.headers.find("authorization");
    // A missing header becomes nullopt, which differs from a header that is present but empty.
    EXPECT_EQ(auth == request.headers.end() ? std::nullopt : std::optional<std::string>(auth->second),
              c.authorization);
  }
}

TEST(LlmProviderProbe, OllamaStyleTable) {
  struct Case {
    std::string base;
    std::string key_env;
    bool ollama;
  };
  // One sign is enough for a true: the exact variable name, the port 11434, or "ollama" in the
  // host in any letter case. The variable name is matched with case, so ollama_api_key does not
  // count, and port 1143 shows that a prefix of the port is not a match.
  for (const auto& c :
       {Case{"https://api.example.com", "OLLAMA_API_KEY", true},
        Case{"http://box:11434", "OPENAI_API_KEY", true}, Case{"https://my-OLLAMA.example.com", "X", true},
        Case{"https://api.example.com", "ollama_api_key", false},
        Case{"http://box:1143", "OPENAI_API_KEY", false}}) {
    EXPECT_EQ(probe::is_ollama_style_base(c.base, c.key_env), c.ollama) << c.base << " " << c.key_env;
  }
}

TEST(LlmProviderProbe, AnswersTable) {
  const std::string long_body(300, 'x');
  const std::string exactly(240, 'y');
  // "é" (two bytes) straddling byte 240.
  const std::string straddling = std::string(239, 'z') + "\u00e9tail";
  // An unset ids means the fetch must fail with the text in error. An empty vector is a success: a
  // server may have no models.
  struct Case {
    std::string name;
    bool ollama;
    FakeResponse answer;
    std::optional<std::vector<std::string>> ids;
    std::string error;
  };
  // Refusal bodies are trimmed before they are measured against 240 bytes. The tab, 240 y's and a
  // space make 242 bytes, yet fit after trimming and get no ellipsis; 300 x's are cut to 240 and
  // get one. In the straddling body the two-byte character starts after 239 bytes, so a cut at 240
  // would split it, and the text ends at 239 instead.
  const std::vector<Case> cases = {
      {"empty list", true, {200, "application/json", R"({"models":[]})"}, std::vector<std::string>{}, ""},
      {"elements without a name are skipped",
       true,
       {200, "application/json", R"({"models":[{"name":"a"},{"size":1},{"name":7},"x",{"name":"b"}]})"},
       std::vector<std::string>{"a", "b"},
       ""},
      {"ids in order",
       false,
       {200, "application/json", R"({"data":[{"id":"z"},{"id":"a"},{}]})"},
       std::vector<std::string>{"z", "a"},
       ""},
      {"data not an array",
       false,
       {200, "application/json", R"({"data":{}})"},
       std::nullopt,
       "unexpected OpenAI-style /v1/models shape"},
      {"models missing",
       true,
       {200, "application/json", R"({"data":[]})"},
       std::nullopt,
       "unexpected Ollama /api/tags shape"},
      {"not an object",
       true,
       {200, "application/json", "[1]"},
       std::nullopt,
       "unexpected Ollama /api/tags shape"},
      {"long refusal",
       false,
       {401, "text/plain", "  " + long_body + "\n"},
       std::nullopt,
       "HTTP 401: " + long_body.substr(0, 240) + "\u2026"},
      {"refusal of exactly the limit",
       false,
       {500, "text/plain", "\t" + exactly + " "},
       std::nullopt,
       "HTTP 500: " + exactly},
      {"cut before a split character",
       false,
       {403, "text/plain", straddling},
       std::nullopt,
       "HTTP 403: " + std::string(239, 'z') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const FakeRequest&) { return c.answer; });
    HttpClient http;
    // The base is a plain loopback address, so the variable name picks the API style here. The key
    // stays empty, as these cases are about answers.
    auto ids = fetch(http, server.base_url(), "", c.ollama ? "OLLAMA_API_KEY" : "OPENAI_API_KEY");
    if (c.ids) {
      ASSERT_TRUE(ids) << ids.error().joined();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().joined(), c.error);
    }
  }
}

TEST(LlmProviderProbe, TransportFailuresGiveTheClientsMessage) {
  HttpClient http;
  {
    FakeHttpServer server([](const FakeRequest&) {
      return FakeResponse{200, "application/json", "{not json"};
    });
    // The status is 200, so the failure has to come from reading the body as JSON.
    auto ids = fetch(http, server.base_url(), "", "OPENAI_API_KEY");
    ASSERT_FALSE(ids);
    EXPECT_NE(ids.error().joined().find("parse"), std::string::npos) << ids.error().joined();
  }
  {
    // The answer is held until the client has given up on it.
    std::atomic<bool> gave_up{false};
    // gave_up is declared before the server and so outlives the handler that reads it.
    FakeHttpServer server([&gave_up](const FakeRequest&) {
      qv::test::eventually([&] { return gave_up.load(); });
      return FakeResponse{200, "application/json", R"({"data":[]})"};
    });
    // 200 ms replaces the 20 second default, so the client gives up while the handler is still
    // waiting.
    auto ids = fetch(http, server.base_url(), "", "OPENAI_API_KEY", std::chrono::milliseconds(200));
    // Set after fetch has returned and before the server is destroyed, which lets the waiting
    // handler finish.
    gave_up = true;
    ASSERT_FALSE(ids);
    // The wording of a timeout is left open; it just must not be empty.
    EXPECT_FALSE(ids.error().joined().empty());
  }
  // A key never goes in clear to another machine; nothing is sent.
  auto refused = fetch(http, "http://192.0.2.1:8080", "sk-1", "OPENAI_API_KEY");
  ASSERT_FALSE(refused);
  // Matching the exact refusal text tells this case from a failed connection, which would also be
  // an error. The loopback cases above do send their key, so the refusal depends on where the
  // server is.
  EXPECT_EQ(refused.error().joined(), kKeyOverPlainHttpRefused);
}

}  // namespace
}  // namespace llm_provider_probe_test
}  // namespace qv::gateway
