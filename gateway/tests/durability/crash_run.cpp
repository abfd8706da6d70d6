/*
 * Runs one gateway process at a time on a temporary home, so that a test can change state over
 * HTTP, kill the process and look at what a new one finds there. The constructor sets up a fake
 * model server, the configuration text and the environment. Setup calls add to these, and start()
 * hands them to the process, so whatever it must see has to be set before that. Requests go
 * through call(), which fills in `$name` references from stored values or from the last recorded
 * answer, and the setup helpers store the ids they create for later targets and bodies. Home,
 * stored values and collected logs outlive a stop or kill, which is what lets a check after a
 * restart refer to things made before it.
 */
#include "gateway/tests/durability/crash_run.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::crash {

namespace fs = std::filesystem;
using qv::test::FakeRequest;
using qv::test::ModelReply;

namespace run_support {

constexpr const char* kOperatorToken = "crash-operator-token-5d1f0c";
constexpr const char* kModelKeyVariable = "QV_CRASH_MODEL_KEY";

bool is_2xx(int status) {
  return status >= 200 && status < 300;
}

// An empty body and one that is not JSON both give null, so a caller cannot tell them apart here.
Json parse_or_null(const std::string& body) {
  if (body.empty()) return Json();
  try {
    return Json::parse(body);
  } catch (const std::exception&) {
    return Json();
  }
}

// A string comes back without its quotes, so it can go straight into a URL; other values come back
// as JSON text, so 7 gives "7" and null gives "null".
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

struct ProcessStat {
  std::string comm;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// A process that ends between the open and the read fails the read (ESRCH): it then has no state.
std::optional<ProcessStat> process_stat(const fs::path& proc) {
  const std::string stat = qv::read_file(proc / "stat").value_or(std::string());
  // The name in parentheses may itself hold spaces or parentheses, so it runs from the first '('
  // to the last ')'. In "42 (a) b) S 1 42" the name is "a) b", and the state, parent and group are
  // read from "S 1 42".
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  ProcessStat out;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  rest >> state >> out.parent >> out.group;
  if (!state.empty()) out.state = state[0];
  return out;
}

bool is_gateway(const ProcessStat& p) {
  // Linux keeps 15 characters of a process name, which is the length of this prefix; a longer one
  // would not match.
  return p.comm.starts_with("quorvessan-worl");
}

// The gateway process of the group led by `leader`: the leader itself, or with the keychain launcher
// the leader's child that became the gateway.
pid_t world_process(pid_t leader) {
  if (auto own = process_stat("/proc/" + std::to_string(leader)); own && is_gateway(*own)) return leader;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also lists entries that are not processes; only names starting with a digit are looked
    // at.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto p = process_stat(entry.path());
    // Both conditions count: the group alone would also take in deeper descendants of the
    // launcher, and the parent alone would take in children that moved to another group.
    if (p && p->group == leader && p->parent == leader && is_gateway(*p))
      return static_cast<pid_t>(std::stol(name));
  }
  // When no gateway is found, for example because it has already ended, callers get the leader and
  // treat it as the process to signal or wait for.
  return leader;
}

// The threads of `pid` still listed (none once it is gone).
size_t threads_left(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  // The directory can vanish during the walk as the process ends, so errors go to `ec` and end the
  // count rather than throw.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until `pid` has exited (gone, or a zombie with no other thread left: its descriptors, and so
// the home's lock, are released). A gateway under the keychain launcher is the launcher's child: the
// launcher's own exit says nothing about it, and a large process can take a while to die after
// SIGKILL. Its first thread turns zombie as soon as it has exited itself, while the others may still
// be tearing down the process's memory, which comes before its descriptors are closed.
void wait_until_exited(pid_t pid) {
  const bool ended = qv::test::eventually(
      [&] {
        auto p = process_stat("/proc/" + std::to_string(pid));
        // A missing entry means the process is gone, and another name means that the id now
        // belongs to something else; both count as ended.
        if (!p || !is_gateway(*p)) return true;
        // A zombie's first thread is still listed under task, so a count of one means that no
        // other thread remains.
        return (p->state == 'Z' || p->state == 'X') && threads_left(pid) <= 1;
      },
      qv::test::patience(), std::chrono::milliseconds(10));
  if (!ended) ADD_FAILURE() << "the gateway process " << pid << " did not end";
}

// Folders and regular files only: a home can hold sockets a copy has no use for.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // is_directory follows links, so without the second test a link to a folder would be copied as
    // a tree, and one pointing back up would recurse without end. Such links are left out; a link
    // to a regular file is copied as that file's content.
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(entry.path(), target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// Ends the recorded run of the fake `name` when that process is still the fake's (its id may have
// been reused since).
void end_fake_run(const qv::test::FakeCliOnPath& cli, const std::string& name) {
  const Json record = cli.record(name);
  if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer()) return;
  const pid_t pid = record["pid"].get<pid_t>();
  const std::string command =
      qv::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(std::string());
  // The command line reads as empty once the process is gone, so nothing is signalled then.
  if (command.starts_with(cli.program(name).string())) ::kill(pid, SIGKILL);
}

}  // namespace run_support

using namespace run_support;

CrashRun::CrashRun() {
  // The server starts first because the configuration below needs its address. The handler looks
  // up `model_answer_` on each request, so an answer set later, even while the gateway runs, takes
  // effect from the next chat.
  model_ = std::make_unique<qv::test::FakeModelServer>([this](const FakeRequest& r) -> ModelReply {
    if (r.method == "GET" && r.target.ends_with("/models")) {
      return ModelReply::json(R"({"object":"list","data":[{"id":"crash-model","object":"model"}]})");
    }
    const std::string content = model_answer_ ? model_answer_(r) : std::string("{}");
    // The streamed form is chosen by this exact text, without a space after the colon. The whole
    // content goes out in one chunk, followed by a chunk with the finish reason and the end
    // marker.
    if (r.body.find("\"stream\":true") != std::string::npos) {
      const Json delta = {{"choices", Json::array({{{"index", 0}, {"delta", {{"content", content}}}}})}};
      const Json finish = {
          {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
      return ModelReply::events(qv::test::FakeModelServer::sse({delta.dump(), finish.dump(), "[DONE]"}));
    }
    return ModelReply::chat_completion(content, "crash-model");
  });
  const std::string base = model_->base_url() + "/v1";
  // Both providers point at the same fake server; they differ in the variable that names their
  // key, and the environment built below sets the first one only.
  config_ = "[llm]\nprovider = \"crashlab\"\n\n[llm.providers.crashlab]\nbase_url = \"" + base +
            "\"\napi_key_env = \"" + kModelKeyVariable + "\"\n\n[llm.providers.keylab]\nbase_url = \"" +
            base + "\"\napi_key_env = \"QV_CRASH_UNSET_KEY\"\n";
  env_ = {{"GATEWAY_AUTH_TOKEN", kOperatorToken}, {kModelKeyVariable, "sk-crash"}};
  token_ = kOperatorToken;
}

CrashRun::~CrashRun() {
  // The gateway goes first: this also moves its last output into the text printed below, and it
  // can no longer start another fake run while the recorded ones are being ended.
  kill_hard();
  for (const auto& name : cli_names_) end_fake_run(*cli_, name);
  // The end of the gateway's logs, where a failed row's story usually is.
  if (::testing::Test::HasFailure()) {
    const std::string logs = output();
    constexpr size_t kShown = 12000;
    std::cerr << (logs.size() > kShown ? "…" + logs.substr(logs.size() - kShown) : logs) << std::endl;
  }
}

void CrashRun::env(std::string name, std::string value) {
  // The list is read by start(), so a variable added while the gateway runs reaches the next
  // process, not the current one.
  env_.emplace_back(std::move(name), std::move(value));
}

bool CrashRun::keyring() {
  if (!test::keyring_tools_available()) return false;
  launcher_ = test::write_keyring_launcher(scratch_.path());
  return true;
}

void CrashRun::seed_world(const std::function<void(ControlState&)>& edit) {
  // The world names the same provider and address as the configuration file, so the seeded state
  // and the settings agree about the model server.
  auto world = ControlState::fresh("crashlab", model_->base_url() + "/v1", "operator-default");
  edit(*world);
  test::write_world_snapshot(home_.path(), *world);
}

qv::test::FakeS3& CrashRun::s3() {
  // The bucket and its variables are made on the first call only; later calls return the same
  // bucket without adding the variables again. The first call has to come before the start that
  // should use it.
  if (!s3_) {
    s3_ = std::make_unique<qv::test::FakeS3>("crash-backups", "AKCRASH");
    env("BACKUP_S3_ENDPOINT", s3_->endpoint());
    env("BACKUP_S3_BUCKET", "crash-backups");
    env("BACKUP_S3_REGION", "us-east-1");
    env("BACKUP_S3_ACCESS_KEY_ID", "AKCRASH");
    env("BACKUP_S3_SECRET_ACCESS_KEY", "crash-secret");
  }
  return *s3_;
}

qv::test::FakeHttpServer& CrashRun::web(qv::test::FakeHttpServer::Handler handler) {
  web_.push_back(std::make_unique<qv::test::FakeHttpServer>(std::move(handler)));
  return *web_.back();
}

qv::test::FakeCliOnPath& CrashRun::fake_cli(std::initializer_list<std::string> names) {
  // A second call replaces the earlier set together with the names whose runs the destructor ends.
  cli_ = std::make_unique<qv::test::FakeCliOnPath>(names);
  cli_names_.assign(names.begin(), names.end());
  return *cli_;
}

void CrashRun::set_model_answer(std::function<std::string(const FakeRequest&)> answer) {
  model_answer_ = std::move(answer);
}

void CrashRun::start() {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process that reads it is launched.
  std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << config_;
  test::GatewayOptions options;
  options.args = {"--config", config_file().string()};
  // Copied rather than moved, since every later start needs the same environment.
  options.env = env_;
  options.home = home_.path();
  if (launcher_) options.program = *launcher_;
  gateway_.emplace(test::GatewayProcess::start(std::move(options)));
}

void CrashRun::stop_gracefully() {
  if (gateway_) {
    // The process started here leads its own group, so its id also names the group. Under the
    // launcher the gateway is a different process, and SIGTERM must reach that one rather than the
    // launcher.
    const pid_t group = gateway_->pid();
    const pid_t world = world_process(group);
    ::kill(world, SIGTERM);
    if (world == group) {
      // Only a direct child's exit status can be collected, so the clean exit code is checked in
      // this branch and not under the launcher.
      EXPECT_EQ(gateway_->wait_exit(), 0) << "the gateway did not stop cleanly";
    } else {
      // The launcher's session ends with the gateway; whatever of it is left goes with the group.
      qv::test::eventually([&] { return ::kill(world, 0) != 0; }, qv::test::patience(),
                           std::chrono::milliseconds(10));
      ::kill(-group, SIGKILL);
      // This reaps the launcher; the gateway is not our child, so its end is watched through /proc
      // instead.
      gateway_->wait_exit();
      wait_until_exited(world);
    }
    // The output has to be saved before the process object is dropped, or the logs of this run
    // would be lost to output().
    earlier_output_ += gateway_->output();
    gateway_.reset();
  }
}

void CrashRun::keep_home_copy() {
  copy_tree(home_.path(), scratch_.path() / "home-before-change");
}

void CrashRun::restore_home_copy() {
  // The home is emptied first so that files created since the copy do not survive.
  // keep_home_copy() must have run before this.
  for (const auto& entry : fs::directory_iterator(home_.path())) fs::remove_all(entry.path());
  copy_tree(scratch_.path() / "home-before-change", home_.path());
}

void CrashRun::kill_hard() {
  if (!gateway_) return;
  // The gateway is looked up before the kill, because afterwards its entry in /proc may be gone
  // and its id could no longer be found.
  const pid_t world = world_process(gateway_->pid());
  ::kill(-gateway_->pid(), SIGKILL);
  gateway_->wait_exit();
  // Reaping the leader covers a gateway started directly. Under the launcher the gateway may still
  // hold the home's lock, and a restart on that home has to wait for it.
  if (world != gateway_->pid()) wait_until_exited(world);
  earlier_output_ += gateway_->output();
  gateway_.reset();
}

HttpReply CrashRun::call(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& bearer, const std::string& content_type) {
  if (!gateway_) {
    ADD_FAILURE() << method << " " << target << ": the gateway is not running";
    return HttpReply{};
  }
  test::HeaderList headers;
  // Three cases: "-" sends no Authorization header, an empty bearer means the operator's token,
  // and anything else is filled in first, so "$user_token" sends the account's session token.
  if (bearer != kNoBearer)
    headers.emplace_back("Authorization", "Bearer " + (bearer.empty() ? token_ : fill(bearer)));
  // Filling covers the whole body, so a literal '$' followed by a name in it is taken as a
  // reference.
  const std::string filled = fill(body);
  if (!filled.empty()) headers.emplace_back("Content-Type", content_type);
  // A failed connection is recorded as a test failure and a default reply is returned, so the row
  // carries on instead of ending on an exception.
  try {
    return test::GatewayClient(gateway_->port()).request(method, fill(target), filled, headers);
  } catch (const std::exception& e) {
    ADD_FAILURE() << method << " " << fill(target) << ": " << e.what();
    return HttpReply{};
  }
}

Json CrashRun::ok(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& bearer) {
  HttpReply r = call(method, target, body, bearer);
  EXPECT_TRUE(is_2xx(r.status)) << method << " " << fill(target) << " " << fill(body) << " answered "
                                << r.status << ": " << r.body;
  // An empty object, not null, so that what a caller reads of a refused answer is missing, not a throw.
  return is_2xx(r.status) ? parse_or_null(r.body) : Json::object();
}

std::string CrashRun::var(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) {
    ADD_FAILURE() << "the row uses $" << name << " but nothing set it";
    return {};
  }
  return it->second;
}

// Copies the text once from left to right; inserted values are not scanned again, so a '$' inside
// a stored value stays as it is.
std::string CrashRun::fill(const std::string& text) const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    size_t end = i + 1;
    // Dots belong to the name, so "$answer.id" is read whole. It also means that "$entity.json"
    // looks for a value called "entity.json".
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '.')) {
      ++end;
    }
    std::string name = text.substr(i + 1, end - i - 1);
    // Trailing dots are punctuation and go back to the text: "$task." first reads as "task.", then
    // `name` becomes "task" and `end` moves back one, so the dot is copied by the next round.
    while (!name.empty() && name.back() == '.') {
      name.pop_back();
      --end;
    }
    if (name.starts_with("answer.")) {
      // Whatever follows "answer." is one member name of the top-level object; "$answer.a.b" looks
      // for a member "a.b", not for a nested one.
      const std::string key = name.substr(7);
      if (!answer_.is_object() || !answer_.contains(key)) {
        ADD_FAILURE() << "the change's answer has no " << key << ": " << answer_.dump();
      } else {
        out += text_of(answer_[key]);
      }
    } else if (!name.empty()) {
      out += var(name);
    } else {
      out += '$';
    }
    // The loop's own increment then lands on `end`, the first character after the name. For a lone
    // '$' that is the very next character.
    i = end - 1;
  }
  return out;
}

