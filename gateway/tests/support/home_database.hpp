#pragma once
// Reading a gateway's database file from a test, beside the running gateway or after it ended.

#include <filesystem>
#include <string>

#include "memory/database.hpp"

namespace qv::gateway::test {

// The rows of one statement run on the database in `home`/.quorvessan-world/db; a failure is
// reported as a test failure and answers no rows.
memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql);

}  // namespace qv::gateway::test
