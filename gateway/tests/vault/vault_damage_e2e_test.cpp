// A vault file that a power cut or a hand damaged, through the real binary: every answer names the
// damage and what to do, and none takes it for a wrong password or for a vault already set up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gateway/tests/vault/vault_e2e_support.hpp"

namespace qv::gateway::test {
namespace vault_damage_e2e_test {

namespace fs = std::filesystem;

Json password(const std::string& pw) {
  return Json{{"masterPassword", pw}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(VaultDamageE2E, EveryAnswerNamesTheDamageUntilTheFileIsMovedAside) {
  VaultGateway gw;
  ASSERT_EQ(gw.post("/api/vault/init", password("correct horse")).status, 200);
  const fs::path file = gw.vault_dir() / "bearer.json";
  std::string whole;
  {
    std::ifstream in(file, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(whole.empty());
  ASSERT_EQ(gw.call("POST", "/api/vault/lock").status, 204);

  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"cut short", whole.substr(0, whole.size() / 3), "it breaks off after"},
      {"plain part unreadable", R"({"version":3,"payload":{}})", "its plain part"},
      {"too short for any format", "\x01\x02\x03", "it holds 3 bytes"},
      {"zeros at full length", std::string(whole.size(), '\0'),
       "it holds " + std::to_string(whole.size()) + " bytes that are all 0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, c.bytes);
    auto damaged = [&](const VaultReply& r) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.error().find("is damaged: " + c.says), std::string::npos) << r.body;
      EXPECT_NE(r.error().find(file.string()), std::string::npos) << r.body;
      EXPECT_NE(r.error().find("move it aside"), std::string::npos) << r.body;
    };
    damaged(gw.call("GET", "/api/vault/status"));
    damaged(gw.call("GET", "/api/vault/unlock-methods"));
    damaged(gw.post("/api/vault/init", password("a new one")));
    // Neither the right password nor a wrong one is a guess at a file nothing opens: no 401, and
    // no count toward the throttle's 429.
    for (int i = 0; i < 7; ++i)
      damaged(gw.post("/api/vault/unlock", password(i % 2 ? "correct horse" : "wrong")));
    damaged(gw.post("/api/vault/unlock/recovery", Json{{"recoveryCode", "AAAA-BBBB-CCCC-DDDD"}}));
  }

  // What the answer says to do works: with the damaged file moved aside a new vault is set up.
  fs::rename(file, file.string() + ".damaged");
  VaultReply status = gw.call("GET", "/api/vault/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(status.json().value("initialized", true));
  EXPECT_EQ(gw.post("/api/vault/init", password("a new one")).status, 200);
}

// A vault file a newer build wrote (what a downgrade leaves): status and unlock say the format is one
// this build does not read, in the answer and in the log; the right password is no 401 and no
// attempt counts toward the throttle.
TEST(VaultDamageE2E, AFormatThisBuildDoesNotReadIsSaidSoAndCountsNoGuess) {
  VaultGateway gw;
  ASSERT_EQ(gw.post("/api/vault/init", password("correct horse")).status, 200);
  const fs::path file = gw.vault_dir() / "bearer.json";
  ASSERT_EQ(gw.call("POST", "/api/vault/lock").status, 204);
  Json record;
  {
    std::ifstream in(file, std::ios::binary);
    record = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  record["version"] = 4;
  write_bytes(file, record.dump());
  auto unsupported = [&](const VaultReply& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.error().find("unsupported vault format version 4 (this build understands [2, 3])"),
              std::string::npos)
        << r.body;
  };
  unsupported(gw.call("GET", "/api/vault/status"));
  for (int i = 0; i < 7; ++i)
    unsupported(gw.post("/api/vault/unlock", password(i % 2 ? "correct horse" : "wrong")));
  EXPECT_NE(gw.process().output().find("a vault file is in a format this build does not read"),
            std::string::npos)
      << gw.process().output();

  // The file as this build wrote it opens again with its password: nothing was counted against it.
  record["version"] = 3;
  write_bytes(file, record.dump());
  EXPECT_EQ(gw.post("/api/vault/unlock", password("correct horse")).status, 200);
}

}  // namespace vault_damage_e2e_test
}  // namespace qv::gateway::test