std::string CrashRun::entity(const std::string& name) {
  Json made = ok("POST", "/api/entities", Json{{"name", name}}.dump());
  set("entity", text_of(made.value("id", Json())));
  return vars_["entity"];
}

std::string CrashRun::task(const std::string& title) {
  // The entity is made on demand, and an existing one is reused, so a row that wants its own name
  // calls entity() first.
  if (!vars_.contains("entity")) entity();
  Json made = ok("POST", "/api/tasks", Json{{"title", title}, {"entity_id", vars_["entity"]}}.dump());
  set("task", text_of(made.value("id", Json())));
  return vars_["task"];
}

std::string CrashRun::mission(const std::string& title) {
  if (!vars_.contains("entity")) entity();
  Json made = ok("POST", "/api/missions", Json{{"entity_id", vars_["entity"]}, {"title", title}}.dump());
  set("mission", text_of(made.value("id", Json())));
  return vars_["mission"];
}

std::string CrashRun::connection(const Json& extra) {
  if (!vars_.contains("entity")) entity();
  Json body = {{"kind", "crm"}, {"provider", "hubspot"}, {"label", "Crash CRM"}, {"status", "connected"}};
  // Members of `extra` replace defaults of the same name, so a row can change the provider or the
  // status as well as add fields.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  Json made = ok("POST", "/api/entities/$entity/connections", body.dump());
  set("connection", text_of(made.value("id", Json())));
  return vars_["connection"];
}

