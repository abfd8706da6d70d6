// Sessions and API keys: lifetime, idleness, last-use refresh, listing and revocation.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"
#include "gateway/tests/support/counting_database.hpp"

namespace qv::gateway::identity {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Every test gets its own store over the database engine under test and a clock that the test
// moves by hand. The store keeps its tables through the base fixture's database, so a test can
// look at the rows behind the store's back with text(), rows() and exec().
class SessionsTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp() only returns from that function, so it has to
    // be checked here before db_ and the pools are used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<AuthStore>(db_, pools_.cpu(), clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  // ASSERT_ macros cannot be used in a function that returns a value, so a failed creation is
  // reported by EXPECT_TRUE and gives an empty token, which never resolves.
  std::string session(const std::string& user = "u1", std::optional<std::string> label = std::nullopt) {
    auto t = run(store_->create_session(user, "ws-" + user, std::move(label)));
    EXPECT_TRUE(t) << t.error().joined();
    return t ? *t : std::string();
  }
  // Asking is itself a use. An accepted token whose last use is a minute old or more gets
  // last_used_at moved to now, so an extra check in the middle of a test can keep a session from
  // going idle.
  bool valid(const std::string& token) { return run(store_->resolve_session(token)).has_value(); }
  std::string last_used(const std::string& token) {
    return text("SELECT last_used_at FROM auth_sessions WHERE token_hash = $1", {token_hash(token)});
  }

  std::unique_ptr<AuthStore> store_;
};

TEST_P(SessionsTest, ATokenIsSixtyFourHexDigitsAndResolvesToItsAccountAndWorkspace) {
  std::string token = session("u1");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  auto who = run(store_->resolve_session(token));
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, (SessionIdentity{"u1", "ws-u1"}));
  // Well formed but never issued, so it is refused for want of a record, not for its shape.
  EXPECT_FALSE(valid(std::string(64, '0')));
  EXPECT_FALSE(valid(""));
  EXPECT_EQ(token_hash(token), token_hash(token));
  EXPECT_TRUE(std::regex_match(token_hash(token), std::regex("[0-9a-f]{64}")));
}

TEST_P(SessionsTest, ASessionEndsThirtyDaysAfterCreationHoweverBusy) {
  std::string token = session();
  // The uses at days 13 and 26 keep each gap under the fourteen-day idle limit (13, 13, then 4
  // days). Without them the session would go idle first and the thirty-day end would not be what
  // is tested.
  for (int day : {13, 26}) {
    clock_->set(test::at("2026-01-10T12:00:00Z") + std::chrono::days(day));
    EXPECT_TRUE(valid(token)) << "day " << day;
  }
  clock_->set(test::at("2026-01-10T12:00:00Z") + seconds(2'592'000) - 60s);
  EXPECT_TRUE(valid(token));
  // 2'592'000 s is 30 x 86'400. The end is inclusive: the token still resolves at that second and
  // is refused one second later.
  clock_->set(test::at("2026-01-10T12:00:00Z") + seconds(2'592'000));
  EXPECT_TRUE(valid(token)) << "exactly at expires_at";
  clock_->advance(1s);
  EXPECT_FALSE(valid(token));
  EXPECT_EQ(rows("SELECT token_hash FROM auth_sessions").size(), 1u) << "lapsed records are not swept";
}

TEST_P(SessionsTest, ASessionGoesIdleAfterFourteenDaysWithoutUse) {
  std::string used = session("u1");
  std::string unused = session("u2");
  // One second short of fourteen days (14 x 86'400 = 1'209'600). The use here moves the last use
  // of the first session to now, while the second keeps counting from its creation.
  clock_->advance(seconds(1'209'599));
  EXPECT_TRUE(valid(used));
  EXPECT_EQ(last_used(used), format_rfc3339(clock_->now())) << "an accepted request refreshes the last use";
  clock_->advance(1s);
  // Idle for exactly 1'209'600 s, and already refused: the idle limit is exclusive, where
  // expires_at is still good at its own second.
  EXPECT_FALSE(valid(unused));
  EXPECT_TRUE(valid(used)) << "refreshed a second ago";
  EXPECT_EQ(rows("SELECT token_hash FROM auth_sessions WHERE user_id = 'u2'").size(), 1u);
}

