/*
 * Pins down how a vault is kept on disk: atomic replacement of the file, the JSON of its records,
 * the upgrades from formats 1 and 2, and how damage is told apart from a wrong password. Several
 * tests share a pattern: let a Vault write a file, change that file or its sealed payload from
 * outside, lock, then unlock and look at what was read and what was written back. Random bytes are
 * replaced where a test needs a known temporary name or a reproducible file.
 */
#include <sys/stat.h>

#include "credentials/tests/support/vault_fixture.hpp"
#include "credentials/vault_storage.hpp"
#include "testing/source_root.hpp"

namespace qv::credentials {
namespace vault_storage_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::VaultTest;
using testing::write_file;

// Authenticated decryption cannot tell a wrong key from altered data, so one message covers both.
const std::string kDecryption = "decryption failed (wrong password, or the data was modified)";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VaultTest, AtomicWriteCreatesFoldersLeavesNoTemporaryAndRestrictsMode) {
  const fs::path target = dir_ / "a" / "b" / "vault.json";
  ::umask(022);
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"vault.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Under umask 022 an ordinary new file would get 0644, so 0600 has to come from the write
  // itself, and it holds after the replacement too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(write_atomic("/", "x").error().message(), "vault path has no parent directory");
  EXPECT_EQ(write_atomic("", "x").error().message(), "vault path has no parent directory");
  // For this path std::filesystem reports .. as the file name, so the refusal needs a check of its
  // own.
  EXPECT_EQ(write_atomic(dir_ / "a" / "..", "x").error().message(), "vault path has no file name");
  EXPECT_EQ(write_atomic(target, "three", WriteMode::CreateOnly).error().message(),
            fmt::format("Vault file already exists at \"{}\"", target.string()));
  EXPECT_EQ(read_file(target), "two");
}

TEST_F(VaultTest, AtomicWriteToABareNameUsesTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto written = write_atomic("bare.json", "x");
  // The current folder belongs to the whole process, so it is put back before the assertion, which
  // returns early on failure.
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dir_ / "bare.json"), "x");
}

TEST_F(VaultTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  // A non-empty folder at the target cannot be replaced by a file.
  const fs::path target = dir_ / "vault.json";
  fs::create_directories(target / "inside");
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("replace vault file \"{}\"", target.string()));
  // The temporary file is made beside the target, so a single entry shows that it was removed
  // after the rename failed.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"vault.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(VaultTest, TemporaryFileIsCreatedExclusively) {
  // Whatever sits at the temporary name (here a link to a file elsewhere) is never written through.
  const fs::path target = dir_ / "vault.json";
  const fs::path victim = dir_ / "victim";
  write_file(victim, "untouched");
  // The temporary name carries a UUID made from random bytes; with the constant source it is known
  // in advance, and the link can be waiting there.
  fs::create_symlink(victim, dir_ / fmt::format(".vault.json.{}.tmp", testing::kConstantUuid));
  ScopedRandomOverride fixed(testing::constant_random);
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("write temporary vault", 0), 0u);
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(VaultTest, ReadingReportsMissingFilesAndVersions) {
  auto missing = read_vault_file(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("read vault file \"{}\"", (dir_ / "none.json").string()));
  EXPECT_FALSE(missing.error().causes().empty());

  // A repeated key is refused even when both values agree, instead of letting the last one win.
  write_file(dir_ / "v.json", R"({"version":3,"version":3,"unlock_methods":[]})");
  auto twice = read_vault_file(dir_ / "v.json");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "parse vault file");
  EXPECT_NE(twice.error().causes()[0].find("duplicate field `version`"), std::string::npos);

  write_file(dir_ / "v.json", R"({"version":3,"unlock_methods":[],"public_key_b64":"",)"
                              R"("wrapped_private_key":{"nonce_b64":"","ciphertext_b64":""}})");
  auto no_payload = read_vault_file(dir_ / "v.json");
  ASSERT_FALSE(no_payload);
  EXPECT_NE(no_payload.error().causes()[0].find("missing field `payload`"), std::string::npos);
}