std::string CrashRun::capture(const std::string& text) {
  Json made = ok("POST", "/api/captures", Json{{"raw_text", text}}.dump());
  set("capture", text_of(made.value("id", Json())));
  return vars_["capture"];
}

std::string CrashRun::account(const std::string& username) {
  const std::string password = "a long enough passphrase 42";
  // Registration is sent without credentials and must answer exactly 200. The token it returns is
  // what later calls send as "$user_token".
  HttpReply r = call("POST", "/api/auth/register",
                     Json{{"username", username}, {"password", password}}.dump(), kNoBearer);
  EXPECT_EQ(r.status, 200) << "registering " << username << ": " << r.body;
  Json made = parse_or_null(r.body);
  set("user", text_of(made.value("userId", Json())));
  set("user_token", text_of(made.value("token", Json())));
  set("user_password", password);
  // Only the first recovery code is kept, as "user_recovery"; without any codes that name stays
  // unset, and using it fails the row.
  if (made.contains("recoveryCodes") && !made["recoveryCodes"].empty()) {
    set("user_recovery", text_of(made["recoveryCodes"][0]));
  }
  return vars_["user"];
}

qv::test::SoftAuthenticator& CrashRun::authenticator() {
  // The same object must serve registration and sign-in, since the credential it creates in
  // passkey() is the one passkey_sign_in() has to answer with.
  if (!authenticator_) authenticator_ = std::make_unique<qv::test::SoftAuthenticator>();
  return *authenticator_;
}

