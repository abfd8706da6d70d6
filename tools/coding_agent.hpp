#pragma once
// Coding-agent programs (claude, codex, opencode, cursor-agent) on this host: the one search every
// caller that starts one of them, or reports whether it is there, goes through.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::tools::coding_agent {

// Where `name` is installed. A name with '/' is taken as a path and nothing else is tried; otherwise
// each PATH entry in order (an empty entry means the current folder), then "$HOME/.local/bin" when
// HOME is set, then /usr/local/bin and /opt/homebrew/bin. The first existing regular file wins
// (a link counts when it leads to one; execute permission plays no part); none: nothing.
std::optional<std::filesystem::path> locate_program(std::string_view name);

}  // namespace qv::tools::coding_agent
