// Many clients at once against the real binary, judged by the consistency checker
// (gateway/tests/support/consistency_checker.hpp): four clients change two fields of a few tasks
// with values no other write uses, read them back, make and remove entities and list them, while the
// gateway is killed with SIGKILL (SQLite), its disk loses power under it (SQLite on the power-cut file
// system, where FUSE can be mounted), or the path to its PostgreSQL server flaps and loses the
// answers of commits. The history must hold no anomaly; the same history with an anomaly planted
// in it must not pass, and the checker itself catches each planted anomaly of a small history.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/consistency_checker.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/power_cut.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::consistency {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Op = test::ConsistencyOp;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "consistency-operator-token";
constexpr int kClients = 4;
constexpr int kTasks = 3;
const char* const kFields[] = {"title", "result"};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// ---- the checker on its own ----

Op op(Op::Kind kind, Op::Outcome outcome, std::string record, std::string field, std::string value,
      int64_t from, int64_t to, bool present = true) {
  Op o;
  o.kind = kind;
  o.outcome = outcome;
  o.record = std::move(record);
  o.field = std::move(field);
  o.value = std::move(value);
  o.invoked = from;
  o.completed = to;
  o.present = present;
  return o;
}

TEST(ConsistencyChecker, CatchesEachPlantedAnomalyAndPassesACleanHistory) {
  using K = Op::Kind;
  using O = Op::Outcome;
  const std::vector<Op> clean{
      op(K::Write, O::Ok, "t", "a", "v1", 0, 10),
      op(K::Write, O::Unknown, "t", "a", "v2", 5, std::numeric_limits<int64_t>::max()),
      op(K::Read, O::Ok, "t", "a", "v1", 11, 12),
      op(K::Write, O::Refused, "t", "b", "r1", 0, 3),
      op(K::Read, O::Ok, "t", "b", "", 4, 5),
      op(K::Create, O::Ok, "e", "", "", 0, 2),
      op(K::Read, O::Ok, "e", "", "", 3, 4, true),
      op(K::Delete, O::Ok, "e", "", "", 5, 6),
      op(K::Read, O::Ok, "e", "", "", 7, 8, false),
      op(K::Read, O::Ok, "t", "a", "v2", 100, 101),
  };
  EXPECT_TRUE(test::check_history(clean, 50).empty());

  struct Planted {
    const char* rule;
    std::vector<Op> extra;
  };
  const std::vector<Planted> planted{
      {"lost update",
       {op(K::Write, O::Ok, "t", "a", "v3", 20, 30), op(K::Read, O::Ok, "t", "a", "v1", 100, 101)}},
      {"refused seen", {op(K::Read, O::Ok, "t", "b", "r1", 6, 7)}},
      {"refused shown while pending",
       {op(K::Write, O::Refused, "t", "c", "r2", 20, 30), op(K::Read, O::Ok, "t", "c", "r2", 22, 23)}},
      {"stale read", {op(K::Write, O::Ok, "t", "b", "w1", 8, 9), op(K::Read, O::Ok, "t", "b", "", 10, 11)}},
      {"missing create",
       {op(K::Create, O::Ok, "f", "", "", 0, 1), op(K::Read, O::Ok, "f", "", "", 2, 3, false)}},
      {"resurrected", {op(K::Read, O::Ok, "e", "", "", 9, 10, true)}},
  };
  for (const auto& p : planted) {
    std::vector<Op> history = clean;
    history.insert(history.end(), p.extra.begin(), p.extra.end());
    EXPECT_GT(test::count_rule(test::check_history(history, 50), p.rule), 0u) << p.rule;
  }
}

// ---- the workload ----

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

Op::Outcome outcome_of(const Reply& r) {
  if (r.status >= 200 && r.status < 300) return Op::Outcome::Ok;
  if (r.status == 0) return Op::Outcome::Unknown;
  // A 5xx is a refusal only where it says nothing changed; any other 5xx may have changed something.
  if (r.status >= 500 && r.body.find("othing was changed") == std::string::npos &&
      r.body.find("othing changed") == std::string::npos) {
    return Op::Outcome::Unknown;
  }
  return Op::Outcome::Refused;
}