std::string CrashRun::origin() const {
  return gateway_ ? "http://localhost:" + std::to_string(gateway_->port()) : std::string();
}

void CrashRun::passkey() {
  // Needs an account() first for the token, and a running gateway for the origin. The `stateId` of
  // the first answer is sent back so that the finish is matched with its challenge.
  const Json started = ok("POST", "/api/auth/passkey/register/start", "", "$user_token");
  const Json finish = {{"stateId", started.value("stateId", "")},
                       {"credential", authenticator().create(started.value("challenge", Json()), origin())}};
  HttpReply done = call("POST", "/api/auth/passkey/register/finish", finish.dump(), "$user_token");
  EXPECT_EQ(done.status, 204) << done.body;
}

HttpReply CrashRun::passkey_sign_in() {
  // The name is fixed, so the account must have been made with the default username of account().
  const Json started =
      ok("POST", "/api/auth/passkey/login/start", Json{{"username", "crashuser"}}.dump(), kNoBearer);
  const Json finish = {{"stateId", started.value("stateId", "")},
                       {"credential", authenticator().get(started.value("challenge", Json()), origin())}};
  return call("POST", "/api/auth/passkey/login/finish", finish.dump(), kNoBearer);
}

std::string CrashRun::output() const {
  return earlier_output_ + (gateway_ ? gateway_->output() : std::string());
}

