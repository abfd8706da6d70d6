// A whole home backed up and restored onto a fresh one through the real binary, by the procedure the
// README gives: an account, a task, a vault with an item, a chat transcript, an entity upload, a chat
// upload and a model key in the encrypted file store are made; the backup is taken while the gateway
// runs and a writer keeps adding tasks, both by scripts/backup.sh and by the gateway's own off-box
// backup into a loopback S3 bucket; the old data folder is then gone, and scripts/restore.sh (with
// the store's key kept apart) brings each archive back into another home path. The restored gateway
// signs the account in, opens the vault, has the notes and the uploads, reads the chat upload to the
// model and still sends the stored model key. What restore.sh must refuse (an archive cut short, one
// holding a link or a pipe, a key that is not the store's) leaves no data folder behind.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "common/process.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/small_disk.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/fake_s3.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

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
using test::run_script;

constexpr const char* kPassword = "a long passphrase";
constexpr const char* kMasterPassword = "the vault's own master password";
constexpr const char* kKeyVariable = "QV_TEST_RESTORE_MODEL_KEY";
constexpr const char* kModelKey = "sk-restore-model-key-6d02e9a4";
constexpr const char* kItemPassword = "bank-password-4471";
constexpr const char* kChatWords = "the plumber comes on Monday";
constexpr const char* kUploadBytes = "the contents of the uploaded report\n";
constexpr const char* kChatUploadBytes = "The spare key is under the third flower pot.";

std::string auth_of(const FakeRequest& r) {
  auto it = r.headers.find("authorization");
  return it == r.headers.end() ? "" : it->second;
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

std::string multipart_file(const std::string& filename, const std::string& data,
                           const std::string& session = "") {
  const std::string session_part =
      session.empty()
          ? ""
          : "--QvB\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + session + "\r\n";
  return session_part + "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--QvB--\r\n";
}

// Runs tar (or another program) with `args`; its result.
ProcessResult run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.timeout = std::chrono::seconds(60);
  auto done = run_process_blocking(std::move(options));
  EXPECT_TRUE(done) << done.error().joined();
  return done ? *done : ProcessResult{};
}

