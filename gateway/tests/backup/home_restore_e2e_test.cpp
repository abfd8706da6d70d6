// A whole home backed up and restored onto a fresh one through the real binary, by the procedure the
// README gives: an account, a task, a vault with an item, a chat transcript, an upload and a model
// key in the encrypted file store are made; the backup is taken while the gateway runs, both by
// scripts/backup.sh and by the gateway's own off-box backup into a loopback S3 bucket; the old data
// folder is then gone, and scripts/restore.sh (with the store's key kept apart) brings each archive
// back. The restored gateway signs the account in, opens the vault, has the notes and the upload,
// and still sends the stored model key.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "common/process.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/fake_s3.hpp"
#include "testing/http_client.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::home_restore_e2e_test {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using test::HttpReply;

constexpr const char* kPassword = "a long passphrase";
constexpr const char* kMasterPassword = "the vault's own master password";
constexpr const char* kKeyVariable = "QV_TEST_RESTORE_MODEL_KEY";
constexpr const char* kModelKey = "sk-restore-model-key-6d02e9a4";
constexpr const char* kItemPassword = "bank-password-4471";
constexpr const char* kChatWords = "the plumber comes on Monday";
constexpr const char* kUploadBytes = "the contents of the uploaded report\n";

std::string auth_of(const FakeRequest& r) {
  auto it = r.headers.find("authorization");
  return it == r.headers.end() ? "" : it->second;
}

// A script of the repository run as the README runs it: in the home, with that HOME.
ProcessResult run_script(const std::string& script, const fs::path& home, std::vector<std::string> args) {
  ProcessOptions run;
  run.program = qv::test::source_path("scripts/" + script).string();
  run.args = std::move(args);
  run.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  run.cwd = home;
  run.timeout = std::chrono::seconds(120);
  auto done = run_process_blocking(std::move(run));
  EXPECT_TRUE(done) << done.error().joined();
  return done ? *done : ProcessResult{};
}

// Every file and folder under `root` (at least `least` of them): its mode is 0600 (files) or 0700
// (folders).
void expect_private(const fs::path& root, size_t least) {
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ++seen;
    const unsigned expected = entry.is_directory() ? 0700u : 0600u;
    EXPECT_EQ(test::mode_bits(entry.path()), expected) << entry.path();
  }
  EXPECT_GE(seen, least) << root;
}

// The text of every file under `root` that holds `words`, by path.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& words) {
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && qv::test::read_text_file(entry.path()).find(words) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string multipart_file(const std::string& filename, const std::string& data) {
  return "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--QvB--\r\n";
}