TEST_F(VaultTest, UnlockMethodRecordsReadOldKeysAndWriteOnlyWhatIsPresent) {
  auto m = json::from_json<UnlockMethod>(
      R"({"id":"x","kind":"passkey","label":"L","wrappedUserKey":{"nonce_b64":"n","ciphertext_b64":"c"},)"
      R"("kdf":null,"params":{},"createdAt":"t1","lastUsedAt":"t2","other":1})");
  ASSERT_TRUE(m) << m.error().message();
  // Old camelCase keys are read, but snake_case is written. The null kdf, the empty params and the
  // unknown key are left out.
  EXPECT_EQ(json::to_json(*m),
            R"({"id":"x","kind":"passkey","label":"L","wrapped_user_key":{"nonce_b64":"n",)"
            R"("ciphertext_b64":"c"},"created_at":"t1","last_used_at":"t2"})");
  auto bad = json::from_json<UnlockMethod>(R"({"id":"x","kind":"Passkey"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown variant `Passkey`, expected one of `master-password`, "
                                       "`passkey`, `recovery-key`, `device-key`"),
            std::string::npos);
  // The listing form uses camelCase and carries no wrapped key.
  EXPECT_EQ(json::to_json(UnlockMethodInfo::of(*m)),
            R"({"id":"x","kind":"passkey","label":"L","createdAt":"t1","lastUsedAt":"t2"})");
}

TEST_F(VaultTest, PayloadFormAndAuditLimit) {
  Payload empty;
  EXPECT_EQ(json::to_json(empty), R"({"envs":{},"items":[],"folders":[],"audit":[]})");
  EXPECT_EQ(json::to_json(*json::from_json<Payload>("{}")), json::to_json(empty));
  // Flat secrets are written first, and left out when there are none, as above; the unknown key
  // moves to the end.
  Payload legacy = *json::from_json<Payload>(R"({"future":true,"secrets":{"A":"1"}})");
  EXPECT_EQ(json::to_json(legacy),
            R"({"secrets":{"A":"1"},"envs":{},"items":[],"folders":[],"audit":[],"future":true})");

  Payload p;
  for (int i = 0; i < 600; ++i) p.audit.push_back(AuditEntry{"t", fmt::format("a{}", i), std::nullopt});
  // record() does the trimming: 600 entries plus this one make 601, so the oldest 101, a0 to a100,
  // go.
  p.record("last", std::nullopt, *clock_);
  ASSERT_EQ(p.audit.size(), 500u);
  EXPECT_EQ(p.audit.front().action, "a101");
  EXPECT_EQ(p.audit.back().action, "last");
  EXPECT_EQ(p.audit.back().at, "2026-12-15T12:00:00+00:00");
}

// A large import records one entry per item; the unlocks and method changes before it stay.
TEST_F(VaultTest, ItemEntriesNeverPushSecurityEventsOut) {
  Payload p;
  p.record("vault.created", std::nullopt, *clock_);
  p.record("item.created", "early", *clock_);
  p.record("vault.unlocked", "Master password", *clock_);
  p.record("unlock-method.added", "Laptop", *clock_);
  for (int i = 0; i < 1200; ++i) p.record("item.created", fmt::format("imported {}", i), *clock_);
  // The limit drops item entries first. Of 1204 entries 3 are security events, which leaves room
  // for 497 item entries: "early" goes, and so do imports 0 to 702, making 703 the oldest that
  // stays.
  ASSERT_EQ(p.audit.size(), 500u);
  EXPECT_EQ(p.audit[0].action, "vault.created");
  EXPECT_EQ(p.audit[1].action, "vault.unlocked");
  EXPECT_EQ(p.audit[2].action, "unlock-method.added");
  EXPECT_EQ(p.audit[3].detail, "imported 703");
  EXPECT_EQ(p.audit.back().detail, "imported 1199");
  // A log of security events alone still keeps only the newest.
  Payload only;
  // With no item entries to give up, the oldest event, 0, goes.
  for (int i = 0; i < 501; ++i) only.record("vault.unlocked", fmt::format("{}", i), *clock_);
  EXPECT_EQ(only.audit.size(), 500u);
  EXPECT_EQ(only.audit.front().detail, "1");
}

