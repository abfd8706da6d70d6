// The cache of resolved sessions on its own: bounded, never good past its session's end nor longer
// than its freshness, and an answer read before a clear is not put back after it.
#include <gtest/gtest.h>

#include "gateway/src/identity/session_cache.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using namespace std::chrono_literals;

const Timestamp kNow = test::at("2026-01-10T12:00:00Z");

SessionIdentity who(const std::string& user) {
  return SessionIdentity{user, "ws-" + user, false};
}

TEST(SessionCache, AnAnswerIsGoodForItsFreshnessAndNeverPastItsSessionsEnd) {
  SessionCache cache(16, 10s);
  cache.put("a", who("a"), kNow, kNow + 1h, cache.generation());
  cache.put("b", who("b"), kNow, kNow + 3s, cache.generation());
  cache.put("gone", who("c"), kNow, kNow, cache.generation());
  EXPECT_EQ(cache.find("a", kNow + 9s), who("a"));
  EXPECT_FALSE(cache.find("a", kNow + 10s)) << "no longer than its freshness";
  EXPECT_EQ(cache.find("b", kNow + 2s), who("b"));
  EXPECT_FALSE(cache.find("b", kNow + 3s)) << "never past the session's end";
  EXPECT_FALSE(cache.find("gone", kNow));
  EXPECT_FALSE(cache.find("unknown", kNow));
}

TEST(SessionCache, AClearDropsEverythingAndRefusesAnswersReadBeforeIt) {
  SessionCache cache(16, 10s);
  cache.put("a", who("a"), kNow, kNow + 1h, cache.generation());
  const auto before = cache.generation();             // a lookup starts reading the database...
  cache.clear();                                      // ...a sign-out lands meanwhile...
  cache.put("b", who("b"), kNow, kNow + 1h, before);  // ...and its answer comes back
  EXPECT_FALSE(cache.find("a", kNow));
  EXPECT_FALSE(cache.find("b", kNow));
  EXPECT_EQ(cache.size(), 0u);
  cache.put("b", who("b"), kNow, kNow + 1h, cache.generation());
  EXPECT_EQ(cache.find("b", kNow), who("b"));
}

TEST(SessionCache, StaysWithinItsCapacityDroppingLapsedThenSoonestEndingAnswers) {
  SessionCache cache(3, 10s);
  cache.put("lapsing", who("l"), kNow, kNow + 1s, cache.generation());
  cache.put("soon", who("s"), kNow + 2s, kNow + 1h, cache.generation());  // good until +12s
  cache.put("late", who("t"), kNow + 5s, kNow + 1h, cache.generation());  // good until +15s
  cache.put("new", who("n"), kNow + 3s, kNow + 1h, cache.generation());   // "lapsing" has lapsed
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("lapsing", kNow + 3s));
  cache.put("newer", who("w"), kNow + 4s, kNow + 1h, cache.generation());  // none lapsed: "soon" goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("soon", kNow + 4s));
  for (const char* kept : {"late", "new", "newer"}) EXPECT_TRUE(cache.find(kept, kNow + 4s)) << kept;
  cache.put("newer", who("w2"), kNow + 4s, kNow + 1h, cache.generation());  // a refresh takes no room
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("newer", kNow + 4s), who("w2"));
  for (int i = 0; i < 1000; ++i)
    cache.put("k" + std::to_string(i), who("k"), kNow + 4s, kNow + 1h, cache.generation());
  EXPECT_EQ(cache.size(), 3u);
}

TEST(SessionCache, OneCallerIsToldToRefreshAnAnswerOncePastHalfItsLifeAndToWriteTheLastUseOnceDue) {
  SessionCache cache(16, 10s);
  cache.put("a", who("a"), kNow, kNow + 1h, cache.generation(), kNow + 7s);
  SessionCache::Due due;
  EXPECT_EQ(cache.find("a", kNow + 4s, &due), who("a"));
  EXPECT_FALSE(due.refresh) << "young answers are not read again";
  EXPECT_EQ(cache.find("a", kNow + 5s, &due), who("a"));
  EXPECT_TRUE(due.refresh) << "past half of its ten seconds";
  EXPECT_FALSE(due.stamp);
  EXPECT_EQ(cache.find("a", kNow + 7s, &due), who("a"));
  EXPECT_FALSE(due.refresh) << "one refresh per answer";
  EXPECT_TRUE(due.stamp) << "the last use is due";
  EXPECT_EQ(cache.find("a", kNow + 8s, &due), who("a"));
  EXPECT_FALSE(due.stamp) << "told once";
  cache.put("a", who("a"), kNow + 6s, kNow + 1h, cache.generation());  // the refresh's answer
  EXPECT_EQ(cache.find("a", kNow + 11s, &due), who("a"));
  EXPECT_TRUE(due.refresh) << "the new answer is refreshed in its turn";
  cache.drop("a");
  EXPECT_FALSE(cache.find("a", kNow + 11s, &due));
}

TEST(SessionCache, TheLastUseOfATokenIsClaimedOncePerPeriod) {
  SessionCache cache(2, 10s);
  EXPECT_TRUE(cache.claim_stamp("a", kNow, 60s));
  EXPECT_FALSE(cache.claim_stamp("a", kNow + 59s, 60s));
  EXPECT_TRUE(cache.claim_stamp("a", kNow + 60s, 60s));
  EXPECT_TRUE(cache.claim_stamp("b", kNow + 60s, 60s)) << "each token on its own";
  cache.clear();
  EXPECT_FALSE(cache.claim_stamp("a", kNow + 61s, 60s)) << "a clear does not make a write due";
  // Past its capacity the oldest claims go: at worst a token's last use is written once more.
  for (int i = 0; i < 100; ++i) cache.claim_stamp("k" + std::to_string(i), kNow + 61s, 60s);
  EXPECT_TRUE(cache.claim_stamp("z", kNow + 61s, 60s));
}

}  // namespace
}  // namespace qv::gateway::identity