// The byte where the member `name` (with the pax header in front of it) begins in `archive`: a cut
// there leaves a tar archive that GNU tar reads without a word.
size_t member_start(const fs::path& archive, const std::string& name) {
  const ProcessResult listed = run("tar", {"-tR", "-f", archive.string()});
  const std::string marker = ": " + name + "\n";
  const size_t at = listed.out.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " not in " << listed.out;
    return 0;
  }
  const size_t line = listed.out.rfind("block ", at);
  return std::stoul(listed.out.substr(line + 6, at - line - 6)) * 512;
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
  std::string task_id, item_id, entity_id, attachment_id;
  std::vector<std::string> written_before_backup;
  Json workspace_before;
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
    HttpReply chat_up =
        call("POST", "/api/chat/attachments", multipart_file("where.txt", kChatUploadBytes, "s-restore"),
             alice, "multipart/form-data; boundary=QvB");
    ASSERT_EQ(chat_up.status, 200) << chat_up.body;
    attachment_id = Json::parse(chat_up.body).value("id", "");
    ASSERT_FALSE(task_id.empty() || item_id.empty() || entity_id.empty());
    workspace_before = ok("GET", "/api/entities/" + entity_id + "/workspace", "", alice);
    ASSERT_TRUE(workspace_before.value("exists", false)) << workspace_before.dump();
    ASSERT_TRUE(workspace_before.value("path", "").starts_with(before.path().string()))
        << workspace_before.dump();
    ASSERT_FALSE(files_holding(before.path() / ".quorvessan-world" / "vault", kChatWords).empty())
        << "the chat left no transcript to back up";

    // Both backups while the gateway runs, and scripts/backup.sh while a writer keeps adding tasks:
    // every task acknowledged before the backup began is in it.
    std::atomic<bool> backing_up{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
      GatewayClient own(gw->port());
      const HeaderList headers{{"Authorization", "Bearer " + alice}, {"Content-Type", "application/json"}};
      for (int n = 0; backing_up; ++n) {
        const int status =
            own.request("POST", "/api/tasks", Json{{"title", "load " + std::to_string(n)}}.dump(), headers)
                .status;
        if (status < 200 || status > 299) break;
        ++written;
      }
    });
    EXPECT_TRUE(qv::test::eventually([&] { return written.load() >= 5; })) << gw->output();
    const int acknowledged = written.load();
    const ProcessResult manual =
        run_script("backup.sh", before.path(), {(dir_.path() / "manual.tar").string()});
    backing_up = false;
    writer.join();
    for (int n = 0; n < acknowledged; ++n) written_before_backup.push_back("load " + std::to_string(n));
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
    bool has_task = false;
    std::vector<std::string> titles;
    for (size_t offset = 0;; offset += 200) {
      const Json tasks = ok("GET", "/api/tasks?limit=200&offset=" + std::to_string(offset), "", alice);
      for (const auto& t : tasks["items"]) {
        has_task |= t.value("id", "") == task_id;
        titles.push_back(t.value("title", ""));
      }
      if (!tasks.value("hasMore", false)) break;
    }
    EXPECT_TRUE(has_task) << task_id << " not among " << titles.size() << " tasks";
    for (const std::string& title : written_before_backup) {
      EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title << " was lost";
    }

    const Json status = ok("GET", "/api/vault/status", "", alice);
    EXPECT_EQ(status.value("initialized", false), true) << status.dump();
    ok("POST", "/api/vault/unlock", Json{{"masterPassword", kMasterPassword}}.dump(), alice);
    const Json item = ok("GET", "/api/vault/items/" + item_id, "", alice);
    EXPECT_NE(item.dump().find(kItemPassword), std::string::npos) << item.dump();

    const Json files = ok("GET", "/api/entities/" + entity_id + "/files", "", alice);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0].value("filename", ""), "report.txt");
    EXPECT_EQ(files[0].value("size_bytes", size_t{0}), std::string(kUploadBytes).size()) << files.dump();

    // The entity's folder came back under the new home's path, by the rule of the chat uploads.
    const Json workspace = ok("GET", "/api/entities/" + entity_id + "/workspace", "", alice);
    EXPECT_EQ(workspace.value("kind", ""), workspace_before.value("kind", "")) << workspace.dump();
    EXPECT_TRUE(workspace.value("exists", false)) << workspace.dump();
    EXPECT_EQ(workspace.value("needsDecision", true), workspace_before.value("needsDecision", false))
        << workspace.dump();
    std::string moved = workspace_before.value("path", "");
    moved.replace(0, before.path().string().size(), after.path().string());
    EXPECT_EQ(workspace.value("path", ""), moved) << workspace.dump();
    EXPECT_NE(gw->output().find("entity folder follows the home to its new path entity_id=" + entity_id),
              std::string::npos)
        << gw->output();

    // The chat upload is read from this home's uploads/, under its new path, to the model, with the
    // stored key.
    const size_t before_chat = model_.requests().size();
    ok("POST", "/api/capture/chat",
       Json{{"message", "Where is the spare key?"},
            {"sessionId", "s-restore"},
            {"attachmentIds", {attachment_id}}}
           .dump(),
       alice);
    ASSERT_GT(model_.requests().size(), before_chat) << gw->output();
    EXPECT_EQ(auth_of(model_.requests().back()), std::string("Bearer ") + kModelKey);
    const Json sent = Json::parse(model_.requests().back().body, nullptr, false);
    const std::string asked = sent.is_object() ? sent["messages"].back().value("content", "") : "";
    EXPECT_NE(asked.find(kChatUploadBytes), std::string::npos) << asked;
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
}

