/*
 * Finds a command-line program by testing candidate paths in a fixed order and returning the first
 * regular file; the places to search are a plain value, so a caller can supply its own instead of
 * the process environment.
 */
#include "llm/cli_program.hpp"

#include <cstdlib>
#include <system_error>

namespace qv::llm {

CliSearch default_cli_search() {
  CliSearch search;
  if (const char* path = std::getenv("PATH")) search.path = path;
  search.fixed_dirs = {"/usr/local/bin", "/opt/homebrew/bin"};
  if (const char* home = std::getenv("HOME")) search.home = home;
  return search;
}

std::optional<std::filesystem::path> locate_cli_program(std::string_view name, const CliSearch& search) {
  auto is_file = [](const std::filesystem::path& p) {
    // With an error_code, a missing or unreadable place counts as not found instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  if (search.path) {
    std::string_view rest = *search.path;
    while (true) {
      const auto colon = rest.find(':');
      // Without a further colon, substr takes the whole remainder, so the last entry is tried
      // before the loop ends.
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
      if (is_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : search.fixed_dirs) {
    if (is_file(dir / name)) return dir / name;
  }
  if (search.home) {
    const auto candidate = std::filesystem::path(*search.home) / ".local/bin" / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qv::llm
