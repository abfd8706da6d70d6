/*
 * Checks how VaultManager maps a principal name to a vault file and how it locks vaults left idle.
 * The fixture gives each test a fresh temporary directory and a manager whose clock reads now_, so
 * a test moves time by adding to now_ and never sleeps. Vaults are opened directly on the object
 * that handle() returns, and touch(), unlocked() or sweep() then act on that same vault.
 */
#include "gateway/src/vault/vault_manager.hpp"
#include "credentials/tests/support/vault_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the password key derivation is replaced. The 900 s idle limit that the tests count with is
// not set here.
credentials::VaultOptions cheap_options() {
  credentials::VaultOptions o;
  o.password_kdf = credentials::testing::cheap_kdf();
  return o;
}

class VaultManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-vault-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    manager_ = std::make_unique<VaultManager>(dir_ / "vaults", cheap_options(), [this] { return now_; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 10000s;
  std::unique_ptr<VaultManager> manager_;
};

TEST_F(VaultManagerTest, PrincipalsThatDifferKeepFilesOfTheirOwn) {
  const fs::path d = dir_ / "vaults";
  // Names of letters, digits and '-' stay as they are, so existing files are still found.
  EXPECT_EQ(manager_->path_for("3f9c2b"), d / "3f9c2b.json");
  EXPECT_EQ(manager_->path_for("Team-Lead-7"), d / "Team-Lead-7.json");
  EXPECT_EQ(manager_->path_for(""), std::nullopt);

  // The explicit length of 3 keeps the NUL byte and the 'b' in the key. Without it the string
  // would end at "a".
  const std::vector<std::string> others = {"team.lead",
                                           "team_lead",
                                           "team/lead",
                                           "team lead",
                                           "zoë",
                                           "zo_",
                                           "..",
                                           ".",
                                           std::string("a\0b", 3),
                                           std::string(300, 'x') + "!"};
  std::set<fs::path> seen;
  for (const auto& key : others) {
    auto path = manager_->path_for(key);
    ASSERT_TRUE(path) << key;
    EXPECT_EQ(path->parent_path(), d) << key;
    // The longest key has 301 bytes, so a long name has to be shortened and not merely have
    // characters replaced.
    EXPECT_LT(path->filename().string().size(), 100u) << key;
    EXPECT_EQ(path->filename().string().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << key;
    EXPECT_TRUE(seen.insert(*path).second) << "shared file for " << key;
    EXPECT_EQ(manager_->path_for(key), path) << "stable";
  }
  const auto hashed = manager_->path_for("zoë");
  ASSERT_TRUE(hashed);
  // The two UTF-8 bytes of 'ë' become a single '_', which gives the same readable part as the key
  // "zo_". What follows the '-' has to keep their files apart.
  EXPECT_EQ(hashed->filename().string().substr(0, 4), "zo_-");
  // A hashed name never equals a plain one: plain names hold no '_'.
  const auto plain = manager_->path_for("team-lead");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(seen.contains(*plain));
  EXPECT_EQ(manager_->handle(""), nullptr);
  EXPECT_EQ(manager_->unlocked(""), nullptr);
}

TEST_F(VaultManagerTest, IdleLockAndTheClock) {
  EXPECT_EQ(manager_->seconds_until_lock("alice"), std::nullopt);
  manager_->touch("alice");  // makes no entry
  EXPECT_EQ(manager_->existing("alice"), nullptr);
  auto vault = manager_->handle("alice");
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(manager_->handle("alice"), vault);
  EXPECT_EQ(manager_->unlocked("alice"), nullptr);  // no file: never unlocked
  EXPECT_EQ(manager_->seconds_until_lock("alice"), std::nullopt);

  ASSERT_TRUE(vault->init("pw"));
  manager_->touch("alice");
  now_ += 100400ms;
  // 900 s less 100.4 s leaves 799.6 s, reported rounded down.
  EXPECT_EQ(manager_->seconds_until_lock("alice"), 799u);
  // A use restarts the clock.
  EXPECT_EQ(manager_->unlocked("alice"), vault);
  EXPECT_EQ(manager_->seconds_until_lock("alice"), 900u);

  // handle locks a vault idle for the limit, without restarting the clock.
  now_ += 900s;
  EXPECT_EQ(manager_->handle("alice"), vault);
  EXPECT_FALSE(vault->is_unlocked());
  EXPECT_EQ(manager_->seconds_until_lock("alice"), std::nullopt);

  // The sweep locks idle vaults and counts them; locked ones are not counted again.
  ASSERT_TRUE(vault->unlock("pw"));
  manager_->touch("alice");
  auto bob = manager_->handle("bob");
  ASSERT_TRUE(bob->init("pw"));
  manager_->touch("bob");
  now_ += 899s;
  EXPECT_EQ(manager_->sweep(), 0u);
  // Bob's clock restarts at 899 s. One second later alice has been idle for exactly 900 s and bob
  // for 1 s, so the sweep locks alice alone: reaching the limit is enough.
  manager_->touch("bob");
  now_ += 1s;
  EXPECT_EQ(manager_->sweep(), 1u);
  EXPECT_FALSE(vault->is_unlocked());
  EXPECT_TRUE(bob->is_unlocked());
  EXPECT_EQ(manager_->sweep(), 0u);
  EXPECT_EQ(vault->path(), dir_ / "vaults" / "alice.json");
}

}  // namespace
}  // namespace qv::gateway