// What restore.sh refuses before it writes anything: an archive cut short (between two members, which
// GNU tar itself lets pass, or inside one), one holding a link or a pipe, a key that is not the key of
// the archive's secret store, a bare database cut short. Each is refused with its reason and leaves no
// data folder; an older archive without the end mark restores only when asked for by name.
TEST_F(HomeRestoreEndToEnd, RestoreRefusesAnArchiveCutShortALinkOrAPipeAndAWrongKey) {
  qv::test::TempDir before;
  {
    auto gw = start(before.path());
    const std::string alice = claim();
    ASSERT_FALSE(alice.empty()) << gw->output();
    ok("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump(), alice);
    HttpReply up = call("POST", "/api/chat/attachments", multipart_file("where.txt", kChatUploadBytes, "s-1"),
                        alice, "multipart/form-data; boundary=QvB");
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
  const fs::path data = before.path() / ".quorvessan-world";
  // backup.sh leaves a link (and what it leads to) and a pipe out.
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside" / "private.txt") << "not the gateway's";
  fs::create_directory_symlink(dir_.path() / "outside", data / "uploads" / "chat" / "elsewhere");
  ASSERT_EQ(::mkfifo((data / "uploads" / "pipe").c_str(), 0600), 0);
  const fs::path whole = dir_.path() / "whole.tar";
  ASSERT_TRUE(run_script("backup.sh", before.path(), {whole.string()}).success());
  const fs::path key = dir_.path() / "store.key";
  fs::copy_file(data / "secrets" / "store.key", key);
  const std::string bytes = qv::test::read_text_file(whole);
  for (const std::string& mode : test::archive_modes(bytes))
    EXPECT_TRUE(mode[0] == 'd' || mode[0] == '-') << mode;
  for (const std::string& member : test::archive_members(bytes)) {
    EXPECT_FALSE(member.find("elsewhere") != std::string::npos || member == "uploads/pipe") << member;
  }
  fs::remove(data / "uploads" / "chat" / "elsewhere");

  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() / name, std::ios::binary) << content;
    return (dir_.path() / name).string();
  };
  // The archive's members unpacked, to be packed again with a change.
  auto unpacked = [&](const std::string& name) {
    const fs::path stage = dir_.path() / name;
    fs::create_directories(stage);
    EXPECT_TRUE(run("tar", {"-xf", whole.string(), "-C", stage.string()}).success());
    return stage;
  };
  auto packed = [&](const fs::path& stage, const std::string& name, bool with_mark) {
    const std::string archive = (dir_.path() / name).string();
    std::vector<std::string> args = {"-cf", archive, "-C", stage.string(), "db", "secrets", "uploads"};
    if (with_mark) args.push_back("quorvessan-backup-end");
    EXPECT_TRUE(run("tar", args).success());
    return archive;
  };

  const std::string cut_between = write("cut-between.tar", bytes.substr(0, member_start(whole, "secrets/")));
  // The hole this closes: tar reads an archive cut between members as a whole one.
  ASSERT_TRUE(run("tar", {"-tf", cut_between}).success());
  const std::string cut_inside =
      write("cut-inside.tar", bytes.substr(0, member_start(whole, "db/quorvessan.sqlite3") + 3 * 512));

  const fs::path with_link = unpacked("with-link");
  fs::remove_all(with_link / "uploads");
  fs::create_directory_symlink(dir_.path() / "outside", with_link / "uploads");
  const fs::path with_pipe = unpacked("with-pipe");
  ASSERT_EQ(::mkfifo((with_pipe / "uploads" / "pipe").c_str(), 0600), 0);
  const fs::path older = unpacked("older");
  fs::remove(older / "quorvessan-backup-end");
  const std::string unmarked = packed(older, "older.tar", false);

  // Members named to land outside the data folder, put after the backup's own ones and before its end
  // mark: tar would write those before it and then skip or refuse these.
  std::ofstream(dir_.path() / "escape.txt") << "outside the data folder";
  auto with_name = [&](const std::string& name, const std::string& member) {
    const fs::path stage = unpacked(name);
    const std::string archive = (dir_.path() / (name + ".tar")).string();
    EXPECT_TRUE(run("tar", {"-cPf", archive, "-C", stage.string(), "db", "secrets", "uploads", member,
                            "quorvessan-backup-end"})
                    .success());
    return archive;
  };
  const std::string dotdot = with_name("dotdot", "../escape.txt");
  const std::string kOutside = "lead outside the data folder, which no backup writes:\n";
  const std::string absolute = with_name("absolute", (dir_.path() / "escape.txt").string());

  std::string other_key(32, '\0');
  for (size_t i = 0; i < other_key.size(); ++i) other_key[i] = static_cast<char>(i * 7 + 1);
  const std::string database = qv::test::read_text_file(data / "db" / "quorvessan.sqlite3");
  ASSERT_GT(database.size(), 8192u);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"cut between two members", {cut_between, key.string()}, "has no end mark"},
      {"cut inside a member", {cut_inside, key.string()}, "is not a whole tar archive"},
      {"an uploads link", {packed(with_link, "link.tar", true), key.string()}, "uploads -> "},
      {"a pipe", {packed(with_pipe, "pipe.tar", true), key.string()}, "uploads/pipe"},
      {"a member named with ..", {dotdot, key.string()}, kOutside + "  ../escape.txt"},
      {"an absolute member",
       {absolute, key.string()},
       kOutside + "  " + (dir_.path() / "escape.txt").string()},
      {"another key", {whole.string(), write("other.key", other_key)}, "does not open the secret store"},
      {"a key file of the wrong size",
       {whole.string(), write("short.key", "0123456789abcdef")},
       "not the 32 of a store key"},
      {"an older archive, not named", {unmarked, key.string()}, "--no-end-mark"},
      {"a bare database cut short",
       {write("main-20250101T000000Z.sqlite3", database.substr(0, database.size() / 2))},
       "is not a whole SQLite database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir home;
    const ProcessResult r = run_script("restore.sh", home.path(), c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("othing was restored"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home.path() / ".quorvessan-world")) << "a refused restore left a data folder";
  }
  EXPECT_EQ(files_holding(dir_.path() / "outside", "").size(), 1u)
      << "a refused restore wrote through the link";
  EXPECT_EQ(qv::test::read_text_file(dir_.path() / "escape.txt"), "outside the data folder");

  // Named, the older archive restores, and the gateway reads the chat upload in it.
  qv::test::TempDir after;
  const ProcessResult restored =
      run_script("restore.sh", after.path(), {"--no-end-mark", unmarked, key.string()});
  ASSERT_TRUE(restored.success()) << restored.out << restored.err;
  EXPECT_NE(restored.err.find("has no end mark"), std::string::npos) << restored.err;
  EXPECT_EQ(files_holding(after.path() / ".quorvessan-world" / "uploads", kChatUploadBytes).size(), 1u);
  EXPECT_FALSE(fs::exists(after.path() / ".quorvessan-world" / "quorvessan-backup-end"));
}