TEST_P(SessionsTest, IdlenessFallsBackToTheCreationTimeWhenTheLastUseDoesNotRead) {
  std::string token = session();
  // The text is no RFC 3339 time, so the idle check has to take the creation time, which is
  // exactly fourteen days old after the step below.
  exec("UPDATE auth_sessions SET last_used_at = 'yesterday'");
  clock_->advance(seconds(1'209'600));
  EXPECT_FALSE(valid(token));
  // A record of kind "api" is not idle even with a creation time decades back and no last use.
  EXPECT_FALSE(
      session_is_idle_expired(std::string("api"), "2000-01-01T00:00:00Z", std::nullopt, clock_->now()));
  // Neither time can be read, so there is nothing to measure idleness from, and the session is not
  // ended for it.
  EXPECT_FALSE(session_is_idle_expired(std::nullopt, "junk", std::string("junk"), clock_->now()));
  EXPECT_FALSE(session_is_idle_expired(std::nullopt, "2030-01-01T00:00:00Z", std::nullopt, clock_->now()))
      << "a reference time in the future is not idle";
}

// The minute runs from the last write, not from the last request: the uses at 59 s write nothing
// and do not push the next write back, so the ones at 60 s and 120 s do write.
TEST_P(SessionsTest, TheLastUseIsWrittenAtMostOnceAMinute) {
  std::string token = session();
  const std::string created = last_used(token);
  clock_->advance(59s);
  EXPECT_TRUE(valid(token));
  EXPECT_EQ(last_used(token), created);
  clock_->advance(1s);
  EXPECT_TRUE(valid(token));
  const std::string refreshed = last_used(token);
  EXPECT_EQ(refreshed, format_rfc3339(clock_->now()));
  clock_->advance(59s);
  EXPECT_TRUE(valid(token));
  EXPECT_EQ(last_used(token), refreshed);
  clock_->advance(1s);
  EXPECT_TRUE(valid(token));
  EXPECT_EQ(last_used(token), format_rfc3339(clock_->now()));
}

// The store over a database that counts its writes and reads, and notes when the last-use write of a
// credential has been committed.
class WatchedSessionsTest : public SessionsTest {
 protected:
  // A decorator: each call goes on to the counting database, which wraps the real one, and the two
  // counters here add when a statement has finished, which the inner counts do not tell.
  struct Watched final : memory::Database {
    explicit Watched(std::shared_ptr<memory::Database> inner) : counting(std::move(inner)) {}
    std::string_view backend() const override { return counting.backend(); }
    boost::asio::awaitable<Result<uint64_t>> execute(std::string sql, memory::DbParams params = {}) override {
      // Taken before the statement is moved away below. It goes by the statement's opening words,
      // so rewording that UPDATE in the store leaves stamps_committed at zero.
      const bool stamp = sql.starts_with("UPDATE auth_sessions SET last_used_at");
      auto done = co_await counting.execute(std::move(sql), std::move(params));
      if (stamp) ++stamps_committed;
      co_return done;
    }
    boost::asio::awaitable<Result<memory::DbRows>> query(std::string sql,
                                                         memory::DbParams params = {}) override {
      auto rows = co_await counting.query(std::move(sql), std::move(params));
      ++reads;  // counted once answered: a request that waited for a read finds it counted
      co_return rows;
    }
    boost::asio::awaitable<Status> transaction(std::function<Status(memory::DbConnection&)> work) override {
      return counting.transaction(std::move(work));
    }
    boost::asio::awaitable<Status> short_transaction(
        std::function<Status(memory::DbConnection&)> work) override {
      return counting.short_transaction(std::move(work));
    }
    boost::asio::awaitable<Status> with_connection(
        std::function<Status(memory::DbConnection&)> work) override {
      return counting.with_connection(std::move(work));
    }
    gateway::test::CountingDatabase counting;
    int stamps_committed = 0;
    int reads = 0;  // answered
  };
  void SetUp() override {
    SessionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The base SetUp() has already made the schema through a plain store on the same db_, so this
    // second store needs no init_schema() and starts with its counters at zero.
    watched_ = std::make_shared<Watched>(db_);
    store_ = std::make_unique<AuthStore>(watched_, pools_.cpu(), clock_);
  }
  std::shared_ptr<Watched> watched_;
};

TEST_P(WatchedSessionsTest, ALookupIsAnsweredWithoutWaitingForTheLastUseToBeWritten) {
  std::string token = session();
  clock_->advance(61s);
  const auto stamps_before = watched_->stamps_committed;
  // Stays at -1 unless the coroutine gets past the lookup, so it cannot be mistaken for a count.
  int committed_at_answer = -1;
  auto who = run([&]() -> boost::asio::awaitable<Result<std::optional<SessionIdentity>>> {
    auto found = co_await store_->lookup_session(token);
    // Read inside the coroutine, straight after the answer. Once run() has returned, the
    // background write is done too and the order could no longer be seen.
    committed_at_answer = watched_->stamps_committed;
    co_return found;
  }());
  ASSERT_TRUE(who && *who) << "the session is valid";
  EXPECT_EQ(committed_at_answer, stamps_before) << "the answer came before the write was committed";
  EXPECT_EQ(watched_->stamps_committed, stamps_before + 1) << "and the write was made after it";
  EXPECT_EQ(last_used(token), format_rfc3339(clock_->now()));
}

