// The start-up probe of the embedding candidates: order, failures and time-outs, and what it logs;
// then the whole step through the real binary against loopback embedding services.

#include "gateway/src/startup/embedding_probe.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_embedding.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::embedding_probe_test {
namespace {

namespace asio = boost::asio;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;

// Answers only after `delay`, well past the probe's limit in these tests.
class SlowEmbedding final : public memory::EmbeddingProvider {
 public:
  explicit SlowEmbedding(std::chrono::milliseconds delay) : delay_(delay) {}
  // The text is taken by value, so the coroutine frame owns it across the wait; a reference could
  // dangle by the time the vector is made.
  asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    // Counted before the wait, so a call that the probe gives up on is still counted.
    ++calls;
    // The timer runs on the caller's own executor and suspends only this coroutine. A blocking
    // sleep would hold the thread instead.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    // With as_tuple a cancelled wait comes back as an error value instead of an exception. The
    // value is dropped, so the coroutine simply goes on to its answer.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The late answer is a normal vector, so only the delay can make this candidate lose.
    co_return inner_.vector_for(text);
  }
  size_t dimensions() const override { return memory::kEmbeddingDimensions; }
  std::atomic<int> calls{0};

 private:
  std::chrono::milliseconds delay_;
  qv::test::HashEmbedding inner_;
};

// One run covers three outcomes in list order: a time-out, an error and an answer. The fourth
// candidate would answer too, so its zero count shows that the probe stops at the first success
// and does not ask all of them.
TEST(EmbeddingProbe, KeepsTheFirstThatAnswersAfterSlowAndFailingOnes) {
  // 600 ms against the limit of 100 ms passed below leaves a wide margin, so a busy machine does
  // not turn the time-out into an answer.
  auto slow = std::make_shared<SlowEmbedding>(std::chrono::milliseconds(600));
  auto failing = std::make_shared<qv::test::HashEmbedding>();
  // The fake refuses the texts held in `failing`. The entry must be the very text that the probe
  // sends, otherwise this candidate would answer and be kept.
  failing->failing.insert(std::string(kEmbeddingProbeText));
  auto answering = std::make_shared<qv::test::HashEmbedding>();
  auto never = std::make_shared<qv::test::HashEmbedding>();
  // The list order is the order of asking, and each label comes back both in the log lines and in
  // the chosen candidate.
  std::vector<memory::EmbeddingCandidate> candidates{{"default LLM base", slow},
                                                     {"openai provider entry", failing},
                                                     {"gemini embedContent", answering},
                                                     {"spare", never}};
  // Must exist before the probe runs. The pattern puts the level before the message, which is why
  // the expected lines start with "warning". Info lines are captured too, so an extra one on this
  // logger would fail the exact comparison.
  qv::test::LogCapture log("quorvessan_world::startup", spdlog::level::info, "%l %v");
  auto chosen = qv::test::run_coro(probe_embedding_candidates(candidates, std::chrono::milliseconds(100)));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->label, "gemini embedContent");
  // Compares the pointers: the caller gets the same provider object it passed in, not an equal
  // one.
  EXPECT_EQ(chosen->provider, answering);
  EXPECT_EQ(answering->calls, 1);
  EXPECT_EQ(never->calls, 0);  // nothing after the one kept is asked
  // The whole list is compared, so the order and the number of lines count as well. A time-out has
  // its own wording and no error field, while a refusal carries the provider's error text.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning embedding candidate probe timed out; trying next candidate=default LLM base",
                "warning embedding candidate failed probe; trying next candidate=openai provider entry "
                "error=embedding refused for the test"}));
}

// Both ways to end up with nothing give an empty optional: a list without candidates, and a list
// whose only candidate refuses. These calls leave out the time limit and so use its default.
TEST(EmbeddingProbe, NoCandidateAndNoAnswerKeepNothing) {
  EXPECT_FALSE(qv::test::run_coro(probe_embedding_candidates({})).has_value());
  auto failing = std::make_shared<qv::test::HashEmbedding>();
  failing->failing.insert(std::string(kEmbeddingProbeText));
  auto chosen = qv::test::run_coro(probe_embedding_candidates({{"default LLM base", failing}}));
  EXPECT_FALSE(chosen.has_value());
  // Exactly one call: a refused candidate is not asked a second time.
  EXPECT_EQ(failing->calls, 1);
}

// ---- through the real binary ----

std::string vector_json() {
  // A vector of the full dimension count with 1.0 first and 0.0 elsewhere. It has length one, so
  // it is neither a wrong-sized nor an all-zero answer.
  Json values = Json::array();
  for (size_t i = 0; i < memory::kEmbeddingDimensions; ++i) values.push_back(i == 0 ? 1.0 : 0.0);
  return values.dump();
}

// An OpenAI-compatible embeddings service: 401 for any key but `key`.
FakeHttpServer::Handler embeddings_service(std::string key) {
  // The key is moved into the handler, which the server calls long after this function has
  // returned.
  return [key = std::move(key)](const FakeRequest& r) {
    // The tests configure a base that ends in "/v1", so only a gateway that appends "/embeddings"
    // to it gets past this line.
    if (r.target != "/v1/embeddings") return FakeResponse{404, "text/plain", "no such path"};
    // The count comes first because `at` throws when the header is absent; a request without a key
    // thus gets the 401 as well.
    if (r.headers.count("authorization") == 0 || r.headers.at("authorization") != "Bearer " + key) {
      return FakeResponse{401, "application/json", R"({"error":{"message":"bad key"}})"};
    }
    return FakeResponse{200, "application/json", R"({"data":[{"embedding":)" + vector_json() + "}]}"};
  };
}

