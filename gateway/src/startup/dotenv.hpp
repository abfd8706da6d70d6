#pragma once
// The `.env` file: variable assignments for the process environment, read once at the very start so
// that a developer's folder can carry its settings without exporting them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::gateway {

// The assignments of a `.env` text, in file order, up to the first malformed line (the assignments
// before it count, nothing after it does). Accepted lines: blank lines, "# comments", and
// `[export ]NAME=VALUE` where NAME is a letter or "_" followed by letters, digits, "_" or ".".
// VALUE is either 'single-quoted' (taken literally), "double-quoted" (\n, \r, \t, \", \\ and \$
// unescaped), or bare (trimmed; a " #" starts a comment). An unterminated quote is malformed.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The `.env` of `start` or of its nearest parent folder that has one; nothing when none has.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Loads the nearest `.env` (from the working folder upwards) into the environment. A variable that
// is already set keeps its value. A missing or unreadable file is ignored. Returns the file used.
std::optional<std::filesystem::path> load_dotenv();

}  // namespace qv::gateway