TEST_P(WatchedSessionsTest, RequestsArrivingTogetherAfterAPauseWriteTheLastUseOnce) {
  std::string token = session();
  // Past the minute, so each of the sixteen finds the last use due, and only the claim made for
  // the token keeps them to one write.
  clock_->advance(61s);
  const int writes_before = watched_->counting.write_jobs;
  int accepted = 0;
  run([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 16; ++i) {
      // The lambda is passed uncalled so that co_spawn keeps it alive with its coroutine. The
      // outer coroutine may end before the sixteen do; what they refer to belongs to the test
      // body, which waits in run().
      boost::asio::co_spawn(
          ex,
          [&]() -> boost::asio::awaitable<void> {
            auto found = co_await store_->lookup_session(token);
            if (found && *found) ++accepted;
          },
          boost::asio::detached);
    }
    co_return;
  }());
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(watched_->counting.write_jobs - writes_before, 1) << "one last-use write for the sixteen";
  EXPECT_EQ(last_used(token), format_rfc3339(clock_->now()));
}

TEST_P(WatchedSessionsTest, ATokenInSteadyUseIsReadAgainBesideItsRequestsNotOnTheirPath) {
  std::string token = session();
  ASSERT_TRUE(valid(token));  // first sight: read on the request's path
  const int reads_after_first = watched_->reads;
  // Every 4 s for a minute: each answer is read again in the background once past half its life,
  // so none of these requests meets a lapsed answer and waits for the database.
  for (int i = 0; i < 15; ++i) {
    clock_->advance(4s);
    int reads_at_answer = -1;
    auto who = run([&]() -> boost::asio::awaitable<Result<std::optional<SessionIdentity>>> {
      const int before = watched_->reads;
      auto found = co_await store_->lookup_session(token);
      // Reads are counted when answered, so a refresh started by this request but still under way
      // does not show here. A request that had waited for its own read would give 1.
      reads_at_answer = watched_->reads - before;
      co_return found;
    }());
    ASSERT_TRUE(who && *who) << i;
    EXPECT_EQ(reads_at_answer, 0) << "request " << i << " waited for a read";
  }
  // Guards the zeros above: they would also come from a cache that never went back to the
  // database.
  EXPECT_GT(watched_->reads, reads_after_first) << "the answers were read again meanwhile";
  // Fifteen steps of 4 s make 60 s, so the last request is the first one for which the write is
  // due.
  EXPECT_EQ(last_used(token), format_rfc3339(clock_->now()))
      << "the last use is written once a minute as before";
}

TEST_P(WatchedSessionsTest, ACredentialEndedElsewhereIsForgottenByTheFirstRefreshThatSeesIt) {
  std::string token = session();
  ASSERT_TRUE(valid(token));
  // Another gateway on the same database signs the session out: this one's cache is not told.
  exec("DELETE FROM auth_sessions WHERE token_hash = $1", {token_hash(token)});
  // Long enough for a refresh to be due, short enough for the cached answer still to be given.
  clock_->advance(6s);
  // The order of these two checks matters: the first call gets the old answer and sets off the
  // refresh, which run() lets finish, and only then does the second call see the result.
  EXPECT_TRUE(valid(token)) << "answered from the cache, within its freshness; the refresh runs beside it";
  EXPECT_FALSE(valid(token)) << "the refresh found the session gone";
}

// Tests of a derived fixture are a suite of their own, so the instantiation for SessionsTest does
// not cover them.
INSTANTIATE_TEST_SUITE_P(Engines, WatchedSessionsTest, qv::test::database_engines(), qv::test::engine_name);

