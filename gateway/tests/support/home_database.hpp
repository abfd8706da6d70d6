#pragma once
// A gateway's home folder from a test: the world it starts from, and its database file read beside
// the running gateway or after it ended.

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/task.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::test {

// The rows of one statement run on the database in `home`/.quorvessan-world/db; a failure is
// reported as a test failure and answers no rows.
memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql);
// Runs one statement with its bound parameters on that database; a failure is a test failure.
void db_execute(const std::filesystem::path& home, const std::string& sql, memory::DbParams params);

// An account "alice" of the default workspace with a live session, made in the database in `home`
// before the gateway starts, as a sign-in would leave it: the session token (empty, with a test
// failure, when it could not be made).
std::string signed_in_user(const std::filesystem::path& home);

// The entity "e1" ("Acme", department "General") whose project folder is `work`, run without asking.
Entity auto_run_project_entity(const std::filesystem::path& work);

// Writes `world` as the snapshot a gateway started with this `home` loads.
void write_world_snapshot(const std::filesystem::path& home, const ControlState& world);

// The tasks of the task table in `home`, which keeps them once a start has put every task there (the
// snapshot's `tasks` is then empty), read beside the running gateway or after it ended; none before
// the gateway made the table. A row that does not read is a test failure.
std::vector<Task> saved_tasks(const std::filesystem::path& home);

// `snapshot`, saved by a gateway in `home`, with the tasks a start would read: the table's when the
// snapshot leaves them to it.
ControlStateSnapshot with_saved_tasks(ControlStateSnapshot snapshot, const std::filesystem::path& home);

}  // namespace qv::gateway::test
