// Power cuts under the real binary: its home on a file system that keeps only what was synced, at
// the POSIX minimum (testing/power_cut.hpp; skipped, with the reason, where FUSE cannot be mounted).
// A writer keeps making what the gateway keeps outside its tables as well as in them (the first-run
// claim, the vault and its secrets, the secret store, chat uploads, creation interviews) and notes
// every 2xx; the power is cut at a random moment and the gateway killed. A gateway started on what
// survived must have every acknowledged change, and no temporary file of a cut-short write left.
//
// A fresh home is cut during its first run, ten times over; a home in use is cut ten times in a
// row, each run starting on what the previous cut left.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "credentials/file_store.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/entity/upload_storage.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/power_cut.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::power_cut_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "power-cut-operator-token";
constexpr const char* kMaster = "power cut master password";
constexpr const char* kOwner = "cutowner";
constexpr const char* kOwnerPassword = "owner passphrase 77";
constexpr int kCuts = 10;

// What the gateway acknowledged, kept across the runs of one home.
struct Acknowledged {
  bool claimed = false;
  bool vault = false;
  std::map<std::string, std::string> vault_secrets;  // key -> value
  std::map<std::string, std::string> store_secrets;  // connection id -> value
  std::map<std::string, std::string> uploads;        // path below HOME -> content
  std::vector<std::string> interviews;               // session ids
};

test::HeaderList headers(const std::string& type = "application/json") {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", type}};
}

bool ok(const test::HttpReply& r) {
  return r.status >= 200 && r.status < 300;
}

// The answer's JSON object; an empty one for anything else (a cut-short or plain-text answer).
Json parsed(const test::HttpReply& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// A chat upload form; each session's files go to a folder of their own.
std::string multipart(const std::string& session, const std::string& filename, const std::string& data) {
  return "--QvCut\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + session +
         "\r\n--QvCut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--QvCut--\r\n";
}

test::GatewayOptions options_for(const fs::path& home) {
  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  return options;
}

// Makes changes until `stop`, noting each one answered 2xx. `tag` keeps the names of one run apart
// (and gives its uploads a folder of their own). `claim_only`: the claim, then tasks alone, so that
// the vault, the secret store and the uploads are made later in a home that existed.
void write_until(std::uint16_t port, const fs::path& home, const std::string& tag, Acknowledged& acked,
                 std::mutex& mutex, const std::atomic<bool>& stop, std::atomic<int>& answered,
                 bool claim_only = false) {
  test::GatewayClient client(port);
  auto send = [&](std::string_view method, std::string_view target, std::string body,
                  const std::string& type = "application/json") -> test::HttpReply {
    test::HttpReply reply;
    try {
      reply = client.request(method, target, std::move(body), headers(type));
    } catch (const std::exception& e) {
      reply.body = e.what();
    }
    ++answered;
    return reply;
  };
  bool claimed;
  bool vault;
  {
    std::lock_guard lock(mutex);
    claimed = acked.claimed;
    vault = acked.vault;
  }
  if (!claimed && !stop) {
    send("GET", "/api/auth/account", "");
    if (ok(send("POST", "/api/auth/claim",
                Json{{"username", kOwner}, {"password", kOwnerPassword}}.dump()))) {
      std::lock_guard lock(mutex);
      acked.claimed = true;
    }
  }
  if (claim_only) {
    for (int n = 0; !stop; ++n)
      send("POST", "/api/tasks", Json{{"title", tag + " task " + std::to_string(n)}}.dump());
    return;
  }
  // Every start leaves the vault locked.
  if (!stop) {
    const std::string body = Json{{"masterPassword", kMaster}}.dump();
    const bool ready =
        vault ? ok(send("POST", "/api/vault/unlock", body)) : ok(send("POST", "/api/vault/init", body));
    if (ready && !vault) {
      std::lock_guard lock(mutex);
      acked.vault = true;
    }
    vault = ready;
  }
  std::string entity;
  if (!stop)
    entity = parsed(send("POST", "/api/entities", Json{{"name", "Cut Co " + tag}}.dump())).value("id", "");
  for (int n = 0; !stop; ++n) {
    const std::string name = tag + "-" + std::to_string(n);
    if (vault) {
      const std::string key = "CUT_" + std::to_string(n) + "_" + tag;
      if (ok(send("POST", "/api/vault/secrets", Json{{"key", key}, {"value", "vault " + name}}.dump()))) {
        std::lock_guard lock(mutex);
        acked.vault_secrets[key] = "vault " + name;
      }
    }
    if (!entity.empty()) {
      auto made = send("POST", "/api/entities/" + entity + "/connections",
                       Json{{"kind", "crm"},
                            {"provider", "hubspot"},
                            {"label", name},
                            {"status", "connected"},
                            {"secretValue", "store " + name}}
                           .dump());
      if (ok(made)) {
        std::lock_guard lock(mutex);
        acked.store_secrets[parsed(made).value("id", "")] = "store " + name;
      }
    }
    auto upload = send("POST", "/api/chat/attachments", multipart(tag, name + ".txt", "upload " + name),
                       "multipart/form-data; boundary=QvCut");
    if (ok(upload)) {
      const fs::path path = parsed(upload).value("path", "");
      std::lock_guard lock(mutex);
      acked.uploads[path.lexically_relative(home).string()] = "upload " + name;
    }
    auto interview =
        send("POST", "/api/entities/conversational/start", Json{{"entityName", "Interview " + name}}.dump());
    if (ok(interview)) {
      std::lock_guard lock(mutex);
      acked.interviews.push_back(parsed(interview).value("sessionId", ""));
    }
  }
}

// The temporary files of cut-short writes anywhere below `folder`.
std::vector<std::string> leftovers_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_atomic_leftover_name(name) || is_upload_leftover_name(name)) found.push_back(it->path().string());
  }
  return found;
}