// A gateway whose default model base is `default_base` with the key variable QV_TEST_EMBED_KEY and
// whose "openai" entry points at `openai_base` with QV_TEST_OPENAI_KEY.
test::GatewayProcess start_gateway(qv::test::TempDir& dir, const std::string& default_base,
                                   const std::string& openai_base,
                                   std::vector<std::pair<std::string, std::string>> env,
                                   const std::string& memory_table = "") {
  // The file names the key variables and not the keys, whose values arrive through `env`.
  // `memory_table` comes last and brings its own table header, so its settings do not fall into
  // the openai table.
  const std::string config =
      "[llm]\nprovider = \"openai\"\nbase_url = \"" + default_base +
      "\"\napi_key_env = \"QV_TEST_EMBED_KEY\"\n\n[llm.providers.openai]\nbase_url = \"" + openai_base +
      "\"\napi_key_env = \"QV_TEST_OPENAI_KEY\"\n" + memory_table;
  test::GatewayOptions options;
  options.args = {"--config", dir.write("quorvessan_world.toml", config)};
  options.env = std::move(env);
  // Never a hosted service from a test, whatever the machine's environment holds.
  options.env.emplace_back("GEMINI_API_KEY", "");
  return test::GatewayProcess::start(options);
}

// The default base gets "sk-default" but accepts only "another-key", so it answers 401 and the
// probe moves on to the openai entry, whose key fits.
TEST(EmbeddingProbeEndToEnd, TheFirstAnsweringCandidateIsKept) {
  FakeHttpServer refusing(embeddings_service("another-key"));
  FakeHttpServer answering(embeddings_service("sk-openai"));
  qv::test::TempDir dir;
  auto gw = start_gateway(dir, refusing.base_url() + "/v1", answering.base_url() + "/v1",
                          {{"QV_TEST_EMBED_KEY", "sk-default"}, {"QV_TEST_OPENAI_KEY", "sk-openai"}});
  // Taken before the stop: the probe's lines must already be there once the gateway has started.
  const std::string out = gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_NE(
      out.find(
          "embedding candidate failed probe; trying next candidate=default LLM base error=embeddings API "
          "error 401 Unauthorized"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Embedding provider enabled (semantic recall) provider=openai provider entry"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("semantic recall disabled"), std::string::npos) << out;
  // Checked with ASSERT because the next line indexes the first request.
  ASSERT_EQ(answering.requests().size(), 1u);
  EXPECT_EQ(Json::parse(answering.requests()[0].body)["input"], "startup probe");
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(out.find("sk-openai"), std::string::npos);  // keys are never logged
}

// Both configured bases point at a service that accepts neither key, so the probe ends without a
// provider. The gateway must still start, log the reason, post one alert and stop with exit code
// 0.
TEST(EmbeddingProbeEndToEnd, NoCandidatePassingAlertsTheOperator) {
  FakeHttpServer refusing(embeddings_service("another-key"));
  FakeHttpServer hook([](const FakeRequest&) { return FakeResponse{200, "text/plain", "ok"}; });
  qv::test::TempDir dir;
  // The two entries share a URL but hold different keys. The single request expected below shows
  // that the URL alone makes them the same candidate.
  auto gw = start_gateway(dir, refusing.base_url() + "/v1", refusing.base_url() + "/v1",
                          {{"QV_TEST_EMBED_KEY", "sk-default"},
                           {"QV_TEST_OPENAI_KEY", "sk-openai"},
                           {"ALERT_WEBHOOK_URL", hook.base_url() + "/alert"}});
  // The alert is waited for before the stop, so the test does not depend on when it is sent during
  // start-up.
  ASSERT_TRUE(test::eventually([&] { return !hook.requests().empty(); })) << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  const std::string out = gw.output();
  EXPECT_NE(
      out.find("vector_search enabled but no embeddings-capable provider passed the startup probe (default "
               "base: " +
               refusing.base_url() + "/v1); semantic recall disabled"),
      std::string::npos)
      << out;
  // The "openai" entry with the default base's URL is the same service: asked once, not twice.
  EXPECT_EQ(refusing.requests().size(), 1u);
  ASSERT_EQ(hook.requests().size(), 1u);
  // Parsed values are compared, so it makes no difference whether the dash is sent as UTF-8 or as
  // an escape.
  EXPECT_EQ(
      Json::parse(hook.requests()[0].body),
      Json({{"text",
             ":warning: Quorvessan gateway \u2014 embedding provider startup probe failed: no candidate "
             "passed probe; semantic recall disabled for this process"}}));
}

// The service would accept the default key, and a failed probe would reach the hook, so a probe of
// either outcome would leave a trace.
TEST(EmbeddingProbeEndToEnd, VectorSearchOffProbesNothing) {
  FakeHttpServer answering(embeddings_service("sk-default"));
  FakeHttpServer hook([](const FakeRequest&) { return FakeResponse{200, "text/plain", "ok"}; });
  qv::test::TempDir dir;
  auto gw =
      start_gateway(dir, answering.base_url() + "/v1", answering.base_url() + "/v1",
                    {{"QV_TEST_EMBED_KEY", "sk-default"}, {"ALERT_WEBHOOK_URL", hook.base_url() + "/alert"}},
                    "\n[memory]\nvector_search = false\n");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  // Read after the stop, so the absence checks cover the whole run, including shutdown.
  const std::string out = gw.output();
  EXPECT_TRUE(answering.requests().empty());
  EXPECT_TRUE(hook.requests().empty());
  EXPECT_EQ(out.find("Embedding provider"), std::string::npos) << out;
  // This phrase is part of both the "enabled" and the "disabled" message, so neither may appear.
  EXPECT_EQ(out.find("semantic recall"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::gateway::embedding_probe_test
