// The director runner: the request a beat becomes (its prompts, token limit and temperature), the
// lane a director resolves to, one run against a loopback model server speaking the hosted wire
// format, and when a retry on the local lane is possible.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/heartbeat/director_runner.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/world/entity_prompt.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeModelServer;
using qv::test::ModelReply;
using qv::test::run_coro;

// Builds beats from one sample and checks the completion request made from them, first as a pure
// function and then by running the runner against a loopback server with scripted replies. The
// request always holds a system message followed by a user message, and the tests read them by
// that position. A run returns either trimmed text with the model and token counts from the reply,
// or an error. The retry is checked only for the setups in which none must be offered.
DirectorBeat sample_beat() {
  DirectorBeat b;
  b.director.id = "d-ops";
  b.director.name = "Olive";
  b.director.role = "operations lead";
  b.director.prompt = "Keep the owner honest.";
  b.entity.id = "e1";
  // The trailing space is deliberate input: the expected user prompt shows the name with the space
  // still inside its quotes.
  b.entity.name = "Bakery ";
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  b.now = *parse_rfc3339("2026-03-02T09:00:41.5Z");
  return b;
}

// Returns a reference into the request, so the request must outlive the text. at() throws if the
// message is missing instead of reading past the end.
const std::string& user_text(const llm::CompletionRequest& r) {
  return r.messages.at(1).content;
}
const std::string& system_text(const llm::CompletionRequest& r) {
  return r.messages.at(0).content;
}

TEST(BeatsDirectorRunner, RequestWithoutBrief) {
  DirectorBeat b = sample_beat();
  auto request = director_runner::build_request(b, "m1");
  EXPECT_EQ(request.model, "m1");
  EXPECT_EQ(request.max_tokens, 400u);
  // The sample director sets no temperature, and the request leaves it unset rather than filling
  // in a default.
  EXPECT_EQ(request.temperature, std::nullopt);
  EXPECT_FALSE(request.tools);
  EXPECT_FALSE(request.stream);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, llm::ChatRole::System);
  EXPECT_EQ(request.messages[1].role, llm::ChatRole::User);
  // The sample time is 09:00:41.5 and the prompt shows 09:00:41: the fraction of a second is
  // dropped, not rounded up.
  EXPECT_EQ(
      user_text(request),
      "A scheduled heartbeat just fired at 2026-03-02 09:00:41 UTC for the entity \"Bakery \". In one short "
      "paragraph (\u2264120 words), tell the user what they should know or do right now, drawing on the "
      "canonical entity, the active mission's narrative + pinned notes, and any lessons learned.\n\nNo "
      "greeting, no sign-off, no markdown formatting.");
  // The same assembled prompt every model working on an entity reads: the director's block (its
  // brief) and the entity's.
  prompt_assembly::PromptInput assembled;
  assembled.director = &b.director;
  assembled.entity = &b.entity;
  assembled.director_block = director_store::assemble_director_block;
  // Compares with the shared assembler's output instead of a literal, so a change of wording there
  // does not break this test.
  EXPECT_EQ(system_text(request), prompt_assembly::assemble_system_prompt(assembled));
  // This check and the next pin real content, which the comparison alone would not: two prompts
  // both lacking the director or the entity would still be equal.
  EXPECT_NE(system_text(request).find("Keep the owner honest."), std::string::npos);
  EXPECT_NE(system_text(request).find("Bakery"), std::string::npos);
  // The sample has no memories, so the section heading must be missing too, not left standing over
  // nothing.
  EXPECT_EQ(system_text(request).find("## Entity memory"), std::string::npos);
}

TEST(BeatsDirectorRunner, BriefRecentBeatsAndMemory) {
  // The two expected texts are compared with the ends of the prompts, so their place is checked
  // along with their wording.
  struct Case {
    const char* name;
    std::vector<std::string> recent;
    std::optional<std::string> standing;
    std::vector<std::string> memories;
    std::string user_tail;       // what the user prompt holds after the instruction
    std::string memory_section;  // what the system prompt ends with ("" when no section)
  };
  const std::vector<Case> cases = {
      {"numbered beats, blank kept",
       {"a", "", "c "},
       std::nullopt,
       {"", " x "},
       "\n1. a\n2. \n3. c\n\nNo greeting, no sign-off, no markdown formatting.",
       "\n\n## Entity memory\n- x"},
      {"standing brief only",
       {},
       std::string("  look at cash  "),
       {"  ", ""},
       "\n\nThis beat's standing brief: look at cash\n\nNo greeting, no sign-off, no markdown formatting.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorBeat b = sample_beat();
    // 0.25 has an exact binary form, so the equality check below is reliable for a float.
    b.director.temperature = 0.25f;
    // The review kind selects the instruction with the 150-word limit, where a beat without a
    // brief gets the one with 120.
    b.brief = BeatBrief{c.recent, c.standing, BeatConditionKind::Review};
    b.memories = c.memories;
    auto request = director_runner::build_request(b, "m1");
    EXPECT_EQ(request.temperature, 0.25f);
    const std::string& user = user_text(request);
    EXPECT_NE(user.find("\n\nIn \u2264150 words, review the period"), std::string::npos) << user;
    EXPECT_TRUE(user.ends_with(c.user_tail)) << user;
    const std::string& system = system_text(request);
    // Every string ends with the empty string, so ends_with would pass whatever the prompt held.
    // The case without a section therefore has to look for the heading's absence.
    if (c.memory_section.empty()) {
      EXPECT_EQ(system.find("## Entity memory"), std::string::npos);
    } else {
      EXPECT_TRUE(system.ends_with(c.memory_section)) << system;
    }
  }
}

// One provider, given by its base address and the name of the environment variable that holds its
// key, not the key itself.
config::AppConfig config_with(const std::string& base_url) {
  config::AppConfig c;
  c.llm_provider = "fake";
  c.llm_providers = {{"fake", {base_url, "QV_TEST_DIRECTOR_KEY"}}};
  return c;
}

// The smallest reply the run test needs. Its model name and token counts differ from anything in
// the request, so the test can tell that the result was read from the reply.
Json completion(const std::string& content) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"model", "director-1"},
          {"choices", Json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
}

