#pragma once
// Shared by the mirror tests: a temporary HOME with the mirror root unset, a fixed clock, and golden
// files compared byte for byte.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "testing/source_root.hpp"

namespace qv::gateway::mirror_test {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qv-mirror-" + qv::new_uuid_simple());
    fs::create_directories(home_);
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("QUORVESSAN_WORLD_VAULT_ROOT");
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }
  fs::path ws(const std::string& id = "default") const {
    return home_ / ".quorvessan-world/vault/workspaces" / id;
  }

  fs::path home_;
  std::string old_home_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-12-15T12:00:00+00:00
inline Timestamp fixed_time() {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339("2026-12-15T12:00:00+00:00");
}

// Compares `actual` with fixtures/mirror/<name>; QV_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  fs::path p = qv::test::source_path("gateway/tests/fixtures/mirror") / name;
  if (const char* u = std::getenv("QV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(p, std::ios::binary) << actual;
  }
  ASSERT_TRUE(fs::exists(p)) << "missing golden file " << p;
  EXPECT_EQ(read_file(p), actual) << "golden file " << name;
}

}  // namespace qv::gateway::mirror_test