TEST_F(VaultTest, UnknownKeysSurviveARewrite) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  ASSERT_TRUE(v->mutate([](Payload& p) -> Status {
    p.unknown["future_payload"] = Json::array({1, 2});
    return {};
  }));
  std::string text = read_file(v->path());
  // The last brace closes the top-level object, so this key lands outside the sealed payload,
  // while future_payload sits inside it. Both levels have to keep what they do not know.
  text.insert(text.rfind('}'), ",\n  \"future_top\": {\n    \"a\": \"b\"\n  }");
  write_file(v->path(), text);
  v->lock();
  ASSERT_TRUE(v->unlock("pw"));
  // This write rebuilds the file from what was parsed, so a key that reading had dropped would be
  // lost here.
  ASSERT_TRUE(v->set_scoped(Scope::global(), "K", "v"));

  const std::string after = read_file(v->path());
  EXPECT_NE(after.find("\"payload\": {"), std::string::npos);
  EXPECT_GT(after.find("\"future_top\": {\n    \"a\": \"b\"\n  }\n}"), after.find("\"payload\""));
  auto file = read_vault_file(v->path());
  auto payload = open_payload(*v->user_key(), file->payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->unknown, Json::parse(R"({"future_payload":[1,2]})"));
}

// Counter bytes in place of the random source, so the whole file is reproducible.
struct CountingRandom {
  uint8_t next = 0;
  void operator()(std::span<uint8_t> out) {
    for (auto& b : out) b = next++;
  }
};

TEST_F(VaultTest, WrittenVaultMatchesTheGoldenFixture) {
  const fs::path golden = qv::test::source_path("credentials/tests/fixtures/vault_v3_golden.json");
  auto counting = std::make_shared<CountingRandom>();
  // The counter sits behind a shared_ptr, so copies of the callable share one count. The order of
  // the draws decides the bytes each one gets, so moving or adding a draw inside init() changes
  // the file.
  ScopedRandomOverride fixed([counting](std::span<uint8_t> out) { (*counting)(out); });
  auto v = std::make_unique<Vault>(dir_ / "golden.json", options());
  auto code = v->init("golden password");
  ASSERT_TRUE(code);
  const std::string written = read_file(v->path());
  // With the variable set, the fixture is rewritten first and the comparison is then made with the
  // new text, which suits a deliberate change of format.
  if (std::getenv("QV_WRITE_GOLDEN")) write_file(golden, written);
  EXPECT_EQ(written, read_file(golden));
  EXPECT_EQ(*code, "E1RQ-4WVM-ENV7-EY3S-F9XQ-RZBY-FY08-30M3");
  v->lock();
  EXPECT_TRUE(v->unlock("golden password"));
}

TEST_F(VaultTest, VersionTwoIsUpgradedOnceWithABackup) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  v->lock();
  std::string text = read_file(v->path());
  text.replace(text.find("\"version\": 3"), 12, "\"version\": 2");
  write_file(v->path(), text);
  ::chmod(v->path().c_str(), 0640);

  ASSERT_TRUE(v->unlock("pw"));
  EXPECT_EQ(read_vault_file(v->path())->version, 3u);
  const fs::path backup = dir_ / "alice.v2.bak";
  EXPECT_EQ(read_file(backup), text);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The backup takes the mode of the file it copies, 0640, not the 0600 of a newly written vault.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A later upgrade of the same name never replaces the first backup.
  std::string again = read_file(v->path());
  again.replace(again.find("\"version\": 3"), 12, "\"version\": 2");
  write_file(v->path(), again);
  // This time a write meets the version 2 file while the vault is still unlocked, with no unlock
  // in between.
  ASSERT_TRUE(v->set_scoped(Scope::global(), "K", "v"));
  EXPECT_EQ(read_file(backup), text);
  // A .json ending gives way to .v2.bak; a path without an ending just gets it appended.
  EXPECT_EQ(upgrade_backup_path("/x/noext", 2), fs::path("/x/noext.v2.bak"));
}