TEST(BeatsDirectorRunner, RunsOnceOnTheDirectorsLane) {
  FakeModelServer server;
  // Replies are used in the order they are pushed: the first run gets text wrapped in white space,
  // the second gets white space alone.
  server.push(ModelReply::json(completion("\n  Order flour before Friday.  \n").dump()));
  server.push(ModelReply::json(completion(" \n\t ").dump()));
  auto config = std::make_shared<const config::AppConfig>(config_with(server.base_url() + "/v1"));
  auto world = ControlState::fresh("fake", server.base_url() + "/v1", "operator");
  // Declared before the runner because the key lookup holds a reference to it.
  std::vector<std::string> asked_keys;
  LlmDirectorRunner runner(
      config, world, std::make_shared<AdapterFactory>(std::make_shared<HttpClient>()),
      [&asked_keys](std::string_view env) {
        // Records the variable name it is asked for, which is checked at the end against the one
        // in the provider's settings.
        asked_keys.emplace_back(env);
        return std::string("sk-director");
      },
      nullptr);
  DirectorBeat b = sample_beat();
  // The provider name selects the lane and the model name goes out in the request.
  b.director.model_provider = "fake";
  b.director.model_name = "m1";

  auto ok = run_coro(runner.run(b));
  ASSERT_TRUE(ok) << ok.error().joined();
  // Outer white space and line breaks are removed from the reply.
  EXPECT_EQ(ok->content, "Order flour before Friday.");
  // This is the name the server reported; the request asked for "m1".
  EXPECT_EQ(ok->model, "director-1");
  EXPECT_EQ(ok->input_tokens, 12u);
  EXPECT_EQ(ok->output_tokens, 9u);
  auto blank = run_coro(runner.run(b));
  // A reply that is blank after trimming counts as a failed run, although the server answered
  // normally.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().joined(), "director returned empty content");

  auto requests = server.requests();
  // Two runs, two requests: the blank reply did not cause a second attempt.
  ASSERT_EQ(requests.size(), 2u);
  Json sent = Json::parse(requests[0].body);
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["max_tokens"], 400);
  EXPECT_EQ(asked_keys.front(), "QV_TEST_DIRECTOR_KEY");
}

TEST(BeatsDirectorRunner, LocalRetryOnlyWhenThereIsAnotherLocalLane) {
  struct Case {
    const char* name;
    std::string director_base_url;
    // Whether an "ollama" provider is added next to the director's own.
    bool ollama_configured;
  };
  // In the first two cases a local lane is configured, yet the director's own address already
  // counts as local, once by its port 11434 and once by its host name, so trying again would gain
  // nothing. In the third the director is elsewhere but there is no local lane to fall back on.
  const std::vector<Case> cases = {
      {"director already on the local server port", "http://127.0.0.1:11434/v1", true},
      {"director already on a lane named ollama", "http://ollama.internal/v1", true},
      {"no local lane configured", "http://127.0.0.1:9/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg = config_with(c.director_base_url);
    // Its address differs from the director's in both cases that use it, so comparing the two
    // addresses for equality would not be enough to rule out the retry.
    if (c.ollama_configured) cfg.llm_providers["ollama"] = {"http://127.0.0.1:9", "OLLAMA_API_KEY"};
    auto config = std::make_shared<const config::AppConfig>(cfg);
    auto world = ControlState::fresh("fake", c.director_base_url, "operator");
    LlmDirectorRunner runner(
        config, world, std::make_shared<AdapterFactory>(std::make_shared<HttpClient>()),
        [](std::string_view) { return std::string(); }, nullptr);
    DirectorBeat b = sample_beat();
    b.director.model_provider = "fake";
    b.director.model_name = "m1";
    // An empty optional means no retry was possible. A retry that was made and failed would hold a
    // value with an error inside, and so would not pass here.
    EXPECT_FALSE(run_coro(runner.run_local_retry(b)).has_value());
  }
}

}  // namespace
}  // namespace qv::gateway
