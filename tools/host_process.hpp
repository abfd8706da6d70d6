#pragma once
// What the host tools that start programs (shell, coding agent) share: where a run may take place
// and how its two outputs become one text for the model.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace qv::tools {

// The canonical absolute form of `requested`: a relative path (the empty one included) is taken
// from this process's current directory, then links, "." and ".." are resolved. The path must
// exist. On failure, the system's description of why (e.g. "No such file or directory").
tl::expected<std::filesystem::path, std::string> canonical_directory(std::string_view requested);

// Whether the canonical `dir` lies inside the canonical `root`, by whole path components: "/a/b" is
// inside "/a", "/ab" is not, and a root contains itself.
bool path_within(const std::filesystem::path& dir, const std::filesystem::path& root);

// Standard output, then standard error on a line of its own (a line feed is put between them only
// when the output so far is non-empty and does not end in one), with trailing Unicode white space
// removed. Both are expected to be decoded already.
std::string combined_output(std::string_view out, std::string_view err);

}  // namespace qv::tools
