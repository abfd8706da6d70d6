// What a chat turn shows the model first: the persona, the opening messages, the lessons recalled
// for the entity and the canonical block.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/chat/chat_context.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/chat/chat_test_support.hpp"
#include "memory/embedding.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;
using test::ChatWorld;
using test::make_entity;

// Checks what is put in front of the model as a chat turn starts. The first two tests call
// functions on plain values, while the ChatLessons fixture puts a lesson store on the database of
// its ChatWorld and recalls lessons through the state held there. A test that adds a service
// assigns the new state back to w.state, and the next call reads it from there. The vectors made
// here stand in for embeddings, and the slow embedder derives its vector from the length of the
// text, so a test can choose which lesson is nearest.
std::vector<float> axis(size_t i) {
  std::vector<float> v(1536, 0.0f);
  // The index must be below 1536, since operator[] does not check it. Two different indexes give
  // orthogonal vectors and equal ones give the same vector, so nearness is all or nothing.
  v[i] = 1.0f;
  return v;
}

// Answers the axis of the text's length after `delay`.
class SlowEmbedder : public memory::EmbeddingProvider {
 public:
  explicit SlowEmbedder(std::chrono::milliseconds delay) : delay_(delay) {}
  asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    // The wait suspends this coroutine instead of blocking its thread, so the caller's timeout can
    // run out in the meantime.
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(asio::use_awaitable);
    // Set after the wait and before the answer, so false means that no vector has been produced
    // yet.
    finished = true;
    co_return axis(text.size());
  }
  // Has to agree with the length of the vectors that axis builds.
  size_t dimensions() const override { return 1536; }
  // Atomic so that a test can read it while embed sets it, whichever threads the two run on.
  std::atomic<bool> finished{false};

 private:
  std::chrono::milliseconds delay_;
};

TEST(ChatContext, PersonaOfAnEntityOrOfTheWorkspace) {
  EXPECT_EQ(snapshot_for(std::nullopt), (EntitySnapshot{"",
                                                        "Workspace",
                                                        "Quorvessan's general workspace assistant.",
                                                        "Help the user think, plan, and capture.",
                                                        {"Collaborative"}}));
  Entity e = make_entity("e1", "default", "Acme");
  EXPECT_EQ(
      snapshot_for(e),
      (EntitySnapshot{"e1", "Acme", "Helpful assistant.", "Assist the user.", {"Conversational", "Direct"}}));
  e.profile = "";  // present though blank: taken as it is
  e.goals = " grow ";
  // The profile feeds the role and the goals feed the mission. An empty profile replaces "Helpful
  // assistant." instead of bringing it back, and the blanks around "grow" survive.
  EXPECT_EQ(snapshot_for(e).role, "");
  EXPECT_EQ(snapshot_for(e).mission, " grow ");
}

