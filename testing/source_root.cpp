// The one object that knows the repository's folder: the path differs per clone, so only this object
// misses the compile cache in a fresh clone.
#include "testing/source_root.hpp"

namespace qv::test {

std::filesystem::path source_path(std::string_view relative) {
  return std::filesystem::path(QV_SOURCE_ROOT) / relative;
}

}  // namespace qv::test
