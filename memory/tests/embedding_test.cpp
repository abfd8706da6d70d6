/*
 * Drives the OpenAI-style and Gemini embedding providers against an in-process HTTP server, so the
 * exact bytes sent and the handling of each canned reply can be checked offline. A test builds a
 * provider from a key, a base URL and the network pool, runs its embed coroutine to completion,
 * then looks at the vector or error and at the requests the server recorded. An empty request list
 * is the proof that a refusal came before anything was sent. The last test makes no calls: it only
 * reads the labels and order of the candidate list built from addresses and resolved keys.
 */
#include "memory/embedding.hpp"

#include <map>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::memory {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::run_coro;

// Builds the text of a JSON array of n numbers in which just the first two can be chosen and the
// rest are zero. floats_json(4, 3.0f, 4.0f) holds 3, 4, 0, 0, so a test can predict the vector's
// length and norm by hand.
std::string floats_json(size_t n, float first = 0.5f, float second = 0.0f) {
  Json values = Json::array();
  for (size_t i = 0; i < n; ++i) values.push_back(i == 0 ? first : (i == 1 ? second : 0.0f));
  return values.dump();
}

// The reply carries a second, one-number embedding and an unknown field "x". The call must still
// succeed with 1536 numbers, so the first data item is the one used and the extras do no harm.
TEST(ApiEmbedding, SpeaksTheOpenAiWireFormat) {
  BlockingPools pools;
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{
        200, "application/json",
        R"({"data":[{"embedding":)" + floats_json(1536, 3.0f) + R"(},{"embedding":[1]}],"x":1})"};
  });
  // The three trailing slashes must collapse: the recorded target is /v1/embeddings, with a single
  // slash at the join.
  auto provider = make_api_embedding("sk-test", server.base_url() + "/v1///", pools.net());
  EXPECT_EQ(provider->dimensions(), 1536u);
  auto v = run_coro(provider->embed("hello"));
  ASSERT_TRUE(v) << v.error().joined();
  ASSERT_EQ(v->size(), 1536u);
  EXPECT_EQ((*v)[0], 3.0f);  // not normalised
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/embeddings");
  EXPECT_EQ(req.headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.body, R"({"model":"text-embedding-3-small","input":"hello","encoding_format":"float"})");
}

// Each row pairs a canned reply with the error it must produce. expected_message is compared whole
// with the outermost message, while expected_inside is only searched for in the joined chain,
// because the parser's own wording sits below "parse embeddings response". An empty
// expected_inside skips that search.
TEST(ApiEmbedding, FailuresCarryThePartsTexts) {
  BlockingPools pools;
  struct Case {
    FakeResponse response;
    std::string expected_message;
    std::string expected_inside;
  } cases[] = {
      {{401, "application/json", R"({"error":{"message":"bad key"}})"},
       R"(embeddings API error 401 Unauthorized: {"error":{"message":"bad key"}})",
       ""},
      {{200, "application/json", R"({"data":[]})"}, "embeddings response had no data", ""},
      {{200, "application/json", R"({"data":[{"embedding":)" + floats_json(1024) + "}]}"},
       "unexpected embedding dimension 1024 (expected 1536)",
       ""},
      {{200, "text/plain", "not json"}, "parse embeddings response", "line 1"},
  };
  for (const auto& c : cases) {
    // A new server per row keeps replies apart. The handler captures c by reference, which holds
    // because the server is destroyed at the end of the same iteration.
    FakeHttpServer server([&](const FakeRequest&) { return c.response; });
    auto v = run_coro(make_api_embedding("k", server.base_url(), pools.net())->embed("x"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.expected_message);
    if (!c.expected_inside.empty()) {
      EXPECT_NE(v.error().joined().find(c.expected_inside), std::string::npos);
    }
  }
}

// Both providers must refuse a plain http base unless its host, as written, is this machine. The
// refusal is matched by its words in the joined error, since the outer message may differ between
// the two.
TEST(ApiEmbedding, TheKeyGoesOverPlainHttpOnlyToThisMachineAsWritten) {
  BlockingPools pools;
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"data":[{"embedding":)" + floats_json(1536) + "}]}"};
  });
  const std::string port = std::to_string(server.port());
  // "models.localhost" reaches the fake (the HTTP client resolves it to loopback), yet only the
  // written form counts; the braces make a URL the parser cannot read.
  for (const std::string& base :
       {"http://models.localhost:" + port + "/v1", "http://127.0.0.1:" + port + "/v1/{x}"}) {
    auto openai = run_coro(make_api_embedding("sk-test", base, pools.net())->embed("x"));
    ASSERT_FALSE(openai) << base;
    EXPECT_NE(openai.error().joined().find("refusing to send an API key"), std::string::npos)
        << openai.error().joined();
    auto gemini = run_coro(make_gemini_embedding("gk", base, pools.net())->embed("x"));
    ASSERT_FALSE(gemini) << base;
    EXPECT_NE(gemini.error().joined().find("refusing to send an API key"), std::string::npos)
        << gemini.error().joined();
  }
  // Four refused calls went to addresses that carry the server's own port, so an empty list shows
  // the key never left. The call after it is the control: the same server does answer a loopback
  // base, and exactly one request is recorded.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(run_coro(make_api_embedding("sk-test", server.base_url() + "/v1", pools.net())->embed("x")));
  EXPECT_EQ(server.requests().size(), 1u);
}

