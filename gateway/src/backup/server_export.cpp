/*
 * Exports a PostgreSQL database by running pg_dump as a child process that writes straight into
 * the given file. Both functions rest on postgres_connection_info: its having a value marks a
 * server database, and the export takes its connection keywords and password from it.
 */
#include "gateway/src/backup/server_export.hpp"

#include "common/process.hpp"
#include "common/text.hpp"
#include "memory/postgres_database.hpp"

namespace qv::gateway::backup {

bool is_server_database(const memory::Database& db) {
  return memory::postgres_connection_info(db).has_value();
}

boost::asio::awaitable<Status> export_server_database(const memory::Database& db,
                                                      std::filesystem::path file) {
  auto info = memory::postgres_connection_info(db);
  if (!info) co_return fail("the database is not on a PostgreSQL server");
  ProcessOptions options;
  options.program = "pg_dump";
  // The connection keywords carry no password; it reaches pg_dump through its environment, which no
  // other user can read, never through its command line.
  options.args = {"--format=custom", "--no-password", "--file=" + file.string(),
                  "--dbname=" + info->conninfo};
  // The password is added to the child's own environment list, not to this process's environment.
  auto env = scrubbed_environment();
  if (!info->password.empty()) env.push_back("PGPASSWORD=" + info->password);
  options.env = std::move(env);
  options.timeout = std::chrono::hours(6);
  auto run = co_await run_process(std::move(options));
  // Two kinds of failure: here pg_dump could not be run, below it ran and reported an error.
  if (!run) co_return fail(std::move(run.error()).context("run pg_dump"));
  if (!run->success()) {
    std::string said(trim_ascii(run->err));
    // An empty password must skip the search, since an empty string is found at position 0 again
    // and again.
    if (!info->password.empty()) {
      for (auto at = said.find(info->password); at != std::string::npos; at = said.find(info->password)) {
        said.replace(at, info->password.size(), "redacted");
      }
    }
    co_return fail("pg_dump failed ({}): {}", run->status_text(), said);
  }
  co_return Status{};
}

}  // namespace qv::gateway::backup
