// Where a run may take place: containment by whole path components.

#include "tools/host_process.hpp"

#include <gtest/gtest.h>

namespace qv::tools {
namespace {

TEST(PathWithin, WholeComponentsOnly) {
  struct Case {
    const char* dir;
    const char* root;
    bool inside;
  };
  // A root holds itself and what lies below it. "/work/ab" begins with the text "/work/a" but is a
  // different folder, so a plain prefix test would be wrong. A trailing slash on the root makes no
  // difference.
  const Case cases[] = {
      {"/work/a", "/work/a", true},   {"/work/a/x", "/work/a", true}, {"/work/ab", "/work/a", false},
      {"/work", "/work/a", false},    {"/anything", "/", true},       {"/work/a/x", "/work/a/", true},
      {"/work/b", "/work/a/", false}, {"/w/a/b/c", "/w/a/b", true},   {"/w/a/bc", "/w/a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " in " + c.root);
    EXPECT_EQ(path_within(c.dir, c.root), c.inside);
  }
}

}  // namespace
}  // namespace qv::tools
