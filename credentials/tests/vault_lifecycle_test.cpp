/*
 * Follows a vault file from creation through locking, unlocking, changes to its unlock methods and
 * refusal of altered files. A vault holds one user key that several methods can open: the master
 * password, recovery codes and raw keys such as passkeys or device keys. Tests compare the file's
 * bytes before and after a failed operation, since a refused change must leave them untouched. Two
 * tests run threads against one path, and there the results are collected first and checked after
 * joining. Passwords, codes and keys from one method or vault are also tried on another, where
 * they must fail.
 */
#include <sys/stat.h>

#include <thread>

#include "common/ids.hpp"
#include "credentials/recovery_code.hpp"
#include "credentials/tests/support/vault_fixture.hpp"
#include "credentials/vault_storage.hpp"

namespace qv::credentials {
namespace {

using testing::read_file;
using testing::VaultTest;
using testing::write_file;

const std::string kDecryption = "decryption failed (wrong password, or the data was modified)";

// Returns the actions oldest first: the log is newest first, and inserting each entry at the front
// turns it around. That way back() is the latest action.
std::vector<std::string> audit_actions(const Vault& v) {
  std::vector<std::string> out;
  // The result is kept in a variable because the loop walks a reference into it; dereferencing a
  // temporary in the range expression could leave that reference dangling.
  const auto log = v.audit_log();
  for (const auto& e : *log) out.insert(out.begin(), e.action);
  return out;
}

TEST_F(VaultTest, InitWritesTwoMethodsAndLeavesTheVaultUnlocked) {
  auto v = make();
  auto code = v->init("hunter2 but longer");
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(code->size(), 39u);
  EXPECT_TRUE(v->is_unlocked());

  auto file = read_vault_file(v->path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 3u);
  ASSERT_EQ(file->unlock_methods.size(), 2u);
  // The password method has a fixed id, which other calls use to address it, while the recovery
  // method gets a UUID, as a vault can have more than one code.
  EXPECT_EQ(file->unlock_methods[0].id, "master-password");
  EXPECT_EQ(file->unlock_methods[0].label, "Master password");
  // A password needs KDF parameters to become a key again. A recovery code does without them.
  EXPECT_TRUE(file->unlock_methods[0].kdf);
  EXPECT_EQ(file->unlock_methods[1].kind, UnlockKind::RecoveryKey);
  EXPECT_EQ(file->unlock_methods[1].label, "Recovery code");
  EXPECT_FALSE(file->unlock_methods[1].kdf);
  EXPECT_TRUE(is_uuid(file->unlock_methods[1].id));
  EXPECT_EQ(audit_actions(*v), std::vector<std::string>{"vault.created"});

  struct stat st {};
  ASSERT_EQ(::stat(v->path().c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  v->lock();
  EXPECT_FALSE(v->is_unlocked());
  EXPECT_EQ(v->user_key().error().message(), "Vault is locked; call unlock() first");
  // Locking a locked vault must do no harm.
  v->lock();
  ASSERT_TRUE(v->unlock_with_recovery_code(*code));
  // Unlocking also writes: it adds an audit entry naming the method used and stores that method's
  // time of last use in the file.
  EXPECT_EQ(audit_actions(*v), (std::vector<std::string>{"vault.created", "vault.unlocked"}));
  EXPECT_EQ(v->audit_log()->front().detail, "Recovery code");
  EXPECT_TRUE(read_vault_file(v->path())->unlock_methods[1].last_used_at);
}

TEST_F(VaultTest, InitRefusesAnExistingFileAndAnEmptyPassword) {
  auto v = make();
  ASSERT_TRUE(v->init("first"));
  const std::string before = read_file(v->path());
  // A new object on the same path must notice the file. Creating over it would destroy the first
  // vault together with its keys.
  auto again = make()->init("second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("Vault file already exists at \"{}\"", v->path().string()));
  EXPECT_EQ(read_file(v->path()), before);

  auto other = make("bob.json");
  EXPECT_EQ(other->init("").error().message(), "master password must not be empty");
  // The password is checked before anything is written, so a refused init leaves no file behind.
  EXPECT_FALSE(other->exists());
}

// Eight separate objects race to create one file, so the check for an existing file and its
// creation must act as a single step.
TEST_F(VaultTest, ConcurrentInitsOfOnePathLeaveExactlyOneVault) {
  std::vector<std::unique_ptr<Vault>> vaults;
  for (int i = 0; i < 8; ++i) vaults.push_back(make());
  // Elements are int on purpose: vector<bool> packs several flags into one byte, and threads
  // setting neighbouring flags would race.
  std::vector<int> ok(vaults.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < vaults.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the threads run.
    threads.emplace_back([&, i] { ok[i] = vaults[i]->init(fmt::format("password {}", i)).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 1);
  const size_t winner = std::find(ok.begin(), ok.end(), 1) - ok.begin();
  auto check = make();
  // Counting one success is not enough. The file must also open with the winner's password, which
  // fails if a loser overwrote it after reporting an error.
  EXPECT_TRUE(check->unlock(fmt::format("password {}", winner)));
}

TEST_F(VaultTest, WrongPasswordChangesNothing) {
  auto v = make();
  ASSERT_TRUE(v->init("right"));
  ASSERT_TRUE(v->set_scoped(Scope::global(), "TOKEN", "abc"));
  const std::string before = read_file(v->path());
  auto r = v->unlock("wrong");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kDecryption);
  // A failed attempt on an open vault does not lock it, and the loaded secrets stay readable.
  EXPECT_TRUE(v->is_unlocked());
  EXPECT_EQ(*v->get("TOKEN"), "abc");
  // Byte equality means that the failed attempt is not recorded in the file either.
  EXPECT_EQ(read_file(v->path()), before);

  v->lock();
  // Differs from the real password just in the case of one letter.
  EXPECT_FALSE(v->unlock("Right"));
  EXPECT_FALSE(v->is_unlocked());
  ASSERT_TRUE(v->unlock("right"));
  EXPECT_EQ(*v->get("TOKEN"), "abc");
}

TEST_F(VaultTest, KeyMethodsUnlockAndAreChecked) {
  auto v = make();
  auto code = v->init("pw");
  ASSERT_TRUE(code);
  const SecretKey passkey = recovery::random_key();
  const SecretKey device = recovery::random_key();
  // The parameters are public data stored with the method. They are passed in reverse order here
  // and come back sorted by name.
  auto passkey_id = v->add_key_unlock_method(UnlockKind::Passkey, "Laptop passkey", passkey,
                                             {{"prfSaltB64", "c2FsdA=="}, {"credentialIdB64", "aWQ="}});
  auto device_id = v->add_key_unlock_method(UnlockKind::DeviceKey, "Phone", device, {});
  ASSERT_TRUE(passkey_id && device_id);

  auto methods = v->unlock_methods();
  // Two methods come from init and two were added above.
  ASSERT_EQ(methods->size(), 4u);
  // A listing leaves out the wrapped key and the KDF settings; those stay in the file.
  EXPECT_EQ(json::to_json((*methods)[2]).find("wrapped"), std::string::npos);
  EXPECT_EQ(json::to_json((*methods)[0]).find("kdf"), std::string::npos);
  EXPECT_EQ((*methods)[2].params.begin()->first, "credentialIdB64");

  v->lock();
  EXPECT_TRUE(v->unlock_with_key(*passkey_id, passkey));
  v->lock();
  // The device key does open this vault, but through its own method. Used with the passkey's id it
  // fails like any wrong key, and the vault stays locked.
  EXPECT_EQ(v->unlock_with_key(*passkey_id, device).error().message(), kDecryption);
  EXPECT_FALSE(v->is_unlocked());
  EXPECT_TRUE(v->unlock_with_key(*device_id, device));
  // The method's kind is checked before any decryption, so the caller learns that a password is
  // needed.
  EXPECT_EQ(v->unlock_with_key("master-password", device).error().message(),
            "this unlock method expects a password, not a key");
  EXPECT_EQ(v->unlock_with_key("nope", device).error().message(), "unknown unlock method");

  EXPECT_EQ(v->add_key_unlock_method(UnlockKind::Passkey, "   ", passkey, {}).error().message(),
            "unlock method label must not be empty");
  // A password method must store KDF parameters, and a raw key has none to give.
  EXPECT_EQ(v->add_key_unlock_method(UnlockKind::MasterPassword, "x", passkey, {}).error().message(),
            "MasterPassword is a password method; it cannot be added from a raw key");
  v->lock();
  // Adding a method wraps the user key, which is available just while the vault is unlocked.
  EXPECT_EQ(v->add_key_unlock_method(UnlockKind::Passkey, "x", passkey, {}).error().message(),
            "Vault is locked; call unlock() first");
}

TEST_F(VaultTest, RecoveryCodesOpenOnlyTheirOwnVault) {
  auto v = make();
  auto first = v->init("pw");
  // Both vaults use the same password, so a code that opened the wrong one could not be explained
  // by a different password.
  auto other_code = make("other.json")->init("pw");
  ASSERT_TRUE(first && other_code);
  // A further code is an addition; the first one still opens the vault at the end of this test.
  auto second = v->add_recovery_code();
  ASSERT_TRUE(second);
  v->lock();
  // The code is well formed, so it passes decoding and fails because no recovery method here
  // accepts it.
  EXPECT_EQ(v->unlock_with_recovery_code(*other_code).error().message(),
            "that recovery code does not open this vault");
  std::string typed = *second;
  // Lower case with spaces for hyphens imitates someone copying the code by hand.
  std::transform(typed.begin(), typed.end(), typed.begin(),
                 [](char c) { return c == '-' ? ' ' : std::tolower(c); });
  EXPECT_TRUE(v->unlock_with_recovery_code(typed));
  v->lock();
  EXPECT_TRUE(v->unlock_with_recovery_code(*first));
  // A badly formed code is reported as such, not as one that belongs to another vault.
  EXPECT_EQ(v->unlock_with_recovery_code("short").error().message(),
            "a recovery code is 32 characters; this one has 5");
}

TEST_F(VaultTest, RemovingMethodsKeepsAWayIn) {
  auto v = make();
  auto code = v->init("pw");
  ASSERT_TRUE(code);
  // A copy taken before the removal: after it the recovery method moves to another position, but
  // its id in this copy stays valid.
  auto methods = *v->unlock_methods();
  EXPECT_EQ(v->remove_unlock_method("missing").error().message(), "unlock method not found: missing");
  ASSERT_TRUE(v->remove_unlock_method("master-password"));
  // Removing the last method would leave data that nobody can open.
  EXPECT_EQ(v->remove_unlock_method(methods[1].id).error().message(),
            "this is the only way into the vault; add another before removing it");
  v->lock();
  // Without a password method there is nothing to check the password against, so the message
  // points to the other ways in instead of calling the password wrong.
  EXPECT_EQ(v->unlock("pw").error().message(),
            "this vault has no master password; use a passkey or recovery code");
  EXPECT_EQ(v->remove_unlock_method(methods[1].id).error().message(), "vault is locked");
  // The refused removals must have left the recovery method usable.
  ASSERT_TRUE(v->unlock_with_recovery_code(*code));
  auto actions = audit_actions(*v);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "unlock-method.removed"), actions.end());
}

TEST_F(VaultTest, ChangingThePasswordKeepsOtherMethods) {
  auto v = make();
  auto code = v->init("old password");
  ASSERT_TRUE(code);
  const std::string before = read_file(v->path());
  auto wrong = v->change_master_password("not it", "new password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "current master password is incorrect");
  // The outer message tells the user what to do, and the decryption error stays attached as its
  // cause. An open vault does not excuse the caller from giving the current password.
  EXPECT_EQ(wrong.error().causes()[0], kDecryption);
  EXPECT_EQ(read_file(v->path()), before);
  EXPECT_EQ(v->change_master_password("old password", "").error().message(),
            "master password must not be empty");

  const auto old_file = read_vault_file(v->path());
  ASSERT_TRUE(old_file);
  // A reference into old_file, which must therefore outlive the comparison below.
  const auto& old_kdf = old_file->unlock_methods[0].kdf;
  ASSERT_TRUE(old_kdf.has_value());
  ASSERT_TRUE(v->change_master_password("old password", "new password"));
  auto file = read_vault_file(v->path());
  ASSERT_TRUE(file);
  const auto& new_kdf = file->unlock_methods[0].kdf;
  ASSERT_TRUE(new_kdf.has_value());
  // A new password needs a new salt. Keeping the old one would give equal keys for equal
  // passwords.
  EXPECT_NE(new_kdf->salt_b64, old_kdf->salt_b64);
  // The method is replaced under the same id, so calls that address it by name still find it.
  EXPECT_EQ(file->unlock_methods[0].id, "master-password");
  v->lock();
  EXPECT_FALSE(v->unlock("old password"));
  EXPECT_TRUE(v->unlock("new password"));
  v->lock();
  // The change is not given the recovery code, yet the code must still work. Only the password's
  // own wrapping may be replaced, not what the other methods open.
  EXPECT_TRUE(v->unlock_with_recovery_code(*code));
  EXPECT_EQ(audit_actions(*v).back(), "vault.unlocked");
}

TEST_F(VaultTest, FiftyConcurrentMethodAdditionsLoseNone) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  // A second object on the same file, as a second caller of the same principal would have.
  auto w = make();
  // Each object holds its own unlocked state, so the two can agree only through the file.
  ASSERT_TRUE(w->unlock("pw"));
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own slot and the vector does not reallocate under
  // them.
  std::vector<std::string> ids(50);
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // Odd numbers use one object and even numbers the other, 25 each. That tests threads sharing
      // an object as well as objects sharing a file; a change based on an old read would drop
      // someone else's method.
      Vault& target = i % 2 ? *v : *w;
      auto id = target.add_key_unlock_method(UnlockKind::DeviceKey, fmt::format("device {}", i),
                                             recovery::random_key(), {});
      // A failed call leaves the slot empty, and the search for that id after joining then reports
      // it.
      if (id) ids[i] = *id;
    });
  }
  for (auto& t : threads) t.join();
  auto methods = v->unlock_methods();
  // Fifty additions and the two methods from init.
  ASSERT_EQ(methods->size(), 52u);
  for (const auto& id : ids) {
    EXPECT_NE(std::find_if(methods->begin(), methods->end(), [&](const auto& m) { return m.id == id; }),
              methods->end());
  }
  v->lock();
  // Locking and unlocking again loads the log from disk, so the count covers entries written
  // through both objects.
  ASSERT_TRUE(v->unlock("pw"));
  auto actions = audit_actions(*v);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "unlock-method.added"), 50);
}