// Starts a gateway on `home` (what a cut left) and checks that everything acknowledged is there.
void expect_everything_kept(const fs::path& home, const Acknowledged& acked, const std::string& run) {
  SCOPED_TRACE(run);
  auto gw = test::GatewayProcess::start(options_for(home));
  test::GatewayClient client(gw.port());
  auto call = [&](std::string_view method, std::string_view target, std::string body = {}) {
    return client.request(method, target, std::move(body), headers());
  };
  if (acked.claimed) {
    auto login = client.request("POST", "/api/auth/login",
                                Json{{"username", kOwner}, {"password", kOwnerPassword}}.dump(),
                                {{"Content-Type", "application/json"}});
    EXPECT_EQ(login.status, 200) << "the first-run claim was lost: " << login.body;
  }
  if (acked.vault) {
    auto unlocked = call("POST", "/api/vault/unlock", Json{{"masterPassword", kMaster}}.dump());
    EXPECT_EQ(unlocked.status, 200) << "the vault was lost: " << unlocked.body;
    size_t kept = 0;
    for (const auto& [key, value] : acked.vault_secrets) {
      auto got = call("GET", "/api/vault/secrets/" + key);
      kept += ok(got) && parsed(got).value("value", "") == value;
    }
    EXPECT_EQ(kept, acked.vault_secrets.size()) << "vault secrets kept";
  }
  credentials::FileSecretStore store(home / ".quorvessan-world" / "secrets");
  size_t kept = 0;
  for (const auto& [connection, value] : acked.store_secrets) {
    auto got = store.get(credentials::entity_connection_entry(connection));
    kept += got && std::string(got->view()) == value;
  }
  EXPECT_EQ(kept, acked.store_secrets.size()) << "secret store entries kept";
  kept = 0;
  for (const auto& [relative, content] : acked.uploads) {
    auto got = read_file(home / relative);
    kept += got && *got == content;
  }
  EXPECT_EQ(kept, acked.uploads.size()) << "uploads kept";
  auto sessions = parsed(call("GET", "/api/entities/conversational/sessions"));
  kept = 0;
  for (const auto& id : acked.interviews) {
    for (const auto& s : sessions.value("sessions", Json::array())) {
      kept += s.is_object() && s.value("sessionId", "") == id;
    }
  }
  EXPECT_EQ(kept, acked.interviews.size()) << "interviews kept";
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  // Looked for once the gateway has stopped, so that none of its own writes is under way: what is
  // left then was left by the cut and survived the start.
  const auto left = leftovers_below(home / ".quorvessan-world");
  EXPECT_TRUE(left.empty()) << "left after the start: " << ::testing::PrintToString(left);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << gw.output();
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qv::test::PowerCut::unavailable()) GTEST_SKIP() << *why;
    std::string why;
    if (!qv::test::private_mounts(&why)) GTEST_SKIP() << why;
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    random_.seed(seed);
  }

  // One run on `lower` cut at a random moment: the survivors land in `out`.
  void run_and_cut(const fs::path& lower, const fs::path& out, const std::string& tag, Acknowledged& acked) {
    qv::test::PowerCut disk(lower, work_ / "mnt", out);
    std::mutex mutex;
    std::atomic<bool> stop{false};
    {
      test::GatewayProcess gw(options_for(disk.at()));
      auto port = gw.wait_listening();
      ASSERT_TRUE(port) << gw.output();
      std::atomic<int> answered{0};
      std::thread writer([&] { write_until(*port, disk.at(), tag, acked, mutex, stop, answered); });
      // After a random number of answers, from none on (a fresh home's first writes are the ones
      // most often lost), while the writer is in the middle of its next request.
      const int after = std::uniform_int_distribution<int>(0, 24)(random_);
      EXPECT_TRUE(qv::test::eventually([&] { return answered >= after; }, qv::test::patience(), 1ms))
          << answered << " of " << after << " answers came\n"
          << gw.output();
      disk.cut();
      gw.stop(SIGKILL);
      stop = true;
      writer.join();
    }
    disk.unmount();
  }

  qv::test::TempDir work_;
  std::mt19937 random_;
};

