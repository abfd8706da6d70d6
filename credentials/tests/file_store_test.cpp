// The encrypted file store on a real folder: what it keeps and where, the key file's rules, and the
// refusals that keep a damaged or foreign store from being read or overwritten.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "credentials/file_store.hpp"
#include "credentials/vault_crypto.hpp"
#include "testing/temp_dir.hpp"

namespace qv::credentials {
namespace file_store_test {

namespace fs = std::filesystem;
using qv::test::read_text_file;

constexpr const char* kSecret = "sk-live-0123456789abcdef";

class FileStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "data" / "secrets"; }
  fs::path key_path() const { return FileSecretStore::key_file(folder()); }
  fs::path store_path() const { return FileSecretStore::store_file(folder()); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  void write_bytes(const fs::path& p, const std::string& bytes) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  Json store_json() const { return Json::parse(read_text_file(store_path())); }

  qv::test::TempDir dir_;
};

TEST_F(FileStoreTest, KeepsReplacesListsAndRemovesEntriesAcrossStoreObjects) {
  FileSecretStore store(folder());
  EXPECT_FALSE(store.in_use());
  auto missing = store.get("k");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no entry `k`"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(store.remove("k"));  // nothing there: no failure, and nothing made
  EXPECT_FALSE(fs::exists(folder()));

  ASSERT_TRUE(store.set("llm.api_key.OPENAI_API_KEY", SecretString(kSecret)));
  ASSERT_TRUE(store.set("webhook.secret.w1", SecretString("")));  // an empty value is a value
  EXPECT_TRUE(store.in_use());
  EXPECT_EQ(store.get("llm.api_key.OPENAI_API_KEY")->view(), kSecret);
  EXPECT_EQ(store.get("webhook.secret.w1")->view(), "");

  // Another object on the same folder, as the command line beside the gateway: same entries.
  FileSecretStore same(folder());
  ASSERT_TRUE(same.set("llm.api_key.OPENAI_API_KEY", SecretString("replaced")));
  EXPECT_EQ(store.get("llm.api_key.OPENAI_API_KEY")->view(), "replaced");
  FileSecretStore other(folder(), "another-service");
  EXPECT_FALSE(other.get("llm.api_key.OPENAI_API_KEY"));
  ASSERT_TRUE(other.set("webhook.secret.w1", SecretString("theirs")));
  EXPECT_EQ(*store.keys(), (std::vector<std::string>{"llm.api_key.OPENAI_API_KEY", "webhook.secret.w1"}));
  EXPECT_EQ(*other.keys(), std::vector<std::string>{"webhook.secret.w1"});

  ASSERT_TRUE(store.remove("webhook.secret.w1"));
  EXPECT_FALSE(store.get("webhook.secret.w1"));
  EXPECT_EQ(other.get("webhook.secret.w1")->view(), "theirs");  // only that service's entry goes
  EXPECT_EQ(store.backend_name(), "file");
}

TEST_F(FileStoreTest, FilesAreThisUsersAloneAndHoldNoSecretInTheClear) {
  // A permissive umask must not leak into the modes.
  const mode_t previous = ::umask(0);
  FileSecretStore store(folder());
  auto stored = store.set("entity.connection.c1", SecretString(kSecret));
  ::umask(previous);
  ASSERT_TRUE(stored) << stored.error().joined();

  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(store_path()), 0600u);
  EXPECT_EQ(fs::file_size(key_path()), 32u);
  const std::string text = read_text_file(store_path());
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(read_text_file(key_path())), std::string::npos);
  const Json doc = store_json();
  EXPECT_EQ(doc["format"], 1);
  ASSERT_EQ(doc["entries"].size(), 1u);
  EXPECT_EQ(doc["entries"][0]["key"], "entity.connection.c1");
  EXPECT_EQ(base64_decode(doc["entries"][0]["nonce"].get<std::string>())->size(), 12u);
  // The two files are all there is: no temporary file is left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

TEST_F(FileStoreTest, EveryWriteDrawsAFreshNonceAndReplacesTheFileWhole) {
  FileSecretStore store(folder());
  ASSERT_TRUE(store.set("k", SecretString(kSecret)));
  const Json first = store_json()["entries"][0];
  const ino_t before = inode_of(store_path());
  ASSERT_TRUE(store.set("k", SecretString(kSecret)));
  const Json second = store_json()["entries"][0];
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["sealed"], second["sealed"]);
  // Renamed into place, never written over: a reader sees the old file or the new one, whole.
  EXPECT_NE(inode_of(store_path()), before);
  EXPECT_EQ(store_json()["entries"].size(), 1u);
}

