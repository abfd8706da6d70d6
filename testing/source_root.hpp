#pragma once
// Where test fixtures live: the repository root of this build, not the folder a test happens to run
// in or the (cache-relative) path the compiler saw.

#include <filesystem>
#include <string_view>

namespace qv::test {

// `relative` (e.g. "gateway/tests/fixtures/mirror/x.md") under the repository root.
std::filesystem::path source_path(std::string_view relative);

}  // namespace qv::test