class HomeRestoreEndToEnd : public ::testing::Test {
 protected:
  // The configuration is the operator's own file, kept outside the data folder (it is not in a
  // backup): both gateways read the same one.
  void SetUp() override {
    config_ = dir_.write("quorvessan_world.toml",
                         "[llm]\nprovider = \"keylab\"\n\n[llm.providers.keylab]\nbase_url = \"" +
                             model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  }

  std::unique_ptr<GatewayProcess> start(const fs::path& home) {
    home_ = home;
    GatewayOptions options{.args = {"--config", config_},
                           .env = {{"DBUS_SESSION_BUS_ADDRESS", ""},
                                   {"XDG_RUNTIME_DIR", (dir_.path() / "no-bus-here").string()},
                                   {"BACKUP_S3_ENDPOINT", s3_.endpoint()},
                                   {"BACKUP_S3_BUCKET", "backups"},
                                   {"BACKUP_S3_ACCESS_KEY_ID", "AKID"},
                                   {"BACKUP_S3_SECRET_ACCESS_KEY", "s3-secret"},
                                   {"QUORVESSAN_WORLD_BACKUP_FIRST_DELAY_SECS", "86400"}},
                           .home = home};
    auto gw = std::make_unique<GatewayProcess>(GatewayProcess::start(std::move(options)));
    client_ = std::make_unique<GatewayClient>(gw->port());
    return gw;
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& bearer = "", const std::string& type = "application/json") {
    HeaderList headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!body.empty()) headers.emplace_back("Content-Type", type);
    return client_->request(method, target, body, headers);
  }
  Json ok(const std::string& method, const std::string& target, const std::string& body,
          const std::string& bearer, int status = 200) {
    HttpReply r = call(method, target, body, bearer);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return r.status == status && !r.body.empty() ? Json::parse(r.body) : Json::object();
  }
  std::string login() {
    HttpReply r =
        call("POST", "/api/auth/login", Json{{"username", "alice"}, {"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body).value("token", "") : std::string();
  }
  // The README's first sign-in: the gateway token (kept in the data folder, wherever the
  // configuration is), a local session, the claim.
  std::string claim() {
    const std::string token = qv::test::read_text_file(home_ / ".quorvessan-world" / "gateway_auth_token");
    const std::string local = ok("POST", "/api/auth/local-session", "", token).value("token", "");
    ok("POST", "/api/auth/claim", Json{{"username", "alice"}, {"password", kPassword}}.dump(), local);
    return login();
  }
  std::string chat(const std::string& session, const std::string& message) {
    return ok("POST", "/api/capture/chat", Json{{"message", message}}.dump(), session).dump();
  }

  qv::test::TempDir dir_;
  FakeModelServer model_{[](const FakeRequest& r) {
    if (r.target.ends_with("/models")) {
      if (auth_of(r) != std::string("Bearer ") + kModelKey)
        return ModelReply::text(401, R"({"error":"bad key"})");
      return ModelReply::json(R"({"object":"list","data":[{"id":"m1"}]})");
    }
    return ModelReply::chat_completion("Noted: the plumber, on Monday.", "m1");
  }};
  qv::test::FakeS3 s3_{"backups", "AKID"};
  std::string config_;
  fs::path home_;  // of the gateway last started
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(HomeRestoreEndToEnd, BothBackupsRestoreEverythingOntoAFreshHome) {
  qv::test::TempDir before;
  std::string task_id, item_id, entity_id;
  {
    auto gw = start(before.path());
    const std::string alice = claim();
    ASSERT_FALSE(alice.empty()) << gw->output();
    task_id = ok("POST", "/api/tasks", R"({"title":"Renew the passport"})", alice).value("id", "");
    ok("POST", "/api/vault/init", Json{{"masterPassword", kMasterPassword}}.dump(), alice);
    item_id = ok("POST", "/api/vault/items",
                 Json{{"kind", "login"},
                      {"name", "Bank"},
                      {"secret", {{"username", "alice"}, {"password", kItemPassword}}}}
                     .dump(),
                 alice, 201)
                  .value("id", "");
    const Json saved =
        ok("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump(), alice);
    EXPECT_EQ(saved.value("storedIn", ""), "file") << saved.dump();
    chat(alice, kChatWords);
    entity_id = ok("POST", "/api/entities", R"({"name":"Household"})", alice).value("id", "");
    HttpReply up =
        call("POST", "/api/entities/" + entity_id + "/files", multipart_file("report.txt", kUploadBytes),
             alice, "multipart/form-data; boundary=QvB");
    ASSERT_EQ(up.status, 200) << up.body;
    ASSERT_FALSE(task_id.empty() || item_id.empty() || entity_id.empty());
    ASSERT_FALSE(files_holding(before.path() / ".quorvessan-world" / "vault", kChatWords).empty())
        << "the chat left no transcript to back up";

    // Both backups while the gateway runs.
    const ProcessResult manual =
        run_script("backup.sh", before.path(), {(dir_.path() / "manual.tar").string()});
    ASSERT_TRUE(manual.success()) << manual.out << manual.err;
    EXPECT_NE(manual.out.find("keep a copy of " +
                              (before.path() / ".quorvessan-world/secrets/store.key").string() + " apart"),
              std::string::npos)
        << manual.out;
    const Json uploaded = ok("POST", "/api/admin/backup", "", alice);
    const std::string key = uploaded.value("key", "");
    ASSERT_TRUE(key.ends_with(".tar")) << uploaded.dump();
    auto object = s3_.object(key);
    ASSERT_TRUE(object);
    std::ofstream(dir_.path() / "offbox.tar", std::ios::binary) << *object;
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
  // The key that opens the secret store, kept apart as the README says; then the old data folder is gone.
  fs::copy_file(before.path() / ".quorvessan-world" / "secrets" / "store.key", dir_.path() / "store.key");
  fs::remove_all(before.path() / ".quorvessan-world");

  for (const std::string archive : {"manual.tar", "offbox.tar"}) {
    SCOPED_TRACE(archive);
    const fs::path path = dir_.path() / archive;
    if (archive == "manual.tar") {
      EXPECT_EQ(test::mode_bits(path), 0600u);
    }
    const std::string bytes = qv::test::read_text_file(path);
    const std::vector<std::string> members = test::archive_members(bytes);
    EXPECT_NE(std::find(members.begin(), members.end(), "secrets/store.json"), members.end());
    EXPECT_EQ(std::find(members.begin(), members.end(), "secrets/store.key"), members.end());
    // Private inside too, whatever umask unpacks it.
    for (const std::string& mode : test::archive_modes(bytes)) {
      EXPECT_TRUE(mode == "drwx------" || mode == "-rw-------") << mode;
    }

    qv::test::TempDir after;
    const ProcessResult restored =
        run_script("restore.sh", after.path(), {path.string(), (dir_.path() / "store.key").string()});
    ASSERT_TRUE(restored.success()) << restored.out << restored.err;
    const fs::path data = after.path() / ".quorvessan-world";
    expect_private(data, 20);
    EXPECT_EQ(files_holding(data / "uploads", kUploadBytes).size(), 1u);
    EXPECT_FALSE(files_holding(data / "vault", kChatWords).empty()) << "the transcript did not come back";

    auto gw = start(after.path());
    const std::string alice = login();
    ASSERT_FALSE(alice.empty()) << gw->output();
    const Json tasks = ok("GET", "/api/tasks?limit=200", "", alice);
    bool has_task = false;
    for (const auto& t : tasks["items"]) has_task |= t.value("id", "") == task_id;
    EXPECT_TRUE(has_task) << task_id << " not in " << tasks.dump();

    const Json status = ok("GET", "/api/vault/status", "", alice);
    EXPECT_EQ(status.value("initialized", false), true) << status.dump();
    ok("POST", "/api/vault/unlock", Json{{"masterPassword", kMasterPassword}}.dump(), alice);
    const Json item = ok("GET", "/api/vault/items/" + item_id, "", alice);
    EXPECT_NE(item.dump().find(kItemPassword), std::string::npos) << item.dump();

    const Json files = ok("GET", "/api/entities/" + entity_id + "/files", "", alice);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0].value("filename", ""), "report.txt");
    EXPECT_EQ(files[0].value("size_bytes", size_t{0}), std::string(kUploadBytes).size()) << files.dump();

    const size_t before_chat = model_.requests().size();
    chat(alice, "anything new?");
    ASSERT_GT(model_.requests().size(), before_chat) << gw->output();
    EXPECT_EQ(auth_of(model_.requests().back()), std::string("Bearer ") + kModelKey);
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
}

// What the scripts refuse, and an older gateway's bucket object (the bare SQLite database) restored
// by the same procedure.
TEST_F(HomeRestoreEndToEnd, TheScriptsRefuseWhatWouldLoseDataAndTakeOlderObjects) {
  qv::test::TempDir before;
  {
    auto gw = start(before.path());
    const std::string alice = claim();
    ASSERT_FALSE(alice.empty()) << gw->output();
    ok("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump(), alice);
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
  const fs::path data = before.path() / ".quorvessan-world";
  const std::string archive = (dir_.path() / "b.tar").string();
  ASSERT_TRUE(run_script("backup.sh", before.path(), {archive}).success());
  fs::copy_file(data / "db" / "quorvessan.sqlite3", dir_.path() / "main-20250101T000000Z.sqlite3");

  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> args;
    bool has_data_folder;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"backup over an existing archive",
       "backup.sh",
       {archive},
       true,
       1,
       "already exists; name another archive"},
      {"backup without a database",
       "backup.sh",
       {(dir_.path() / "c.tar").string()},
       false,
       1,
       "--no-database"},
      {"restore over a data folder",
       "restore.sh",
       {archive},
       true,
       1,
       "already exists. Stop the gateway and move"},
      {"restore without the key", "restore.sh", {archive}, false, 0, "no STORE_KEY given"},
      {"restore a file that is no archive", "restore.sh", {config_}, false, 1, "is not a tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir home;
    if (c.has_data_folder) {
      fs::create_directories(home.path() / ".quorvessan-world");
      home.write(".quorvessan-world/kept.txt", "kept");
    } else if (c.script == "backup.sh") {
      fs::create_directories(home.path() / ".quorvessan-world" / "vaults");
    }
    const ProcessResult r = run_script(c.script, home.path(), c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.has_data_folder) {
      EXPECT_EQ(qv::test::read_text_file(home.path() / ".quorvessan-world" / "kept.txt"), "kept");
    }
    if (c.name == "restore without the key") {
      EXPECT_TRUE(fs::exists(home.path() / ".quorvessan-world" / "secrets" / "store.json"));
      EXPECT_FALSE(fs::exists(home.path() / ".quorvessan-world" / "secrets" / "store.key"));
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "c.tar"));

  qv::test::TempDir after;
  const ProcessResult restored =
      run_script("restore.sh", after.path(), {(dir_.path() / "main-20250101T000000Z.sqlite3").string()});
  ASSERT_TRUE(restored.success()) << restored.out << restored.err;
  expect_private(after.path() / ".quorvessan-world", 2);
  auto gw = start(after.path());
  EXPECT_FALSE(login().empty()) << gw->output();
  EXPECT_EQ(gw->stop(), 0) << gw->output();
}

}  // namespace
}  // namespace qv::gateway::home_restore_e2e_test