TEST_F(VaultTest, ASwappedPublicKeyIsRefusedAtUnlock) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  v->lock();
  auto file = read_vault_file(v->path());
  // The new key is valid and the file is serialized properly, so the mismatch with the private key
  // is the one thing left to notice.
  file->public_key_b64 = KeyPair::generate().public_key_b64();
  write_file(v->path(), serialize_vault_file(*file));
  auto r = v->unlock("pw");
  ASSERT_FALSE(r);
  // The password is right, and still the vault must not open: anything sealed to the swapped key
  // could be read by whoever holds its private half and not by the owner.
  EXPECT_EQ(r.error().message(), "vault public key does not match its private key; the file was modified");
  EXPECT_FALSE(v->is_unlocked());
}

TEST_F(VaultTest, UnlockSucceedsWhenItsAuditWriteFails) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  ASSERT_TRUE(v->set_scoped(Scope::global(), "KEY", "old"));
  v->lock();
  const std::string before = read_file(v->path());
  block_writes(v->path());
  // Stays in force to the end of the test, so the write further down fails as well.
  ScopedRandomOverride fixed(testing::constant_random);
  ASSERT_TRUE(v->unlock("pw"));
  EXPECT_TRUE(v->is_unlocked());
  // The unlock entry is lost, which is accepted: a full or read-only disk must not keep the owner
  // out.
  EXPECT_EQ(read_file(v->path()), before);

  auto failed = v->set_scoped(Scope::global(), "KEY", "new");
  ASSERT_FALSE(failed);
  // A search from the end limited to position 0 is a test for a prefix; the rest of the message is
  // left open.
  EXPECT_EQ(failed.error().message().rfind("write temporary vault", 0), 0u) << failed.error().message();
  // Memory and file must agree after a failed write, so the new value may not be visible in the
  // open vault.
  EXPECT_EQ(*v->get("KEY"), "old");
  EXPECT_EQ(read_file(v->path()), before);
}

