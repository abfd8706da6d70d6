#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway::test_support {

TempHome::TempHome() {
  char tmpl[] = "/tmp/qv-hyd-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  const char* home = std::getenv("HOME");
  if (home) old_home_ = home;
  ::setenv("HOME", dir_.c_str(), 1);
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "work");
  std::filesystem::current_path(dir_ / "work");
}

TempHome::~TempHome() {
  std::filesystem::current_path(old_cwd_);
  if (old_home_) {
    ::setenv("HOME", old_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempHome::write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void run_void(boost::asio::awaitable<void> coro) {
  qv::test::run_coro(std::move(coro));
}

void run_concurrently(std::vector<boost::asio::awaitable<void>> coros, int threads) {
  boost::asio::io_context io;
  std::atomic<int> failures{0};
  for (auto& c : coros)
    boost::asio::co_spawn(io, std::move(c), [&](std::exception_ptr e) { failures += e ? 1 : 0; });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
}

std::shared_ptr<memory::Database> memory_db(BlockingPools& pools) {
  auto db = memory::open_database("memory", pools.io());
  EXPECT_TRUE(db) << db.error().joined();
  return *db;
}

Task task(std::string id, TaskStatus status, std::string tries) {
  Task t;
  t.id = id;
  t.title = "task " + id;
  t.status = status;
  t.tries = std::move(tries);
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

Entity entity(std::string id, std::string name) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "active";
  e.dept = "General";
  return e;
}

Mission mission(std::string id) {
  auto m = json::from_json<Mission>(
      R"({"id":")" + id +
      R"(","entity_id":"e1","title":"M","summary":"","status":"active","priority":"medium","goal":"g","created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-01T00:00:00+00:00"})");
  EXPECT_TRUE(m) << m.error().joined();
  return *m;
}

}  // namespace qv::gateway::test_support
