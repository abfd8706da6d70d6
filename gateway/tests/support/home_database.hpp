#pragma once
// A gateway's home folder from a test: the world it starts from, and its database file read beside
// the running gateway or after it ended.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/task.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::test {

// Puts the gateway of `home` on `engine` (qv::test::kSqliteEngine or kPostgresEngine): for
// PostgreSQL, a schema of its own on the test run's server, which every gateway started with this
// home and every helper below then uses. False, with `why`, when the engine is not there; the caller
// skips the test with it.
bool use_database_engine(const std::filesystem::path& home, const std::string& engine, std::string* why);
// Puts the gateway of `home` on the database server at `url` (a server of the test's own).
void use_database_server(const std::filesystem::path& home, const std::string& url);
// The server URL `use_database_engine` put `home` on, or none for the embedded file.
std::optional<std::string> server_database_url(const std::filesystem::path& home);
// The URL of the database of `home`: the server's, or the embedded file's.
std::string home_database_url(const std::filesystem::path& home);

// The rows of one statement run on the database of `home` (by default `home`/.quorvessan-world/db);
// a failure is reported as a test failure and answers no rows.
memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql);
// Runs one statement with its bound parameters on that database; a failure is a test failure.
void db_execute(const std::filesystem::path& home, const std::string& sql, memory::DbParams params);

// An account "alice" of the default workspace with a live session, made in the database in `home`
// before the gateway starts, as a sign-in would leave it: the session token (empty, with a test
// failure, when it could not be made).
std::string signed_in_user(const std::filesystem::path& home);

// The entity "e1" ("Acme", department "General") whose project folder is `work`, run without asking.
Entity auto_run_project_entity(const std::filesystem::path& work);
// A queued task of that entity the executor runs by itself.
Task queued_executable_task(std::string id, std::string title);

// Writes `world` as the snapshot a gateway started with this `home` loads.
void write_world_snapshot(const std::filesystem::path& home, const ControlState& world);

// The tasks of the task table in `home`, which keeps them once a start has put every task there (the
// snapshot's `tasks` is then empty), read beside the running gateway or after it ended; none before
// the gateway made the table. A row that does not read is a test failure.
std::vector<Task> saved_tasks(const std::filesystem::path& home);

// `snapshot`, saved by a gateway in `home`, with what a start would read from the tables that keep
// what the snapshot leaves out: the tasks, the collections kept row by row (`world_<name>`), the
// operator feed and the action events, read beside the running gateway or after it ended. Only a
// collection the snapshot holds empty is filled, so that an earlier version's snapshot reads as it
// is. The other logs kept by tables of their own (approvals, captures, verifications, …) stay as the
// snapshot holds them. A row that does not read is a test failure.
ControlStateSnapshot with_saved_world(ControlStateSnapshot snapshot, const std::filesystem::path& home);
// The latest next run of the schedules stored in `home`, read after the gateway ended: once it has
// passed, every schedule is overdue at the next start. None, with a test failure, when no schedule's
// next run reads.
std::optional<Timestamp> last_schedule_due(const std::filesystem::path& home);

// The snapshot file of `home` read that way; a file that does not read is a test failure (and answers
// an empty world).
ControlStateSnapshot saved_world(const std::filesystem::path& home);

}  // namespace qv::gateway::test