class Workload {
 public:
  // The requests sent so far: those that ended, and of them those answered with a 2xx and those
  // that were not (no answer, or a refusal).
  struct Progress {
    size_t finished = 0;
    size_t answered = 0;
    size_t failed = 0;
  };

  explicit Workload(std::vector<std::string> tasks) : tasks_(std::move(tasks)) {}

  void set_port(std::uint16_t port) { port_ = port; }

  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    Reply reply;
    try {
      test::GatewayClient client(port_.load());
      test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
      if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
      auto r = client.request(method, target, body, headers);
      reply = {r.status, r.body};
    } catch (const std::exception&) {
    }
    {
      std::lock_guard hold(progress_mutex_);
      ++progress_.finished;
      ++(reply.status >= 200 && reply.status < 300 ? progress_.answered : progress_.failed);
    }
    progressed_.notify_all();
    return reply;
  }

  Progress progress() {
    std::lock_guard hold(progress_mutex_);
    return progress_;
  }

  // Waits until `reached` holds, checked as each request ends and every few milliseconds between
  // (for facts outside the clients, as a relay's cuts, while every request hangs); what the clients
  // had done then. A gateway that stops answering altogether fails the test after a minute instead
  // of holding it forever.
  Progress wait_until(const std::function<bool(const Progress&)>& reached, const char* what) {
    const auto deadline = SteadyClock::now() + 60s;
    std::unique_lock hold(progress_mutex_);
    while (!reached(progress_)) {
      if (SteadyClock::now() > deadline) {
        ADD_FAILURE() << "the clients never reached: " << what << " (" << progress_.finished << " requests, "
                      << progress_.failed << " not answered)";
        break;
      }
      progressed_.wait_for(hold, 10ms);
    }
    return progress_;
  }

  // Waits until `n` more requests than now have ended (`&Progress::finished`), been answered or not.
  Progress wait_for_more(size_t Progress::*count, size_t n, const char* what) {
    const size_t from = progress().*count;
    return wait_until([&](const Progress& p) { return p.*count >= from + n; }, what);
  }

  // Runs the clients until `stop` is set.
  void run(std::atomic<bool>& stop) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back([this, c, &stop] { client(c, stop); });
    for (auto& t : clients) t.join();
  }

  // Reads every register and every entity made, as one more client.
  void read_all() {
    for (const auto& id : tasks_) read_task(id);
    read_entities();
  }

  std::vector<Op> history() {
    std::lock_guard hold(mutex_);
    return history_;
  }
  size_t count(Op::Kind kind, Op::Outcome outcome) {
    std::lock_guard hold(mutex_);
    size_t n = 0;
    for (const auto& o : history_) n += o.kind == kind && o.outcome == outcome;
    return n;
  }

 private:
  void note(Op o) {
    std::lock_guard hold(mutex_);
    history_.push_back(std::move(o));
  }

  void read_task(const std::string& id) {
    const int64_t from = now_ns();
    Reply r = send("GET", "/api/tasks/" + id);
    const int64_t to = now_ns();
    if (r.status != 200) return;
    const Json task = Json::parse(r.body, nullptr, false);
    for (const char* f : kFields) {
      Op o;
      o.kind = Op::Kind::Read;
      o.record = id;
      o.field = f;
      o.value = task.contains(f) && task[f].is_string() ? task[f].get<std::string>() : std::string();
      o.invoked = from;
      o.completed = to;
      note(std::move(o));
    }
  }

  void read_entities() {
    std::vector<std::string> known;
    {
      std::lock_guard hold(mutex_);
      known = entities_;
    }
    const int64_t from = now_ns();
    Reply r = send("GET", "/api/entities?limit=200");
    const int64_t to = now_ns();
    if (r.status != 200) return;
    const Json page = Json::parse(r.body, nullptr, false);
    const Json items = page.is_array() ? page : page.value("items", Json::array());
    std::set<std::string> listed;
    for (const auto& e : items) listed.insert(e.value("id", std::string()));
    for (const auto& id : known) {
      Op o;
      o.kind = Op::Kind::Read;
      o.record = id;
      o.present = listed.contains(id);
      o.invoked = from;
      o.completed = to;
      note(std::move(o));
    }
  }

  void client(int c, std::atomic<bool>& stop) {
    std::mt19937 random(static_cast<unsigned>(c) * 7919u + 17u);
    std::vector<std::string> mine;
    for (int n = 0; !stop.load(); ++n) {
      const int pick = static_cast<int>(random() % 10);
      if (pick < 5) {
        const std::string id = tasks_[random() % tasks_.size()];
        const char* field = kFields[random() % 2];
        const std::string value = "c" + std::to_string(c) + "-" + std::to_string(n);
        Op o;
        o.kind = Op::Kind::Write;
        o.record = id;
        o.field = field;
        o.value = value;
        o.invoked = now_ns();
        Reply r = send("PATCH", "/api/tasks/" + id, Json{{field, value}}.dump());
        o.outcome = outcome_of(r);
        if (o.outcome != Op::Outcome::Unknown) o.completed = now_ns();
        note(std::move(o));
      } else if (pick < 8) {
        read_task(tasks_[random() % tasks_.size()]);
      } else if (pick == 8 && mine.size() < 12) {
        Op o;
        o.kind = Op::Kind::Create;
        o.invoked = now_ns();
        Reply r = send("POST", "/api/entities",
                       Json{{"name", "e" + std::to_string(c) + "-" + std::to_string(n)}}.dump());
        o.outcome = outcome_of(r);
        if (o.outcome != Op::Outcome::Ok) continue;  // an unknown create has no id to follow
        o.completed = now_ns();
        o.record = Json::parse(r.body, nullptr, false).value("id", std::string());
        mine.push_back(o.record);
        {
          std::lock_guard hold(mutex_);
          entities_.push_back(o.record);
        }
        note(std::move(o));
      } else if (pick == 8 && !mine.empty()) {
        Op o;
        o.kind = Op::Kind::Delete;
        o.record = mine.back();
        mine.pop_back();
        o.invoked = now_ns();
        Reply r = send("DELETE", "/api/entities/" + o.record);
        o.outcome = outcome_of(r);
        if (o.outcome != Op::Outcome::Unknown) o.completed = now_ns();
        note(std::move(o));
      } else {
        read_entities();
      }
    }
  }

  std::vector<std::string> tasks_;
  std::atomic<std::uint16_t> port_{0};
  std::mutex progress_mutex_;
  std::condition_variable progressed_;
  Progress progress_;
  std::mutex mutex_;
  std::vector<Op> history_;
  std::vector<std::string> entities_;
};

