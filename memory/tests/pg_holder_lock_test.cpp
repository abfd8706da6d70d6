// The PostgreSQL holder lock kept in view, through a loopback relay the test controls: a handle whose
// connection was lost takes its lock back on its own check, with no write, so that a second handle
// is refused; a holder whose row names a process of this host that is gone is known gone; and a
// commit answered as not known is told to the listener once the server answers again.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/database.hpp"
#include "memory/pg_holder_lock.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/waits.hpp"

namespace qv::memory::pg {
namespace {

using qv::test::run_coro;
using namespace std::chrono_literals;

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
// terminated even if it was cut short. A failure gives an empty string.
std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

DatabaseHolder named(std::string host, int64_t pid) {
  return DatabaseHolder{std::move(host), pid, "2024-05-01T10:00:00Z"};
}

// A holder counts as gone only when its host is this one and its process has ended. The child
// exists to supply a pid that is known first to run and then not to; it sleeps until it is killed.
TEST(PgHolderGone, OnlyAProcessOfThisHostThatNoLongerRunsIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(holder_gone(named(host_name(), child))) << "a running process of this program";
  EXPECT_FALSE(holder_gone(named(host_name(), ::getpid()))) << "this process itself";
  EXPECT_FALSE(holder_gone(named("another-host-" + host_name(), child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A killed child keeps its process table entry until waitpid collects it, so both the kill and
  // the wait must come before this check.
  EXPECT_TRUE(holder_gone(named(host_name(), child)));
  EXPECT_FALSE(holder_gone(named("another-host-" + host_name(), child)))
      << "another host's is never known gone";
  // With no host name, even a dead pid proves nothing, and the holder is not called gone.
  EXPECT_FALSE(holder_gone(named("", child)));
}

// Two addresses of one schema: url passes through the relay, which the test can cut, and direct
// goes around it. The relay is owned here, so this object must outlive the use of url.
struct Relayed {
  std::string direct;
  std::unique_ptr<qv::test::TcpRelay> relay;
  std::string url;
};

// Returns nothing, with the reason in why, if there is no server or its URL has no port; callers
// turn that into a skip.
std::optional<Relayed> relayed_schema(std::string* why) {
  auto* server = qv::test::PostgresServer::shared(why);
  if (!server) return std::nullopt;
  Relayed out;
  out.direct = server->fresh_schema_url();
  const auto port = qv::test::url_port(out.direct);
  if (!port) {
    *why = "the server's URL names no port";
    return std::nullopt;
  }
  out.relay = std::make_unique<qv::test::TcpRelay>(*port);
  out.url = qv::test::with_port(out.direct, out.relay->port());
  return out;
}

// Throws instead of asserting, since it must return a handle; gtest reports the exception as a
// failure of the calling test.
std::shared_ptr<Database> open_or_fail(const std::string& url, BlockingPools& pools) {
  auto db = open_database(url, pools.io());
  if (!db) throw std::runtime_error(db.error().joined());
  return *db;
}

// Runs one check of the hold. An error is recorded as a test failure at once, even inside a
// polling loop that later succeeds, and Lost is returned so that a comparison with Held or
// Regaining fails too.
HoldState::Kind kind_now(Database& db) {
  auto state = run_coro(db.keep_hold());
  EXPECT_TRUE(state) << state.error().joined();
  return state ? state->kind : HoldState::Kind::Lost;
}

TEST(PgHolderLock, ALostConnectionTakesItsLockBackOnItsOwnCheckWithNoWrite) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << why;
  BlockingPools pools;
  auto first = open_or_fail(path->url, pools);
  auto held = run_coro(first->hold(named("alpha", 1)));
  // Two layers: the outer result says the call worked, and the empty inner value says that no one
  // else holds the database.
  ASSERT_TRUE(held && !*held);
  EXPECT_EQ(kind_now(*first), HoldState::Kind::Held);

  path->relay->refuse();  // the server's end reset: the session and its lock are gone
  EXPECT_EQ(kind_now(*first), HoldState::Kind::Regaining);
  path->relay->pass();
  // Each poll calls keep_hold, so the check itself does the retaking; no statement is executed
  // anywhere in this test.
  ASSERT_TRUE(qv::test::eventually([&] { return kind_now(*first) == HoldState::Kind::Held; },
                                   qv::test::patience(), 100ms));

  // The second handle uses the direct address, so a refusal comes from the lock and not from the
  // relay. Here the inner value is filled and names the holder, alpha.
  auto second = open_or_fail(path->direct, pools);
  auto refused = run_coro(second->hold(named("beta", 2)));
  ASSERT_TRUE(refused) << refused.error().joined();
  ASSERT_TRUE(*refused) << "a second handle took the database while the first held it again";
  EXPECT_EQ((*refused)->host, "alpha");
}

// The INSERT's caller gets an error that says the outcome is unknown, not that the write failed.
// The real outcome arrives later through the listener.
TEST(PgCommitOutcome, ACommitNotKnownInTimeIsToldToTheListenerOnceTheServerAnswers) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << why;
  BlockingPools pools;
  auto db = open_or_fail(path->url, pools);
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  std::atomic<int> kept{0};
  std::atomic<int> told{0};
  db->on_outcome_learned([&](bool was_kept, size_t still_unknown) {
    // kept counts outcomes reported as kept; told counts calls after which nothing is left
    // unknown.
    if (was_kept) ++kept;
    if (still_unknown == 0) ++told;
  });

  // Must be set before the INSERT, whose id is the same text as the first argument.
  path->relay->cut_at_commit("unknown-at-first", true, true);
  auto answered = run_coro(db->execute("INSERT INTO t (id) VALUES ('unknown-at-first')"));
  ASSERT_FALSE(answered) << "answered as kept while the server was out of reach";
  EXPECT_TRUE(commit_outcome_unknown(answered.error().joined())) << answered.error().joined();
  EXPECT_EQ(answered.error().kind(), ErrorKind::NoAnswerAfterSend);
  // Nothing may be reported while the relay still cuts the server off.
  EXPECT_EQ(told, 0);

  path->relay->pass();
  ASSERT_TRUE(qv::test::eventually(
      [&] {
        (void)run_coro(db->keep_hold());
        // The result of keep_hold is dropped because a check may fail while the connection
        // recovers; only the listener's count ends the wait.
        return told == 1;
      },
      qv::test::patience(), 100ms));
  // The row did reach the database, and its outcome was reported as kept exactly once.
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace qv::memory::pg
