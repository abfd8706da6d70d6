#pragma once
// The crash test's rows and the one gateway home each row runs in.
//
// A row names one mutating route of the router and says how to make a valid change on it against
// the real binary (the setup it needs, then the request), and how to see after `kill -9` and a
// restart that the change is there. A route whose 2xx changes nothing durable says so with the
// reason; one that cannot answer 2xx here is skipped with the reason.
//
//   {.route = "POST /api/tasks",
//    .change = send("POST", "/api/tasks", R"({"title":"Crash probe"})"),
//    .check = [](CrashRun& r) { EXPECT_EQ(r.get("/api/tasks/$answer.id")["title"], "Crash probe"); }}
//
// Targets and bodies name earlier values as `$name` (a value the row stored with `r.set`) or
// `$answer.key` (a member of the change's JSON answer).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_cli.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/fake_s3.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::test {
class SoftAuthenticator;
}  // namespace qv::test

namespace qv::gateway::crash {

using test::HttpReply;

// The bearer of a request sent without credentials.
inline constexpr const char* kNoBearer = "-";

class CrashRun {
 public:
  CrashRun();
  ~CrashRun();
  CrashRun(const CrashRun&) = delete;
  CrashRun& operator=(const CrashRun&) = delete;

  // ---- before the first start ----
  // An environment variable of every start.
  void env(std::string name, std::string value);
  // Starts go through a private D-Bus session with an unlocked keychain (secrets need one here);
  // false when the tools are missing (the row is then skipped).
  bool keyring();
  // Writes the world a fresh start would make, changed by `edit`, as the snapshot the first start
  // loads.
  void seed_world(const std::function<void(ControlState&)>& edit);
  // A loopback bucket the gateway's backups go to.
  qv::test::FakeS3& s3();
  // A loopback web server answering `handler`, kept across restarts.
  qv::test::FakeHttpServer& web(qv::test::FakeHttpServer::Handler handler);
  // Fake coding-agent programs first on the gateway's PATH. A run a fake recorded (its scenario's
  // "record" at `record_path`) is ended with the run of the row.
  qv::test::FakeCliOnPath& fake_cli(std::initializer_list<std::string> names);
  // What the loopback model server every start is configured with answers to a chat (streamed when
  // asked; "{}" by default). It speaks the OpenAI-style API and lists one model.
  void set_model_answer(std::function<std::string(const qv::test::FakeRequest&)> answer);
  // One software passkey authenticator for the whole run.
  qv::test::SoftAuthenticator& authenticator();

  // ---- the gateway ----
  void start();
  // SIGTERM to the gateway and its exit.
  void stop_gracefully();
  // SIGKILL to the gateway's process group, at once, and the reaping.
  void kill_hard();
  const std::filesystem::path& home() const { return home_.path(); }
  // A copy of the (stopped gateway's) home, and the home put back as that copy was.
  void keep_home_copy();
  void restore_home_copy();

  // ---- requests (as the operator unless a bearer is given); "$name" is filled in ----
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& bearer = "", const std::string& content_type = "application/json");
  // A 2xx answer's JSON (null for an empty body); anything else is a test failure and an empty object.
  Json ok(const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& bearer = "");
  Json get(const std::string& target, const std::string& bearer = "") {
    return ok("GET", target, "", bearer);
  }

  // ---- values shared between setup, change and check ----
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  // The value stored under `name`; a test failure and "" when none is.
  std::string var(const std::string& name) const;
  std::string fill(const std::string& text) const;
  // The change's answer, parsed (null when it was not JSON). A copy: reading a member it lacks gives
  // null rather than undefined behaviour.
  Json answer() const { return answer_; }
  void set_answer(Json answer) { answer_ = std::move(answer); }