std::function<HttpReply(CrashRun&)> send(std::string method, std::string target, std::string body) {
  // The closure owns its strings and can be run more than once. References in them are resolved
  // when the request is sent, so values stored during setup are already there.
  return [method = std::move(method), target = std::move(target), body = std::move(body)](CrashRun& r) {
    return r.call(method, target, body);
  };
}

CrashCase nothing_durable(std::string route, std::string reason) {
  CrashCase c;
  c.route = std::move(route);
  c.effect = Effect::NothingDurable;
  c.reason = std::move(reason);
  return c;
}

CrashCase skipped(std::string route, std::string reason) {
  CrashCase c;
  c.route = std::move(route);
  c.effect = Effect::Skipped;
  c.reason = std::move(reason);
  return c;
}

// The result refers into `list` or to a static empty array, so it must not be used after `list` is
// gone. Any other shape counts as having no items.
const Json& items_of(const Json& list) {
  static const Json empty = Json::array();
  if (list.is_array()) return list;
  if (list.is_object() && list.contains("items") && list["items"].is_array()) return list["items"];
  return empty;
}

Json find_item(const Json& list, const std::string& key, const Json& value) {
  for (const auto& item : items_of(list)) {
    if (item.is_object() && item.contains(key) && item[key] == value) return item;
  }
  return Json();
}

bool lists(const Json& list, const std::string& key, const Json& value) {
  // A match is always an object, so null can only mean that nothing was found.
  return !find_item(list, key, value).is_null();
}

bool fed(CrashRun& r, const std::string& query, const std::string& kind) {
  // Looks at one answer of at most 200 events, so `query` should narrow the feed to the row's own
  // object. It is added after the '&' and needs no separator of its own.
  return lists(r.get("/api/operator-feed?limit=200&" + query), "kind", kind);
}

std::string multipart_file(const std::string& filename, const std::string& data) {
  // The boundary has to stay the same as in kMultipartType; the body puts two dashes before it,
  // and two more after the last one. The file name and data are inserted unescaped, so neither may
  // contain text that would end its part early.
  return "--QvCrash\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--QvCrash--\r\n";
}

const std::vector<CrashCase>& all_cases() {
  // Built on the first call and kept for the life of the program, so references to rows stay valid
  // and the order is the same on each call.
  static const std::vector<CrashCase> rows = [] {
    std::vector<CrashCase> out;
    work_cases(out);
    entity_cases(out);
    world_cases(out);
    account_cases(out);
    vault_cases(out);
    return out;
  }();
  return rows;
}

}  // namespace qv::gateway::crash