TEST(ChatContext, OpeningMessagesLayOutPromptHintHistoryAndMessage) {
  const auto none = build_initial_messages({}, "hello", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].role, llm::ChatRole::System);
  const std::string& prompt = none[0].content;
  EXPECT_TRUE(prompt.starts_with("You are Quorvessan \xE2\x80\x94 a hands-on AI workspace assistant."));
  EXPECT_TRUE(prompt.ends_with("never as a preamble."));
  // The size is in bytes, 2064 in all, and the dash at the start counts as three. Together with
  // the checks of both ends it catches an edit in the middle that changes the length.
  EXPECT_EQ(prompt.size(), 1914u + 150u);
  EXPECT_EQ(none[1].role, llm::ChatRole::User);
  EXPECT_EQ(none[1].content, "hello");

  Entity e = make_entity("e1", "default", " Acme ");
  e.description = "  ";
  e.profile = "";
  // The fourth argument is the UI hint and the fifth the canonical block, as the contents checked
  // further down show.
  const auto with_entity = build_initial_messages({}, " hi ", e, std::string(" \t"), std::string("  \n"));
  ASSERT_EQ(with_entity.size(), 2u);  // a blank canonical block and a blank hint add nothing
  // The blank description and the empty profile leave no line behind. The name keeps its own
  // blanks, hence the two spaces after "Name:".
  EXPECT_TRUE(
      with_entity[0].content.ends_with("\n\nActive project context:\n- Name:  Acme \nAnything the user asks "
                                       "to save defaults to this project unless "
                                       "they say otherwise."));
  EXPECT_EQ(with_entity[1].content, " hi ");

  e.description = " Widgets ";
  e.goals = " Grow ";
  e.profile = " Calm ";
  std::vector<CaptureChatMessage> history;
  // Even entries are the user's and odd ones the assistant's. Entries 22 and 23 are replaced
  // below, and one more is added to make 26.
  for (int i = 0; i < 25; ++i) history.push_back({i % 2 ? "assistant" : "user", "h" + std::to_string(i)});
  history[22] = {"system", "ignored"};
  history[23] = {"assistant", "   "};
  // Differs from the current message only by surrounding whitespace, so it counts as a repeat only
  // if it is trimmed before the comparison.
  history.push_back({"user", "  what now?\n"});
  const auto full = build_initial_messages(history, "what now?", e, std::string(" workspace:w "),
                                           std::string("\n## Canonical\n"));
  // Description, goal and persona are trimmed while the name is not.
  EXPECT_NE(full[0].content.find(
                "- Name:  Acme \n- Description: Widgets\n- Current goal: Grow\n- Persona / voice: Calm\n"),
            std::string::npos);
  ASSERT_GE(full.size(), 3u);
  // The canonical block comes before the hint, both trimmed, so the history starts at index 3.
  EXPECT_EQ(full[1].content, "## Canonical");
  EXPECT_EQ(full[2].content, "UI hint (do not quote): workspace:w");
  std::vector<std::string> rest;
  for (size_t i = 3; i < full.size(); ++i) rest.push_back(full[i].content);
  // The last 20 of 26 entries are h6..h21, h24 and the repeated current message; the system entry, the
  // blank one and the repeat are dropped, then the current message follows.
  std::vector<std::string> expected;
  for (int i = 6; i <= 21; ++i) expected.push_back("h" + std::to_string(i));
  expected.push_back("h24");
  expected.push_back("what now?");
  EXPECT_EQ(rest, expected);
  // Index 3 holds h6, an even entry and so the user's; h7 after it is the assistant's.
  EXPECT_EQ(full[3].role, llm::ChatRole::User);
  EXPECT_EQ(full[4].role, llm::ChatRole::Assistant);
  for (const auto& m : full) EXPECT_FALSE(m.tool_calls || m.tool_call_id);
}

class ChatLessons : public ::testing::Test {
 protected:
  void SetUp() override {
    lessons = std::make_shared<DirectorLessonsStore>(w.db);
    // The tables must exist before a test appends or recalls a lesson.
    ASSERT_TRUE(run_coro(lessons->init_schema()));
    w.state = w.state.with_director_lessons_store(lessons);
  }
  // ASSERT_TRUE needs a function that returns void. When it fails it leaves this helper, not the
  // test that called it.
  void add(std::string id, std::string director, std::string scope, std::string created_at,
           std::optional<std::vector<float>> embedding = std::nullopt) {
    DirectorLesson l;
    l.id = std::move(id);
    l.director_id = std::move(director);
    l.scope = std::move(scope);
    l.lesson = "lesson";
    l.source = "user";
    l.created_at = std::move(created_at);
    l.embedding = std::move(embedding);
    ASSERT_TRUE(run_coro(lessons->append_lesson(l)));
  }
  // Returns the ids in the order of the recall, so callers can check ranking as well as
  // membership.
  std::vector<std::string> recalled(std::string message,
                                    std::chrono::milliseconds timeout = kLessonEmbedTimeout) {
    std::vector<std::string> ids;
    for (const auto& l : run_coro(recall_chat_lessons(w.state, std::move(message), "default", "e1", timeout)))
      ids.push_back(l.id);
    return ids;
  }
  ChatWorld w;
  std::shared_ptr<DirectorLessonsStore> lessons;
};