// A format-1 file: salt, nonce, then AES-GCM of a JSON object of secrets under Argon2id(19456, 2, 1).
std::string legacy_file(std::string_view password, std::string_view secrets_json) {
  Bytes salt(16);
  fill_random(salt);
  KdfParams legacy{"argon2id", 19456, 2, 1, base64_encode(salt)};
  auto key = legacy.derive(password);
  auto sealed = seal(*key, secrets_json);
  std::string out(salt.begin(), salt.end());
  // Format 1 holds raw bytes with no framing, so the Base64 that seal() returns is undone before
  // joining.
  for (const auto& part : {*base64_decode(sealed->nonce_b64), *base64_decode(sealed->ciphertext_b64)}) {
    out.append(part.begin(), part.end());
  }
  return out;
}

TEST_F(VaultTest, VersionOneIsMigratedAtThePasswordUnlock) {
  const std::string old = legacy_file("legacy pw", R"({"OPENAI_API_KEY":"sk-1","DB_PASSWORD":"p"})");
  write_file(dir_ / "alice.json", old);
  auto v = make();
  // Without a password a format-1 file is just bytes that are not JSON, hence a parse error and no
  // hint of its age.
  EXPECT_EQ(v->unlock_methods().error().message(), "parse vault file");
  EXPECT_EQ(v->unlock("wrong").error().message(), kDecryption);
  EXPECT_EQ(read_file(dir_ / "alice.json"), old);

  ASSERT_TRUE(v->unlock("legacy pw"));
  EXPECT_EQ(read_file(dir_ / "alice.v1.bak"), old);
  auto file = read_vault_file(v->path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 3u);
  ASSERT_EQ(file->unlock_methods.size(), 1u);
  EXPECT_EQ(file->unlock_methods[0].id, "master-password");
  // The unlock that migrates is not recorded as a use of the method, and the log below holds the
  // migration alone.
  EXPECT_FALSE(file->unlock_methods[0].last_used_at);
  EXPECT_EQ(*v->list_scoped_keys(Scope::global()),
            (std::vector<std::string>{"DB_PASSWORD", "OPENAI_API_KEY"}));
  auto log = v->audit_log();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().action, "vault.migrated");
  EXPECT_EQ(log->front().detail, "v1 -> v3");
  v->lock();
  // The second unlock meets a version 3 file, which shows that the rewritten vault opens with the
  // old password.
  ASSERT_TRUE(v->unlock("legacy pw"));
  EXPECT_EQ(*v->get("OPENAI_API_KEY"), "sk-1");
}

TEST_F(VaultTest, VersionOneEdgeCases) {
  write_file(dir_ / "empty.json", legacy_file("pw", "{}"));
  auto empty = make("empty.json");
  ASSERT_TRUE(empty->unlock("pw"));
  EXPECT_EQ(empty->list_scopes()->size(), 1u);

  // The smallest format-1 file has 16 bytes of salt, 12 of nonce and 16 of tag, 44 in all; 43
  // falls one short.
  write_file(dir_ / "short.json", std::string(43, 'x'));
  EXPECT_EQ(make("short.json")->unlock("pw").error().message(), "Vault file too short or corrupted");
  // Empty contents make exactly 44 bytes, so the length passes and decryption decides.
  write_file(dir_ / "other.json", legacy_file("other", ""));
  EXPECT_EQ(make("other.json")->unlock("pw").error().message(), kDecryption);
  // The password is right here; the array is refused after decryption because an object is
  // expected.
  write_file(dir_ / "text.json", legacy_file("pw", "[1]"));
  EXPECT_EQ(make("text.json")->unlock("pw").error().message(), "parse legacy vault contents");
}

