#include "tools/coding_agent.hpp"

#include <cstdlib>
#include <system_error>

#include "llm/cli_program.hpp"

namespace qv::tools::coding_agent {

std::optional<std::filesystem::path> locate_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(name), ec)) return std::filesystem::path(name);
    return std::nullopt;
  }
  // The home folder comes before the system folders here: a user's own install of an agent program
  // is the one they sign in to.
  llm::CliSearch search;
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (const char* home = std::getenv("HOME")) {
    search.fixed_dirs.push_back(std::filesystem::path(home) / ".local/bin");
  }
  search.fixed_dirs.push_back("/usr/local/bin");
  search.fixed_dirs.push_back("/opt/homebrew/bin");
  return llm::locate_cli_program(name, search);
}

}  // namespace qv::tools::coding_agent