// What the scripts refuse, and an older gateway's bucket object (the bare SQLite database) restored
// by the same procedure.
// backup.sh makes the database's copy beside the archive, not in /tmp, and leaves nothing there; where
// that file system is too small it says so, with the room it has and needs, and writes nothing.
TEST_F(HomeRestoreEndToEnd, BackupStagesBesideTheArchiveAndNamesTheSpaceItLacks) {
  qv::test::TempDir before;
  {
    auto gw = start(before.path());
    ASSERT_FALSE(claim().empty()) << gw->output();
    EXPECT_EQ(gw->stop(), 0) << gw->output();
  }
  const fs::path beside = dir_.path() / "backups";
  fs::create_directories(beside);
  ASSERT_TRUE(run_script("backup.sh", before.path(), {(beside / "b.tar").string()}).success());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(beside)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"b.tar"}) << "the working folder stayed beside the archive";

  const auto database_bytes =
      fs::file_size(before.path() / ".quorvessan-world" / "db" / "quorvessan.sqlite3");
  const fs::path small = dir_.path() / "small";
  test::SmallDisk disk(small, std::to_string(std::max<std::uintmax_t>(8, database_bytes / 1024 / 2)) + "k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const ProcessResult r = run_script("backup.sh", before.path(), {(small / "b.tar").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("backup: " + small.string() + " has "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bytes free, and the copy of the database and the archive"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("no archive was written"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(small)) << "a refused backup left something behind";
}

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
      {"restore a file that is no archive", "restore.sh", {config_}, false, 1, "is not a whole tar archive"},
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
