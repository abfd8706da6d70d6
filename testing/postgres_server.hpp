#pragma once
// A real PostgreSQL server for tests: one per test run, each test in a schema of its own.
//
// Under ctest the server is started once before the first test and stopped after the last (the
// fixture `qv_postgres`, run by the qv_test_postgres program), and each test program finds it
// through QV_TEST_POSTGRES, the folder it lives in. A test program run by hand starts its own
// server on first use and stops it when it exits. The server runs from a temporary folder on a
// free loopback port, as the `postgres` user when the tests run as root (the server refuses root),
// with a password made for the run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv::test {

// The engines the store tests run on, as gtest parameter values and test-name suffixes.
inline constexpr const char* kSqliteEngine = "sqlite";
inline constexpr const char* kPostgresEngine = "postgresql";

class PostgresServer {
 public:
  // The run's server, started when needed; none, with `why` saying so, when PostgreSQL is not
  // installed or would not start.
  static PostgresServer* shared(std::string* why);

  // A URL to a schema of its own on the server, made empty for the caller: what one test sees.
  // Holds the run's password.
  std::string fresh_schema_url();
  // The URL of the server's database without a schema chosen.
  const std::string& url() const { return url_; }
  const std::filesystem::path& bin_dir() const { return bin_dir_; }

  // A server of this program's own with PostgreSQL's default settings (fsync and full-page writes
  // on), started on first use and stopped when the program exits: for benchmarks, whose write
  // figures must be those of durable writes. None, with `why`, as for `shared`.
  static PostgresServer* durable(std::string* why);

  // Whether the server flushes its writes to disk: not for tests (the server's own disk is not under
  // test), as configured for benchmarks.
  enum class Flushes { Off, AsConfigured };
  // Starts a server in `folder` (created) and leaves it running; its URL is kept in the folder.
  static bool start_in(const std::filesystem::path& folder, std::string* why, Flushes flushes = Flushes::Off);
  // Stops the server `start_in` left in `folder` and removes the folder.
  static void stop_in(const std::filesystem::path& folder);
  // Stops that server at once, as a crash or `pg_ctl -m immediate stop` does, and keeps its files;
  // `resume_in` starts it again on the same port with the same settings.
  static void halt_in(const std::filesystem::path& folder);
  static bool resume_in(const std::filesystem::path& folder, std::string* why);

 private:
  PostgresServer(std::string url, std::filesystem::path bin_dir)
      : url_(std::move(url)), bin_dir_(std::move(bin_dir)) {}
  std::string url_;
  std::filesystem::path bin_dir_;
};

// A session of its own on a server, as an operator's psql would hold it: a transaction left open
// holding `LOCK TABLE <table> IN ACCESS EXCLUSIVE MODE`, so that every other session's statement on
// the table waits, until `release` (or the end of the object) commits it.
class HeldTableLock {
 public:
  // The lock taken on `url` (the schema it names) for `table`; none, with `why`, when it could not be.
  static std::unique_ptr<HeldTableLock> take(const std::string& url, const std::string& table,
                                             std::string* why);
  ~HeldTableLock();
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;
  void release();

 private:
  explicit HeldTableLock(void* conn) : conn_(conn) {}
  void* conn_;  // the session's PGconn
};

// The database URL a store test opens on `engine`: a file database in `dir`, or a fresh schema on
// the run's server. None, with `why` set, when the engine is PostgreSQL and there is no server;
// the caller skips the test with that message (GTEST_SKIP), never passes it silently.
std::optional<std::string> test_database_url(const std::string& engine, const std::filesystem::path& dir,
                                             std::string* why);

}  // namespace qv::test
