/*
 * Builds the world a feed test runs in and takes it down again. SetUp goes from the temporary home
 * and the time zone to the database, then a clock fixed at noon, the store with its schema, and
 * the sender. The services stay empty until attach_all hands over that store and sender. Tests
 * then read results back through rows, count, notes_in and the sender's signals.
 */
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway::feed_test {

void run(boost::asio::awaitable<void> work) {
  run_coro(std::move(work));
}

bool CollectingSender::send(NotificationSignal signal) {
  std::lock_guard lock(mutex_);
  // After close, a signal is refused with false and not recorded, so signals() keeps what arrived
  // earlier.
  if (!open_) return false;
  signals_.push_back(std::move(signal));
  return true;
}

std::vector<NotificationSignal> CollectingSender::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

void CollectingSender::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

Timestamp noon() {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339("2026-03-01T12:00:00+00:00");
}

FeedWorldTest::FeedWorldTest() = default;
FeedWorldTest::~FeedWorldTest() = default;

void FeedWorldTest::SetUp() {
  TempHome::SetUp();
  const char* tz = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer from getenv; nullopt
  // records that TZ was unset, so TearDown unsets it.
  old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  world_.file_pool = &pools_.io();
  std::string why;
  const auto url = database_url(&why);
  // Skipping returns from SetUp with db_ and store_ still null. The test body does not run but
  // TearDown does, which is why TZ is saved before this point.
  if (!url) GTEST_SKIP() << why;
  auto db = memory::open_database(*url, pools_.io());
  ASSERT_TRUE(db) << db.error().joined();
  db_ = *db;
  clock_ = std::make_shared<ManualClock>(noon());
  store_ = std::make_shared<FeedStore>(db_, clock_);
  auto s = run_coro(store_->init_schema());
  ASSERT_TRUE(s) << s.error().joined();
  sender_ = std::make_shared<CollectingSender>();
}

void FeedWorldTest::TearDown() {
  if (old_tz_) {
    setenv("TZ", old_tz_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  TempHome::TearDown();
}

std::optional<std::string> FeedWorldTest::database_url(std::string*) {
  return "memory";
}

void FeedWorldTest::attach_all() {
  services_.feed = store_;
  services_.notifications = sender_;
}

std::vector<Json> FeedWorldTest::rows(const std::string& table) {
  // The sort column depends on the table first and the engine second: operator_feed uses seq on
  // every backend.
  std::string order = table == "operator_feed"     ? " ORDER BY seq"
                      : db_->backend() == "sqlite" ? " ORDER BY rowid"
                                                   : " ORDER BY id";
  auto r = run_coro(db_->query("SELECT data FROM " + table + order));
  EXPECT_TRUE(r) << r.error().joined();
  std::vector<Json> out;
  if (r) {
    for (const auto& row : *r) out.push_back(Json::parse(*row.text(0)));
  }
  return out;
}

size_t FeedWorldTest::count(const std::string& table) {
  auto r = run_coro(db_->query("SELECT COUNT(*) FROM " + table));
  EXPECT_TRUE(r) << r.error().joined();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): COUNT(*) is never NULL.
  return r ? static_cast<size_t>(*(*r)[0].integer(0)) : 0;
}

std::vector<std::string> FeedWorldTest::notes_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code, a missing directory yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".md" && e.path().filename() != "README.md")
      out.push_back(e.path().filename());
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

OperatorFeedEvent feed_event(std::string id, OperatorFeedKind kind, std::string timestamp,
                             std::optional<std::string> entity_id) {
  OperatorFeedEvent e;
  e.id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.kind = kind;
  e.entityId = std::move(entity_id);
  // Reads e.id, since the parameter id has been moved from.
  e.title = "title of " + e.id;
  return e;
}

Entity entity(std::string id, std::string name, std::optional<std::string> workspace_id) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "active";
  e.dept = "General";
  e.workspace_id = std::move(workspace_id);
  return e;
}

}  // namespace qv::gateway::feed_test