TEST_F(ChatLessons, KeepsTheOperationsLessonsOfThisEntityOrGlobalUpToSix) {
  for (int i = 0; i < 10; ++i)
    add("g" + std::to_string(i), "operations", "global", "2025-01-01T00:00:0" + std::to_string(i) + "+00:00");
  add("mine", "operations", "entity:e1", "2025-01-02T00:00:00+00:00");
  add("theirs", "operations", "entity:e2", "2025-01-03T00:00:00+00:00");
  add("other", "finance", "global", "2025-01-04T00:00:00+00:00");
  // Of 13 lessons, "theirs" belongs to another entity and "other" to another director. They carry
  // the two latest dates, so a missing filter would put them first. Of the 11 left, the newest six
  // are "mine" and then g9 down to g5.
  EXPECT_EQ(recalled("anything"), (std::vector<std::string>{"mine", "g9", "g8", "g7", "g6", "g5"}));
}

TEST_F(ChatLessons, ASlowEmbeddingFallsBackToTheNewest) {
  // The older lesson is the near one and the newer lies on another axis, so whichever comes first
  // tells whether nearness or age decided.
  add("near", "operations", "global", "2025-01-01T00:00:00+00:00", axis(5));
  add("newest", "operations", "global", "2025-01-02T00:00:00+00:00", axis(900));
  w.state = w.state.with_embedding_provider(std::make_shared<SlowEmbedder>(std::chrono::milliseconds(10)));
  EXPECT_EQ(recalled("12345")[0], "near");  // the message's length picks axis 5
  // The embedding takes 500 ms against a limit of 50 ms, which leaves a wide margin for a busy
  // machine.
  auto slow = std::make_shared<SlowEmbedder>(std::chrono::milliseconds(500));
  w.state = w.state.with_embedding_provider(slow);
  // The recall answers without waiting for the late embedding, which still finishes on its own.
  bool embedded_before_answer = true;
  std::vector<DirectorLesson> got = run_coro([&]() -> asio::awaitable<std::vector<DirectorLesson>> {
    auto lessons =
        co_await recall_chat_lessons(w.state, "12345", "default", "e1", std::chrono::milliseconds(50));
    // Read inside the coroutine, right after the recall returns. Read after run_coro, the flag
    // could already have been set by the late embedding.
    embedded_before_answer = slow->finished;
    co_return lessons;
  }());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, "newest");
  EXPECT_FALSE(embedded_before_answer);
}

TEST_F(ChatLessons, CanonicalBlockNeedsAnEntityAndAMissionStore) {
  Entity e = make_entity("e1", "default", "Acme");
  // An entity without a store here, and a store without an entity further down: each call lacks
  // one of the two, so each condition is tested by itself.
  EXPECT_EQ(run_coro(build_canonical_block(w.state, "m", e)), std::nullopt);  // no mission store

  auto missions = std::make_shared<MissionStore>(w.db);
  ASSERT_TRUE(run_coro(missions->init_schema()));
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "Launch";
  m.status = MissionStatus::Active;
  m.narrative = "Underway";
  ASSERT_TRUE(run_coro(missions->upsert(m)));
  auto services = std::make_shared<WorldServices>();
  services->missions = missions;
  w.state = w.state.with_world_services(services);

  EXPECT_EQ(run_coro(build_canonical_block(w.state, "m", std::nullopt)), std::nullopt);
  auto block = run_coro(build_canonical_block(w.state, "m", e));
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("## Active entity (canonical)\n- Name: Acme"), std::string::npos);
  EXPECT_NE(block->find("## Active mission\n- Title: Launch\n\n### Story so far\nUnderway"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::chat