TEST_F(VaultTest, VersionFourAndDamagedFilesAreRefused) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  v->lock();
  std::string text = read_file(v->path());
  // The searched text is exactly 12 characters long and depends on the space after the colon. If
  // the file were written differently, find() would return npos and replace() would throw.
  text.replace(text.find("\"version\": 3"), 12, "\"version\": 4");
  write_file(v->path(), text);
  EXPECT_EQ(v->unlock("pw").error().message(),
            "unsupported vault format version 4 (this build understands [2, 3])");
  // Listing the methods works on a locked vault by reading the file, so it must refuse an unknown
  // version too.
  EXPECT_EQ(v->unlock_methods().error().message(),
            "unsupported vault format version 4 (this build understands [2, 3])");

  // A file cut short is damaged, not a wrong password: no password would open it.
  write_file(v->path(), text.substr(0, text.size() / 2));
  EXPECT_TRUE(is_damaged_vault(v->unlock("pw").error())) << v->unlock("pw").error().joined();
  // Both ways of reading the file classify the damage alike, so a caller can offer a backup rather
  // than ask for the password again.
  EXPECT_TRUE(is_damaged_vault(v->unlock_methods().error()));
}

}  // namespace
}  // namespace qv::credentials

namespace qv::credentials {
namespace {

// The one vault test with the costs real vaults get (64 MiB, 3 passes, 4 lanes).
TEST_F(VaultTest, RecommendedCostsCreateAndOpenAVault) {
  // Built directly instead of through make(), so that init picks its own costs.
  Vault v(dir_ / "real.json");
  ASSERT_TRUE(v.init("a real master password"));
  // Copies the parameters out, since the file object they belong to is gone after this statement.
  const auto kdf = read_vault_file(v.path())->unlock_methods[0].kdf;
  ASSERT_TRUE(kdf);
  EXPECT_EQ(kdf->m_cost, 65536u);
  EXPECT_EQ(kdf->t_cost, 3u);
  EXPECT_EQ(kdf->p_cost, 4u);
  v.lock();
  // The costs are read back from the file when unlocking, so this also proves that they were
  // stored as used.
  EXPECT_TRUE(v.unlock("a real master password"));
}

}  // namespace
}  // namespace qv::credentials
