// The one object that knows the repository's folder and the build folder: those paths differ per clone,
// so only this small object misses the compile cache in a fresh clone.
#include "testing/source_root.hpp"

namespace qv::test {

std::filesystem::path source_path(std::string_view relative) {
  return std::filesystem::path(QV_SOURCE_ROOT) / relative;
}

std::filesystem::path fake_cli_binary() {
  return QV_FAKE_CLI_PATH;
}

std::filesystem::path plugin_fixtures_dir() {
  return QV_PLUGIN_FIXTURES;
}

}  // namespace qv::test