// What a power cut or a hand leaves of a vault file is told as damage, whatever the password: never
// as a wrong password, and never mistaken for a format-1 file that only its password can tell.
TEST_F(VaultTest, ADamagedFileIsNamedAsDamagedWithWhatToDo) {
  using Kind = VaultFileDamage::Kind;
  auto sound = make();
  ASSERT_TRUE(sound->init("pw"));
  const std::string whole = read_file(sound->path());
  const std::string legacy = legacy_file("pw", "{}");
  EXPECT_FALSE(vault_file_damage(whole));
  EXPECT_FALSE(vault_file_damage(legacy));
  EXPECT_TRUE(sound->check_file());
  EXPECT_TRUE(make("never-made.json")->check_file());

  // A lone opening brace counts as JSON broken off, not as a format-1 file that is too short. The
  // 4096 zero bytes would be long enough for format 1, so their sameness has to give them away
  // before a password is tried.
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    const char* says;
  } cases[] = {
      {"empty", "", Kind::Empty, "it is empty"},
      {"cut", whole.substr(0, whole.size() / 2), Kind::BrokenOff, "it breaks off after"},
      {"cut-early", whole.substr(0, 1), Kind::BrokenOff, "it breaks off after 1 bytes"},
      {"no-methods", R"({"version":3,"public_key_b64":"x"})", Kind::UnreadablePlainPart,
       "missing field `unlock_methods`"},
      {"short", std::string(43, 'x'), Kind::TooShort, "it holds 43 bytes"},
      {"zeros", std::string(4096, '\0'), Kind::OneByteOver, "it holds 4096 bytes that are all 0x00"},
      {"ones", std::string(whole.size(), '\xff'), Kind::OneByteOver, "that are all 0xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damage = vault_file_damage(c.bytes);
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->kind, c.kind);
    EXPECT_NE(damage->what.find(c.says), std::string::npos) << damage->what;

    const fs::path path = dir_ / (std::string(c.name) + ".json");
    write_file(path, c.bytes);
    auto v = make(path.filename().string());
    auto checked = v->check_file();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(is_damaged_vault(checked.error()));
    const std::string& message = checked.error().message();
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find("restore it from a copy of the data folder, or move it aside"), std::string::npos)
        << message;
    // No password is tried on it: the right one and a wrong one are refused alike.
    if (c.kind != Kind::TooShort) {
      // unlock() has its own message for a file that is too short, checked in the edge cases
      // above, so that kind is left out here.
      for (const char* password : {"pw", "wrong"}) {
        auto unlocked = v->unlock(password);
        ASSERT_FALSE(unlocked);
        EXPECT_TRUE(is_damaged_vault(unlocked.error())) << unlocked.error().joined();
      }
    }
    EXPECT_EQ(read_file(path), c.bytes) << "a damaged file is left as it is";
  }
  EXPECT_FALSE(is_damaged_vault(Error("parse vault file")));
}

TEST_F(VaultTest, LegacyFlatSecretsFoldIntoTheGlobalScope) {
  auto v = make();
  ASSERT_TRUE(v->init("pw"));
  ASSERT_TRUE(v->set_scoped(Scope::global(), "A", "kept"));
  // Put flat secrets into the sealed payload, as older files have them.
  auto file = read_vault_file(v->path());
  // The key is taken while the vault is still unlocked, and the payload is sealed again under the
  // same key, so the next unlock can open the edited file.
  auto payload = open_payload(*v->user_key(), file->payload);
  // A exists in both places and B in one, so both outcomes of the merge are seen.
  payload->secrets = {{"A", "dropped"}, {"B", "moved"}};
  file->payload = *seal_payload(*v->user_key(), *payload);
  ASSERT_TRUE(write_atomic(v->path(), serialize_vault_file(*file)));
  EXPECT_NE(json::to_json(*payload).find("{\"secrets\":"), std::string::npos);
  v->lock();

  ASSERT_TRUE(v->unlock("pw"));
  EXPECT_EQ(*v->get("A"), "kept");
  EXPECT_EQ(*v->get("B"), "moved");
  auto reread = open_payload(*v->user_key(), read_vault_file(v->path())->payload);
  // Read back from disk, the flat map is empty: the unlock itself wrote the fold, without waiting
  // for a later change.
  EXPECT_TRUE(reread->secrets.empty());
}

}  // namespace vault_storage_test
}  // namespace qv::credentials