// CR and LF end a header line in HTTP, so a key containing them would be read as two headers. The
// request must fail before it is sent, and the outer message names the endpoint without repeating
// the key.
TEST(ApiEmbedding, KeyWithAControlCharacterIsRefusedBeforeSending) {
  BlockingPools pools;
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "application/json", "{}"}; });
  auto v = run_coro(make_api_embedding("sk\r\nX-Injected: 1", server.base_url(), pools.net())->embed("x"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "embeddings request to " + server.base_url() + "/embeddings");
  EXPECT_TRUE(server.requests().empty());
  // Tab is the control character a header value may contain; DEL (0x7f) is refused although it
  // lies above the printable range.
  EXPECT_TRUE(valid_header_value("a\tb"));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

// Unlike the OpenAI-style provider, this one scales its result to length 1. The reply starts 3, 4
// and is zero after that, so its length is 5 and the first two numbers become 3/5 = 0.6 and 4/5 =
// 0.8.
TEST(GeminiEmbedding, SpeaksEmbedContentAndNormalises) {
  BlockingPools pools;
  FakeHttpServer server([](const FakeRequest& r) {
    // The key is checked inside the handler: a wrong value gets a 403, which would make the embed
    // call below fail.
    if (r.headers.at("x-goog-api-key") != "gk") return FakeResponse{403, "application/json", "{}"};
    return FakeResponse{200, "application/json",
                        R"({"embedding":{"values":)" + floats_json(1536, 3.0f, 4.0f) + "}}"};
  });
  auto v = run_coro(make_gemini_embedding("gk", server.base_url() + "/v1beta/", pools.net())->embed("hi"));
  ASSERT_TRUE(v) << v.error().joined();
  EXPECT_FLOAT_EQ((*v)[0], 0.6f);
  EXPECT_FLOAT_EQ((*v)[1], 0.8f);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-embedding-001:embedContent");
  EXPECT_EQ(
      req.body,
      R"({"model":"models/gemini-embedding-001","content":{"parts":[{"text":"hi"}]},"outputDimensionality":1536})");
  // An all-zero vector has length 0 and cannot be scaled. It must come back unchanged; dividing by
  // the length would fill it with NaN, which never compares equal.
  FakeHttpServer zeros([](const FakeRequest&) {
    return FakeResponse{200, "application/json",
                        R"({"embedding":{"values":)" + floats_json(1536, 0.0f) + "}}"};
  });
  auto z = run_coro(make_gemini_embedding("gk", zeros.base_url(), pools.net())->embed("hi"));
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, std::vector<float>(1536, 0.0f));
  // A reply of the wrong length is an error that states both sizes, not a vector that is padded or
  // cut.
  FakeHttpServer short_vec([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"embedding":{"values":[1,2]}})"};
  });
  auto s = run_coro(make_gemini_embedding("gk", short_vec.base_url(), pools.net())->embed("hi"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected gemini embedding dimension 2 (expected 1536)");
}

// Reduces the candidates to their labels, in order. The strings are copied out, so the result does
// not depend on the local pools, which end with this call.
std::vector<std::string> labels(const EmbeddingCandidateInputs& in) {
  BlockingPools pools;
  std::vector<std::string> out;
  for (const auto& c : embedding_candidates(in, pools.net())) out.push_back(c.label);
  return out;
}

// One input is changed step by step, so each expectation builds on the edits before it. The
// resolver captures keys by reference, which is why erasing a key near the end takes effect
// without rebuilding the input.
TEST(EmbeddingCandidates, OrderAndExclusions) {
  std::map<std::string, std::string> keys{
      {"OPENAI_API_KEY", "sk"}, {"GEMINI_API_KEY", "gk"}, {"LOCAL", "dummy"}};
  // The contains check keeps operator[] from inserting an empty entry for an unknown name; a
  // missing key resolves to an empty string.
  auto resolve = [&](const std::string& k) { return keys.contains(k) ? keys[k] : std::string(); };
  EmbeddingCandidateInputs in{
      .default_base_url = "https://api.openai.com/v1",
      .default_key_env = "OPENAI_API_KEY",
      .openai_entry = EmbeddingCandidateInputs::Entry{"https://proxy.example/v1", "OPENAI_API_KEY"},
      .resolve_key = resolve,
      .gemini_base_url = std::nullopt};
  EXPECT_EQ(labels(in),
            (std::vector<std::string>{"default LLM base", "openai provider entry", "gemini embedContent"}));
  // The entry equal to the default base (ignoring case) is skipped even when the default has no key.
  in.openai_entry->base_url = "HTTPS://API.OPENAI.COM/V1";
  // "MISSING" resolves to an empty string, which rules out the default. The entry's own key still
  // resolves to "sk", so it is the matching address that excludes it.
  in.default_key_env = "MISSING";
  EXPECT_EQ(labels(in), (std::vector<std::string>{"gemini embedContent"}));
  // A local model server is not a default candidate; its keyless "dummy" never counts.
  in.default_base_url = "http://127.0.0.1:11434/v1";
  // The default base has moved, so the entry no longer equals it and returns to the list.
  in.default_key_env = "LOCAL";
  EXPECT_EQ(labels(in), (std::vector<std::string>{"openai provider entry", "gemini embedContent"}));
  // Here the default has a real key, so its absence from the list comes from the host, matched
  // regardless of case. With the entry reset and the Gemini key erased, no candidate is left.
  in.default_base_url = "http://OLLAMA.lan/v1";
  in.default_key_env = "OPENAI_API_KEY";
  in.openai_entry.reset();
  keys.erase("GEMINI_API_KEY");
  EXPECT_TRUE(labels(in).empty());
}

}  // namespace
}  // namespace qv::memory