// The run's own anomalies must be none (a refused value shown to a reader while it was pending
// included: others are shown a change only once it is committed); the same history with a lost
// update and a refused value planted in it must not pass.
void judge(Workload& load, int64_t final_after) {
  const std::vector<Op> history = load.history();
  ::testing::Test::RecordProperty("operations", static_cast<int>(history.size()));
  ::testing::Test::RecordProperty("refused_writes",
                                  static_cast<int>(load.count(Op::Kind::Write, Op::Outcome::Refused)));
  ::testing::Test::RecordProperty("unknown_writes",
                                  static_cast<int>(load.count(Op::Kind::Write, Op::Outcome::Unknown)));
  auto anomalies = test::check_history(history, final_after);
  ::testing::Test::RecordProperty(
      "shown_while_pending", static_cast<int>(test::count_rule(anomalies, "refused shown while pending")));
  for (size_t i = 0; i < anomalies.size() && i < 20; ++i) {
    ADD_FAILURE() << anomalies[i].rule << ": " << anomalies[i].detail;
  }
  EXPECT_TRUE(anomalies.empty()) << anomalies.size() << " anomalies in " << history.size() << " operations";

  // The control: an acknowledged write shown as refused, and a final read showing an old value.
  std::vector<Op> planted = history;
  const Op* last_read = nullptr;
  for (const auto& o : history) {
    // A value of the workload's own writes (the tasks' first titles come from their creates).
    if (o.kind == Op::Kind::Read && !o.field.empty() && o.value.starts_with("c")) last_read = &o;
  }
  ASSERT_NE(last_read, nullptr) << "no read showed a value";
  for (auto& o : planted) {
    if (o.kind == Op::Kind::Write && o.value == last_read->value) o.outcome = Op::Outcome::Refused;
  }
  Op old = *last_read;
  old.invoked = now_ns();
  old.completed = old.invoked + 1;
  old.value = "never-written";
  planted.push_back(old);
  const auto caught = test::check_history(planted, final_after);
  EXPECT_GT(
      test::count_rule(caught, "refused seen") + test::count_rule(caught, "refused shown while pending"), 0u)
      << "the planted refused value was not caught";
  EXPECT_GT(test::count_rule(caught, "stale read") + test::count_rule(caught, "lost update"), 0u)
      << "the planted lost value was not caught";
}

