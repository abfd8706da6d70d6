#pragma once
// What the command-line model adapters (claude, codex) share: finding the program, the time a run
// may take and the environment a run gets.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

// One run of a model program may take this long before its process group is ended.
inline constexpr std::chrono::seconds kCliRunTimeout{180};

// Where to look for a program, in order: each PATH directory, then the fixed folders, then
// "$HOME/.local/bin".
struct CliSearch {
  std::optional<std::string> path;  // the PATH value; absent: no PATH search
  std::vector<std::filesystem::path> fixed_dirs;
  std::optional<std::string> home;  // absent: no home folder search
};

// PATH and HOME of this process and the fixed folders /usr/local/bin and /opt/homebrew/bin.
CliSearch default_cli_search();

// The first place of `search` where `name` is an existing regular file (links followed; whether it
// is executable plays no part), or none.
std::optional<std::filesystem::path> locate_cli_program(std::string_view name, const CliSearch& search);

}  // namespace qv::llm