TEST_F(PowerCut, AFreshHomeKeepsEverythingAcknowledgedInItsFirstRun) {
  for (int cut = 0; cut < kCuts; ++cut) {
    const std::string run = "fresh-" + std::to_string(cut);
    fs::create_directories(work_ / (run + "-lower"));
    Acknowledged acked;
    ASSERT_NO_FATAL_FAILURE(run_and_cut(work_ / (run + "-lower"), work_ / (run + "-out"), run, acked));
    expect_everything_kept(work_ / (run + "-out"), acked, run);
    if (HasFailure()) return;
  }
}

TEST_F(PowerCut, AHomeInUseKeepsEverythingAcknowledgedThroughCutAfterCut) {
  // The home existed before the first cut: made, claimed and given tasks on an ordinary disk; the
  // vault, the secret store and the uploads are first made under the cuts.
  fs::path home = work_ / "used-0";
  fs::create_directories(home);
  Acknowledged acked;
  {
    auto gw = test::GatewayProcess::start(options_for(home));
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread writer([&] { write_until(gw.port(), home, "before", acked, mutex, stop, answered, true); });
    EXPECT_TRUE(qv::test::eventually([&] { return answered >= 12; }, qv::test::patience(), 1ms))
        << answered << " of 12 answers came\n"
        << gw.output();
    stop = true;
    writer.join();
    ASSERT_EQ(gw.stop(), 0) << gw.output();
  }
  ASSERT_TRUE(acked.claimed);
  for (int cut = 1; cut <= kCuts; ++cut) {
    const std::string run = "used-" + std::to_string(cut);
    const fs::path out = work_ / run;
    ASSERT_NO_FATAL_FAILURE(run_and_cut(home, out, run, acked));
    expect_everything_kept(out, acked, run);
    if (HasFailure()) return;
    home = out;
  }
}

}  // namespace
}  // namespace qv::gateway::power_cut_test