std::vector<std::string> make_tasks(Workload& load) {
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    Reply r = load.send("POST", "/api/tasks", Json{{"title", "start " + std::to_string(i)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    ids.push_back(Json::parse(r.body, nullptr, false).value("id", std::string()));
  }
  return ids;
}

// The clients' workload on the gateway at `port`, over tasks made for it there first.
void start_workload(std::uint16_t port, std::unique_ptr<Workload>& load) {
  Workload bootstrap({});
  bootstrap.set_port(port);
  ASSERT_EQ(bootstrap.send("GET", "/api/tasks").status, 200);
  load = std::make_unique<Workload>(make_tasks(bootstrap));
  load->set_port(port);
}

test::GatewayOptions options(const fs::path& home) {
  return test::GatewayOptions{.env = {{"GATEWAY_AUTH_TOKEN", kToken}}, .home = home};
}

void write_fresh_world(const fs::path& home) {
  fs::create_directories(home);
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  test::write_world_snapshot(home, *world);
}

using Progress = Workload::Progress;

// How many requests the clients finish around a fault (counts, not times: a busy machine takes
// longer over the same work): answered ones before it strikes, so that it lands in the middle of
// their work, and as many after it, so that the work after it shows in the history too.
constexpr size_t kBefore = 500;
constexpr size_t kAfter = 500;
// How many requests are answered while a flapping path passes, and end after a cut at a commit; and
// how many are refused while it is down (a flap is short: the path is given back then).
constexpr size_t kFlap = 60;
constexpr size_t kRefusedInAFlap = 5;

// Runs the clients while `fault` does what it does to the gateway; it waits on the clients'
// progress (`Workload::wait_for_more`) to strike, and the clients stop when it returns.
void run_with(Workload& load, const std::function<void()>& fault) {
  std::atomic<bool> stop{false};
  std::thread clients([&] { load.run(stop); });
  fault();
  stop = true;
  clients.join();
}

// Four clients on SQLite while the gateway is killed (-9), stopped (SIGTERM, which drains what it
// had accepted) and restarted, or while a second gateway is started on its home (refused: the home
// is the first's) beside it.
TEST(Consistency, FourClientsAcrossAStopOrASecondGatewayOnSqlite) {
  enum class Fault { Kill, Stop, SecondGateway };
  for (const Fault fault : {Fault::Kill, Fault::Stop, Fault::SecondGateway}) {
    SCOPED_TRACE(fault == Fault::Kill ? "kill -9" : fault == Fault::Stop ? "SIGTERM" : "a second gateway");
    qv::test::TempDir dir;
    const fs::path home = dir.path() / "home";
    write_fresh_world(home);
    std::optional<test::GatewayProcess> gw(test::GatewayProcess::start(options(home)));
    std::unique_ptr<Workload> started;
    ASSERT_NO_FATAL_FAILURE(start_workload(gw->port(), started));
    Workload& load = *started;
    run_with(load, [&] {
      load.wait_for_more(&Progress::answered, kBefore, "answers before the fault");
      if (fault == Fault::SecondGateway) {
        test::GatewayProcess second(options(home));
        EXPECT_EQ(second.wait_exit(), 1) << second.output();
        load.wait_for_more(&Progress::answered, kAfter, "answers after the second gateway");
        return;
      }
      if (fault == Fault::Kill) {
        gw->stop(SIGKILL);
      } else {
        EXPECT_EQ(gw->stop(SIGTERM), 0) << gw->output();
      }
      // The clients run into the stopped gateway before it is back: the stop lands mid-workload.
      load.wait_for_more(&Progress::failed, 1, "a request failing on the stopped gateway");
      gw.reset();
      gw.emplace(test::GatewayProcess::start(options(home)));
      load.set_port(gw->port());
      load.wait_for_more(&Progress::answered, kAfter, "answers after the restart");
    });
    const int64_t final_after = now_ns();
    load.read_all();
    ASSERT_EQ(gw->stop(), 0);
    gw.emplace(test::GatewayProcess::start(options(home)));
    load.set_port(gw->port());
    load.read_all();
    judge(load, final_after);
  }
}

TEST(Consistency, FourClientsAcrossAPowerCutWithTheGatewayRunning) {
  if (auto why = qv::test::PowerCut::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  if (!qv::test::private_mounts(&why)) GTEST_SKIP() << why;
  qv::test::TempDir dir;
  const fs::path lower = dir.path() / "lower";
  write_fresh_world(lower / "home");
  std::unique_ptr<Workload> load;
  {
    qv::test::PowerCut disk(lower, dir.path() / "mnt", dir.path() / "out");
    test::GatewayProcess gw(test::GatewayProcess::start(options(disk.at() / "home")));
    ASSERT_NO_FATAL_FAILURE(start_workload(gw.port(), load));
    // The power goes while the gateway runs on; its answers after the cut are refusals.
    run_with(*load, [&] {
      load->wait_for_more(&Progress::answered, kBefore, "answers before the cut");
      disk.cut();
      // Refusals from the gateway that lost its disk under the clients: the cut lands mid-workload.
      load->wait_for_more(&Progress::failed, 1, "a request refused after the cut");
      load->wait_for_more(&Progress::finished, kAfter, "requests after the cut");
    });
    gw.stop(SIGKILL);
    disk.unmount();
  }
  const int64_t final_after = now_ns();
  test::GatewayProcess after(test::GatewayProcess::start(options(dir.path() / "out" / "home")));
  load->set_port(after.port());
  load->read_all();
  judge(*load, final_after);
}

TEST(Consistency, FourClientsOverAFlappingPathToPostgresThatLosesCommitAnswers) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << why;
  const std::string url = server->fresh_schema_url();
  const auto server_port = qv::test::url_port(url);
  ASSERT_TRUE(server_port);
  qv::test::TcpRelay relay(*server_port);
  qv::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  write_fresh_world(home);
  test::use_database_server(home, qv::test::with_port(url, relay.port()));
  std::optional<test::GatewayProcess> gw(test::GatewayProcess::start(options(home)));
  std::unique_ptr<Workload> started;
  ASSERT_NO_FATAL_FAILURE(start_workload(gw->port(), started));
  Workload& load = *started;
  run_with(load, [&] {
    load.wait_for_more(&Progress::answered, kBefore, "answers before the flaps");
    for (int flap = 0; flap < 3; ++flap) {
      relay.refuse();
      load.wait_for_more(&Progress::failed, kRefusedInAFlap, "requests refused while the path is down");
      if (flap == 2) break;
      relay.pass();
      load.wait_for_more(&Progress::answered, kFlap, "answers while the path passes");
    }
    // Commits that land with their answers lost, the server then gone for a moment. Each cut is set
    // while the path is down: the gateway prepares its statements again on the connections it makes
    // once the path is back, and only then do the tables' names the cut looks for go by.
    relay.cut_at_commit("control_tasks", true, true);
    relay.pass();
    load.wait_until([&](const Progress&) { return relay.cuts() >= 1; }, "a task's commit cut");
    // Gone for a moment: until the gateway found it gone, by a connection the relay refused or
    // requests refused meanwhile.
    const int accepted = relay.accepted();
    const size_t failed = load.progress().failed;
    load.wait_until(
        [&](const Progress& p) {
          return relay.accepted() > accepted || p.failed >= failed + kRefusedInAFlap;
        },
        "the gateway finding the server gone");
    relay.cut_at_commit("entities", true);
    relay.pass();
    load.wait_until([&](const Progress&) { return relay.cuts() >= 2; }, "an entity's commit cut");
    load.wait_for_more(&Progress::finished, kFlap, "requests after the entity's cut");
    load.wait_for_more(&Progress::answered, kAfter, "answers after the flaps");
  });
  const int64_t final_after = now_ns();
  load.read_all();
  ASSERT_EQ(gw->stop(), 0);
  gw.emplace(test::GatewayProcess::start(options(home)));
  load.set_port(gw->port());
  load.read_all();
  ::testing::Test::RecordProperty("commit_cuts", relay.cuts());
  EXPECT_EQ(relay.cuts(), 2);
  judge(load, final_after);
}

}  // namespace
}  // namespace qv::gateway::consistency
