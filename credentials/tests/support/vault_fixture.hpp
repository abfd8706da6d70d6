#pragma once
// A temporary folder for vault files, a fixed clock, and small Argon2 costs so tests stay fast.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/time.hpp"
#include "credentials/vault.hpp"

namespace qv::credentials::testing {

inline KdfParams cheap_kdf() {
  KdfParams p = KdfParams::recommended();
  p.m_cost = 64;
  p.t_cost = 1;
  p.p_cost = 1;
  return p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Constant "random" bytes: every temporary file name is then the same, so a directory put there in
// advance makes every vault write fail, even for root.
inline void constant_random(std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0x11});
}
inline constexpr std::string_view kConstantUuid = "11111111-1111-4111-9111-111111111111";

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  VaultOptions options() const {
    VaultOptions o;
    o.clock = clock_;
    o.password_kdf = cheap_kdf();
    return o;
  }
  std::unique_ptr<Vault> make(const std::string& name = "alice.json") {
    return std::make_unique<Vault>(dir_ / name, options());
  }
  // Makes every later write of `vault_path` fail while the returned guard lives.
  std::filesystem::path block_writes(const std::filesystem::path& vault_path) {
    auto blocker =
        vault_path.parent_path() / fmt::format(".{}.{}.tmp", vault_path.filename().string(), kConstantUuid);
    std::filesystem::create_directories(blocker);
    return blocker;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(*parse_rfc3339("2026-12-15T12:00:00+00:00"));
};

}  // namespace qv::credentials::testing