TEST_P(SessionsTest, AnApiKeyLivesTenYearsAndNeverGoesIdle) {
  auto key = run(store_->create_api_key("u1", "ws-u1", std::string("  ")));
  ASSERT_TRUE(key) << key.error().joined();
  EXPECT_EQ(key->info.name, "API key");
  const auto expires = parse_rfc3339(key->info.expires_at);
  const auto created = parse_rfc3339(key->info.created_at);
  ASSERT_TRUE(expires && created) << key->info.expires_at << " " << key->info.created_at;
  // Ten years of 365 days (3'650 x 86'400 s); leap days are not added.
  EXPECT_EQ(*expires - *created, seconds(315'360'000));
  EXPECT_EQ(last_used(key->token), "<none>");

  clock_->advance(std::chrono::days(365));
  EXPECT_TRUE(valid(key->token)) << "a year unused";
  EXPECT_EQ(last_used(key->token), format_rfc3339(clock_->now())) << "first use sets the last use";

  // Sets the time from the creation instant, so the year advanced above does not add to it.
  clock_->set(test::at("2026-01-10T12:00:00Z") + seconds(315'360'000));
  EXPECT_TRUE(valid(key->token)) << "exactly at expires_at";
  clock_->advance(1s);
  EXPECT_FALSE(valid(key->token));
  auto listed = run(store_->list_api_keys("u1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "expired keys are listed";

  auto long_name = run(store_->create_api_key("u1", "ws-u1", std::string(100, 'n')));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->info.name, std::string(64, 'n'));
}

TEST_P(SessionsTest, RevokingEverythingElseKeepsTheCallerAndTheApiKeys) {
  std::string mine = session("u1", std::string("laptop"));
  // Gives the two sessions different creation times; with equal ones "newest first" would not
  // settle their order.
  clock_->advance(1s);
  std::string other = session("u1", std::string("phone"));
  std::string someone_else = session("u2");
  auto key = run(store_->create_api_key("u1", "ws-u1", std::string("ci")));
  ASSERT_TRUE(key);

  auto listed = run(store_->list_sessions("u1", mine));
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].device_label, std::optional<std::string>("phone")) << "newest first";
  EXPECT_FALSE((*listed)[0].current);
  EXPECT_TRUE((*listed)[1].current);
  auto anonymous = run(store_->list_sessions("u1", std::nullopt));
  ASSERT_TRUE(anonymous);
  for (const auto& s : *anonymous) EXPECT_FALSE(s.current);

  // The count is of sessions ended: only the phone's, since the caller's own, the other user's and
  // the API key are left out.
  auto count = run(store_->revoke_all_sessions("u1", mine));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(valid(mine));
  EXPECT_FALSE(valid(other));
  EXPECT_TRUE(valid(someone_else));
  EXPECT_TRUE(valid(key->token));
}

TEST_P(SessionsTest, RevocationByIdKeepsSessionsAndKeysApart) {
  std::string token = session("u1");
  auto key = run(store_->create_api_key("u1", "ws-u1", std::string("ci")));
  ASSERT_TRUE(key);
  auto sessions = run(store_->list_sessions("u1", std::nullopt));
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  const std::string session_id = sessions->front().id;

  // A wrong kind or a wrong owner is a successful call that answers false, not an error. These
  // come while both records are live, so false cannot mean that the record was already gone.
  EXPECT_EQ(test::value_of(run(store_->revoke_session_by_id("u1", key->info.id))), false);
  EXPECT_EQ(test::value_of(run(store_->revoke_api_key("u1", session_id))), false);
  EXPECT_EQ(test::value_of(run(store_->revoke_session_by_id("u2", session_id))), false) << "another user's";
  EXPECT_TRUE(valid(token));
  EXPECT_TRUE(valid(key->token));

  EXPECT_EQ(test::value_of(run(store_->revoke_session_by_id("u1", session_id))), true);
  EXPECT_EQ(test::value_of(run(store_->revoke_api_key("u1", key->info.id))), true);
  EXPECT_FALSE(valid(token));
  EXPECT_FALSE(valid(key->token));
}

TEST_P(SessionsTest, ARevokedRecordNeverAuthenticatesAndIsNotListed) {
  std::string token = session("u1");
  auto key = run(store_->create_api_key("u1", "ws-u1", std::nullopt));
  ASSERT_TRUE(key);
  // Written past the store, whose cache is not told. Neither token may be resolved before this
  // line, or a cached answer could still accept it.
  exec("UPDATE auth_sessions SET revoked = 1");
  EXPECT_FALSE(valid(token));
  EXPECT_FALSE(valid(key->token));
  EXPECT_TRUE(run(store_->list_sessions("u1", token))->empty());
  EXPECT_TRUE(run(store_->list_api_keys("u1"))->empty());
}

TEST_P(SessionsTest, LoggingOutDeletesTheCredentialOfTheToken) {
  std::string token = session("u1");
  ASSERT_TRUE(run(store_->revoke_session(token)));
  EXPECT_FALSE(valid(token));
  EXPECT_TRUE(run(store_->revoke_session(token))) << "a missing record is no error";
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Engines, SessionsTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
