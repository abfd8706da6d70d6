#pragma once
// Where test fixtures and helper programs live: the repository root and the build folder of this
// build, not the folder a test happens to run in or the (cache-relative) path the compiler saw.

#include <filesystem>
#include <string_view>

namespace qv::test {

// `relative` (e.g. "gateway/tests/fixtures/mirror/x.md") under the repository root.
std::filesystem::path source_path(std::string_view relative);

// Where the build put the fake command-line program (testing/fake_cli_main.cpp).
std::filesystem::path fake_cli_binary();

// The folder of the test plug-ins assembled by plugins/ (`echo.wasm`, `empty.wasm`, …).
std::filesystem::path plugin_fixtures_dir();

}  // namespace qv::test
