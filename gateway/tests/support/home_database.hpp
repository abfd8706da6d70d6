#pragma once
// A gateway's home folder from a test: the world it starts from, and its database file read beside
// the running gateway or after it ended.

#include <filesystem>
#include <string>

#include "gateway/src/state/entity.hpp"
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

}  // namespace qv::gateway::test