  // ---- common setups; each stores what it made under its name and answers the id ----
  std::string entity(const std::string& name = "Crash Co");         // "entity"
  std::string task(const std::string& title = "Crash task");        // "task" (on the entity)
  std::string mission(const std::string& title = "Crash mission");  // "mission" (on the entity)
  // A connection of the entity ("connection"); `extra` members are added to the body.
  std::string connection(const Json& extra = Json::object());
  std::string capture(const std::string& text = "Crash capture");  // "capture"
  // A registered account ("user", its session token "user_token"; password "user_password").
  std::string account(const std::string& username = "crashuser");
  // A passkey of the account, registered with `authenticator()`.
  void passkey();
  // A sign-in of the account with its passkey: the answer of the ceremony's finish.
  HttpReply passkey_sign_in();
  // "http://localhost:<port>", the relying party's origin on the running gateway.
  std::string origin() const;

  std::string output() const;

 private:
  std::filesystem::path config_file() const { return scratch_.path() / "quorvessan_world.toml"; }

  qv::test::TempDir home_;
  qv::test::TempDir scratch_;
  std::string token_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string config_;
  std::optional<std::filesystem::path> launcher_;
  std::function<std::string(const qv::test::FakeRequest&)> model_answer_;
  std::unique_ptr<qv::test::FakeModelServer> model_;
  std::unique_ptr<qv::test::FakeS3> s3_;
  std::vector<std::unique_ptr<qv::test::FakeHttpServer>> web_;
  std::unique_ptr<qv::test::FakeCliOnPath> cli_;
  std::vector<std::string> cli_names_;
  std::unique_ptr<qv::test::SoftAuthenticator> authenticator_;
  std::optional<test::GatewayProcess> gateway_;
  std::string earlier_output_;
  std::map<std::string, std::string> vars_;
  Json answer_;
};

// What a route's 2xx promises about the disk.
enum class Effect {
  Durable,         // the change is there after kill -9 and a restart
  NothingDurable,  // a computation, a dry run or state kept in memory by design: `reason` says which
  Skipped,         // cannot answer 2xx here: `reason` says why
};

struct CrashCase {
  std::string route{};  // "METHOD /pattern" as the router lists it
  Effect effect = Effect::Durable;
  std::string reason{};
  std::function<void(CrashRun&)> prepare{};  // before the first start
  std::function<void(CrashRun&)> setup{};    // on the running gateway, before the change
  // Whether the setup's results are brought to disk by a graceful restart before the change, so that
  // a loss after the kill is the change's own. Off for setups whose results live in memory by design.
  bool settle = true;
  std::function<HttpReply(CrashRun&)> change{};
  std::function<void(CrashRun&)> check{};  // after kill -9 and a restart
};

// A change that is one request.
std::function<HttpReply(CrashRun&)> send(std::string method, std::string target, std::string body = "");
CrashCase nothing_durable(std::string route, std::string reason);
CrashCase skipped(std::string route, std::string reason);

// The members of a paged answer ({items,…}) or the array itself.
const Json& items_of(const Json& list);
// The first item whose `key` equals `value`; null when none does.
Json find_item(const Json& list, const std::string& key, const Json& value);
bool lists(const Json& list, const std::string& key, const Json& value);
// Whether the operator feed, filtered by `query` ("task_id=…", "entity_id=…"), holds an event of `kind`.
bool fed(CrashRun& r, const std::string& query, const std::string& kind);

// A multipart form body with one file part named "file", and its content type.
std::string multipart_file(const std::string& filename, const std::string& data);
inline constexpr const char* kMultipartType = "multipart/form-data; boundary=QvCrash";

// The rows, one table per area.
void work_cases(std::vector<CrashCase>& rows);
void entity_cases(std::vector<CrashCase>& rows);
void world_cases(std::vector<CrashCase>& rows);
void account_cases(std::vector<CrashCase>& rows);
void vault_cases(std::vector<CrashCase>& rows);
const std::vector<CrashCase>& all_cases();

}  // namespace qv::gateway::crash