TEST_F(FileStoreTest, AlteredOrMovedEntriesAreRefused) {
  FileSecretStore store(folder());
  ASSERT_TRUE(store.set("a", SecretString("value-a")));
  ASSERT_TRUE(store.set("b", SecretString("value-b")));

  // One bit of the ciphertext flipped.
  Json doc = store_json();
  auto sealed = *base64_decode(doc["entries"][0]["sealed"].get<std::string>());
  sealed[0] ^= 0x01;
  doc["entries"][0]["sealed"] = base64_encode(sealed);
  write_bytes(store_path(), doc.dump());
  auto altered = store.get("a");
  ASSERT_FALSE(altered);
  EXPECT_NE(altered.error().message().find("does not open under its key"), std::string::npos)
      << altered.error().message();
  EXPECT_EQ(store.get("b")->view(), "value-b");

  // b's sealed value under a's name: the name is bound to the ciphertext.
  doc = store_json();
  doc["entries"][0]["nonce"] = doc["entries"][1]["nonce"];
  doc["entries"][0]["sealed"] = doc["entries"][1]["sealed"];
  write_bytes(store_path(), doc.dump());
  EXPECT_FALSE(store.get("a"));

  // A file that is no store at all is neither read nor overwritten.
  write_bytes(store_path(), "{not json");
  auto damaged = store.get("b");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("is damaged"), std::string::npos) << damaged.error().message();
  EXPECT_FALSE(store.set("c", SecretString("v")));
  EXPECT_EQ(read_text_file(store_path()), "{not json");
}

TEST_F(FileStoreTest, AnotherKeyFileOrNoneIsAClearErrorAndNeverOverwritesTheStore) {
  FileSecretStore store(folder());
  ASSERT_TRUE(store.set("k", SecretString(kSecret)));
  const std::string kept = read_text_file(store_path());
  const std::string original_key = read_text_file(key_path());

  // 32 bytes of another key, with the right mode.
  std::string foreign = original_key;
  foreign[0] = static_cast<char>(foreign[0] ^ 0x5a);
  write_bytes(key_path(), foreign);
  auto wrong = store.get("k");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("is not the key of the store"), std::string::npos)
      << wrong.error().message();
  EXPECT_FALSE(store.set("k", SecretString("other")));
  EXPECT_EQ(read_text_file(store_path()), kept);

  fs::remove(key_path());
  auto gone = store.get("k");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("is missing"), std::string::npos) << gone.error().message();
  EXPECT_FALSE(store.set("k", SecretString("other")));  // no new key under entries sealed by the old one
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_EQ(read_text_file(store_path()), kept);

  write_bytes(key_path(), original_key);
  ASSERT_EQ(::chmod(key_path().c_str(), 0600), 0);
  EXPECT_EQ(store.get("k")->view(), kSecret);

  write_bytes(key_path(), original_key.substr(0, 16));
  auto short_key = store.get("k");
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().message().find("holds 16 bytes, not 32"), std::string::npos);
}

TEST_F(FileStoreTest, AKeyFileOthersMayReadOrWriteIsRefused) {
  FileSecretStore store(folder());
  ASSERT_TRUE(store.set("k", SecretString(kSecret)));
  for (mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
    ASSERT_EQ(::chmod(key_path().c_str(), mode), 0);
    auto refused = store.get("k");
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_NE(refused.error().message().find("may be read or changed by other users"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("chmod 600 " + key_path().string()), std::string::npos);
    EXPECT_FALSE(store.set("k", SecretString("other")));
  }
  ASSERT_EQ(::chmod(key_path().c_str(), 0400), 0);  // read-only for its owner is fine
  EXPECT_EQ(store.get("k")->view(), kSecret);

  // A link to a key file is not the key file.
  ASSERT_EQ(::chmod(key_path().c_str(), 0600), 0);
  fs::rename(key_path(), dir_.path() / "elsewhere.key");
  fs::create_symlink(dir_.path() / "elsewhere.key", key_path());
  auto linked = store.get("k");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("symbolic link"), std::string::npos) << linked.error().message();
}

TEST_F(FileStoreTest, ConcurrentWritersLoseNoEntry) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      FileSecretStore own(folder());
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "k." + std::to_string(w) + "." + std::to_string(i);
        EXPECT_TRUE(own.set(key, SecretString(key + "-value")));
      }
    });
  }
  for (auto& t : writers) t.join();
  FileSecretStore store(folder());
  auto keys = store.keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(store.get("k.3.7")->view(), "k.3.7-value");
}

}  // namespace file_store_test
}  // namespace qv::credentials
