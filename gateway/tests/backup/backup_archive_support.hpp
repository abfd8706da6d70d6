#pragma once
// Backup archives read back the way a restore reads them: by GNU tar.

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace qv::gateway::test {

// The member names of a tar archive, in archive order ("db/", "db/quorvessan.sqlite3", …); a
// failure of tar is a test failure and an empty list.
std::vector<std::string> archive_members(const std::string& archive);

// The modes tar lists for the members, one per member in archive order ("drwx------", "-rw-------").
std::vector<std::string> archive_modes(const std::string& archive);

// Extracts `archive` into the existing folder `into` under umask 077; whether tar succeeded (its
// complaint is a test failure).
bool extract_archive(const std::string& archive, const std::filesystem::path& into);

// The permission bits of `path` itself (links not followed).
unsigned mode_bits(const std::filesystem::path& path);

// The repository's scripts/`script` run as the README runs it: in `home`, with that HOME and the
// system's PATH; a failure to start it is a test failure.
ProcessResult run_script(const std::string& script, const std::filesystem::path& home,
                         std::vector<std::string> args);

}  // namespace qv::gateway::test
