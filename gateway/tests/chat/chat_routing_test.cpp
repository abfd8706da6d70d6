// After a personal-space turn: filing the message to another entity, proposing one, or nothing.
#include <gtest/gtest.h>

#include "gateway/src/chat/chat_routing.hpp"
#include "gateway/tests/chat/chat_test_support.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;
using test::make_entity;
using test::personal_space;

TEST(ChatRouting, NameMentionFindsTheFirstNameOfThreeBytesOrMore) {
  // The names cover the matching rules. "AI" has two bytes and is passed over even when the
  // message contains it. The padded "  Ünicorn " must match after trimming and with case folded
  // beyond ASCII.
  const std::vector<Entity> entities{make_entity("a", "default", "AI"),
                                     make_entity("b", "default", "  Ünicorn "),
                                     make_entity("c", "default", "Acme")};
  struct Case {
    const char* message;
    std::optional<std::string> found;
  };
  // A match may sit inside a longer word, as in "acmeville". When two names occur, the order of
  // the entity list decides, not the place in the message: "acme and ünicorn" gives b because b
  // stands before c.
  for (const Case& c :
       {Case{"ask the AI team", std::nullopt}, Case{"the ÜNICORN launch", "b"}, Case{"acmeville plans", "c"},
        Case{"nothing here", std::nullopt}, Case{"acme and ünicorn", "b"}}) {
    auto found = name_mention(entities, c.message);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.found) << c.message;
  }
}

// The arguments of one call to deps.file, kept so that a test can check what would have been filed
// and for whom.
struct Filing {
  std::string workspace_id;
  std::optional<std::string> actor;
  capture::CreateCaptureRequest request;
};

// Runs the routing with both of its dependencies replaced: suggest returns whatever the test put
// in suggestion, and file records the call instead of storing a capture.
class ChatRoutingTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    Entity gone = make_entity("gone", "default", "Gonezo");
    // The upper-case status must still keep this entity out of the candidates.
    gone.status = "DELETED";
    // One entity of each kind: the caller's own space, another user's space, an ordinary entity,
    // one owned by a different workspace and a deleted one. Only beta may reach suggest.
    w.set_entities({personal_space("me", "default", "alice"), personal_space("bobs", "default", "bob"),
                    make_entity("beta", "default", "Beta Corp"), make_entity("far", "acme", "Faraway"),
                    gone});
    deps.suggest = [this](const RawCapture& capture, const std::vector<Entity>& candidates) {
      seen_capture = capture;
      // Cleared on every call, so seen holds the candidates of the latest call alone.
      seen.clear();
      for (const auto& e : candidates) seen.push_back(e.id);
      return suggestion;
    };
    deps.file = [this](std::string ws, std::optional<std::string> actor,
                       capture::CreateCaptureRequest request) -> asio::awaitable<std::optional<std::string>> {
      // Recorded before the failure check, so a failed filing still counts as an attempt.
      filings.push_back(Filing{std::move(ws), std::move(actor), std::move(request)});
      if (filing_fails) co_return std::nullopt;
      co_return std::string("cap-1");
    };
  }
  // Runs one turn as alice in the default workspace. An id that is not in the world, like no id at
  // all, gives a turn without an entity.
  std::optional<ChatRouting> route(std::optional<std::string> entity_id, std::string message) {
    std::optional<Entity> entity;
    if (entity_id) {
      entity = w.world->entities.read([&](const std::vector<Entity>& all) {
        for (const auto& e : all)
          if (e.id == *entity_id) return std::optional<Entity>(e);
        return std::optional<Entity>();
      });
    }
    return run_coro(
        compute_chat_routing(*w.world, "default", std::string("alice"), entity, std::move(message), deps));
  }

  test::ChatWorld w;
  RoutingDeps deps;
  capture::RouteSuggestion suggestion;
  RawCapture seen_capture;
  std::vector<std::string> seen;
  std::vector<Filing> filings;
  bool filing_fails = false;
};

TEST_F(ChatRoutingTurn, ConfidenceDecidesBetweenFilingProposingAndNaming) {
  struct Case {
    const char* name;
    double confidence;
    bool names_entity;
    bool filing_fails;
    const char* message;
    std::optional<ChatRouting> expected;
    size_t filings;
  };
  // The rows pin the bands: 0.8 and 0.85 file, 0.7 proposes and 0.5 does neither. A failed filing
  // keeps its outcome but carries no undo token. Without a suggested entity even 0.95 falls back
  // to a name found in the message.
  const std::vector<Case> cases = {
      {"confident: filed", 0.85, true, false, "beta invoice",
       ChatRouting{"auto_filed", "beta", "Beta Corp", "cap-1", "why"}, 1},
      {"confident, filing fails", 0.8, true, true, "x",
       ChatRouting{"auto_filed", "beta", "Beta Corp", std::nullopt, "why"}, 1},
      {"fair: proposed", 0.7, true, false, "x",
       ChatRouting{"suggest", "beta", "Beta Corp", std::nullopt, "why"}, 0},
      {"confident without an entity: named", 0.95, false, false, "about beta corp",
       ChatRouting{"suggest", "beta", "Beta Corp", std::nullopt, "You mentioned Beta Corp by name."}, 0},
      {"weak and unnamed: nothing", 0.5, true, false, "groceries", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    filings.clear();
    filing_fails = c.filing_fails;
    // Starts each row from an empty suggestion; otherwise the row without an entity would inherit
    // beta from the row before it.
    suggestion = capture::RouteSuggestion{};
    suggestion.confidence = c.confidence;
    suggestion.reason = "why";
    if (c.names_entity) {
      suggestion.entity_id = "beta";
      suggestion.entity_name = "Beta Corp";
    }
    EXPECT_EQ(route("me", c.message), c.expected) << c.name;
    // Must stop the test on a mismatch, because the checks below index filings[0].
    ASSERT_EQ(filings.size(), c.filings) << c.name;
    // Only the workspace's own, visible, non-personal entities are candidates.
    EXPECT_EQ(seen, std::vector<std::string>{"beta"}) << c.name;
    EXPECT_EQ(seen_capture.source, "chat");
    EXPECT_EQ(seen_capture.raw_text, c.message);
    if (c.filings == 1) {
      EXPECT_EQ(filings[0].workspace_id, "default");
      EXPECT_EQ(filings[0].actor, "alice");
      EXPECT_EQ(filings[0].request.raw_text, c.message);
      EXPECT_EQ(filings[0].request.entity_id, "beta");
      EXPECT_EQ(filings[0].request.source, "chat");
    }
  }
}

TEST_F(ChatRoutingTurn, OnlyPersonalSpaceTurnsWithCandidatesAreRouted) {
  suggestion.entity_id = "beta";
  // High enough to file at once, so each empty result below comes from the turn or its candidates
  // and not from a weak suggestion.
  suggestion.confidence = 0.99;
  EXPECT_EQ(route(std::nullopt, "beta corp"), std::nullopt);
  EXPECT_EQ(route("beta", "beta corp"), std::nullopt);
  // Without beta no candidate is left: the two spaces are personal and far belongs to another
  // workspace. The message names both far and beta, yet neither the name match nor the suggestion
  // may bring one back.
  w.set_entities({personal_space("me", "default", "alice"), personal_space("bobs", "default", "bob"),
                  make_entity("far", "acme", "Faraway")});
  EXPECT_EQ(route("me", "faraway beta corp"), std::nullopt);
  EXPECT_TRUE(filings.empty());
}

}  // namespace
}  // namespace qv::gateway::chat
