// The task endpoints on the real binary (listing a page in-process, and decoding the rows of a start,
// are in task_reads_bench.cpp). Creating: POST /api/tasks against the real binary from 16 keep-alive clients,
// every answer a task already written to the database; after the run the gateway is killed with SIGKILL and
// the tables must hold every acknowledged task and its feed event (up to the feed table's limit). On the
// gateway's SQLite file and on a PostgreSQL server with its default settings (fsync on). The day's review:
// GET /api/daily-review on the real binary over a home of QV_REVIEW_TASKS tasks (100,000; a year of use:
// completions every few minutes, the recent open work due in the coming month, a dozen overdue), left alone
// until its start-up pass is over (QV_REVIEW_SETTLE_SECS, 20):
//   one client, QV_REVIEW_REQUESTS (200) requests in turn: p50, p99 and the gateway's processor
//     time per review
//   one client completing and reopening a task in turn, each change followed by a review: the
//     review's p50 and p99 (what the dashboard asks after every decision), half as many times
//   one client cancelling each of QV_REVIEW_REWRITES (20) missions (a change of the task list that
//     does not say which tasks it touched, so the review derives its index from the whole list
//     again), each followed by a review: that review's p50
//   /health from one client alone, then beside sixteen clients asking for the review for
//     QV_REVIEW_LOAD_SECS (5): its p50 and p99, and the reviews answered per second
// QV_BENCH_WORLD_BINARY names another gateway binary to measure (an older build, to compare against).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/load_figures.hpp"
#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace qv::gateway {
namespace {

using qv::bench::cpu_seconds;

namespace fs = std::filesystem;

// ---- creating, on the real binary ----

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One keep-alive connection speaking just enough HTTP/1.1 for these requests.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The status of the answer; its body in `body`.
  int request(const std::string& method, const std::string& target, const std::string& token,
              const std::string& json, std::string* body = nullptr) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                      "\r\n\r\n" + json;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<size_t>(n);
    }
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, header_end);
    size_t length = 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    while (buffer_.size() < header_end + 4 + length) fill();
    if (body) *body = buffer_.substr(header_end + 4, length);
    buffer_.erase(0, header_end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  void fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string buffer_;
};

struct Gateway {
  fs::path home;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;

  // `database_url`: where the gateway keeps its state; empty: its own SQLite file.
  explicit Gateway(const std::string& database_url = {}) {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    home = tmpl;
    port = free_port();
    const char* other = std::getenv("QV_BENCH_WORLD_BINARY");
    std::vector<std::string> args{other && *other ? other : qv::gateway::test::world_binary(), "--port",
                                  std::to_string(port)};
    std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn"};
    if (!database_url.empty()) env.push_back("SURREAL_URL=" + database_url);
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = ptrs(args);
    auto envp = ptrs(env);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (home / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&files, 2, (home / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&files);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const fs::path token_file = home / ".quorvessan-world" / "gateway_auth_token";
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        std::ifstream in(token_file);
        std::stringstream s;
        s << in.rdbuf();
        token = s.str();
        if (!token.empty()) {
          Connection c(port);
          if (c.request("GET", "/health", token, "") == 200) return;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the gateway did not start");
  }
  void kill_hard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Gateway() {
    kill_hard();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
};

// 0: the gateway's own SQLite file; 1: a PostgreSQL server with its default settings (fsync on),
// each iteration in a schema of its own.
void BM_CreateTasks(benchmark::State& state) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 250;
  const bool on_server = state.range(0) == 1;
  qv::test::PostgresServer* server = nullptr;
  if (on_server) {
    std::string why;
    server = qv::test::PostgresServer::durable(&why);
    if (!server) {
      state.SkipWithError(("PostgreSQL not available: " + why).c_str());
      return;
    }
  }
  size_t acknowledged_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string url = on_server ? server->fresh_schema_url() : std::string();
    Gateway gw(url);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kClients; ++i) connections.push_back(std::make_unique<Connection>(gw.port));
    std::atomic<size_t> acknowledged{0};
    std::atomic<size_t> refused{0};
    state.ResumeTiming();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          const std::string body = R"({"title":"Bench task )" + std::to_string(c) + "-" + std::to_string(i) +
                                   R"(","task_kind":"task"})";
          if (connections[static_cast<size_t>(c)]->request("POST", "/api/tasks", gw.token, body) == 200) {
            ++acknowledged;
          } else {
            ++refused;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    state.PauseTiming();
    gw.kill_hard();
    // Every acknowledged task must be in the table after the kill.
    BlockingPools pools;
    auto db = memory::open_database(
        on_server ? url : "file://" + (gw.home / ".quorvessan-world" / "db").string(), pools.io());
    size_t stored = 0;
    size_t feed_rows = 0;
    if (db) {
      TaskStore store(*db);
      boost::asio::io_context io;
      auto rows = boost::asio::co_spawn(io, store.list_all(), boost::asio::use_future);
      auto feed = boost::asio::co_spawn(io, (*db)->query("SELECT COUNT(*) FROM operator_feed"),
                                        boost::asio::use_future);
      io.run();
      auto listed = rows.get();
      if (listed) stored = listed->size();
      auto counted = feed.get();
      if (counted && !counted->empty())
        feed_rows = static_cast<size_t>(counted->front().integer(0).value_or(0));
    }
    // Each acknowledged task announced itself; the table keeps only the newest events.
    const size_t feed_expected = std::min<size_t>(acknowledged, kFeedRowsKept);
    if (refused > 0 || stored < acknowledged || feed_rows < feed_expected) {
      state.SkipWithError(("refused " + std::to_string(refused) + ", stored " + std::to_string(stored) +
                           " of " + std::to_string(acknowledged) + ", feed rows " + std::to_string(feed_rows))
                              .c_str());
      break;
    }
    acknowledged_total += acknowledged;
    state.ResumeTiming();
  }
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(acknowledged_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateTasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- the day's review, on the real binary ----

size_t setting(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

// A year of use in one home: 20 entities; tasks created every few minutes, nearly all of them
// finished (most completed, a few of them notes or reminders), the newest 2,000 in part still open
// and due within the coming month, of which a dozen are overdue and four due within the hour; and
// `missions` missions under way, with no tasks of their own.
// Written as the snapshot the gateway loads; its first start puts the tasks in their table.
void write_review_home(const fs::path& home, size_t tasks, size_t missions) {
  std::mt19937 rng(33);
  const Timestamp now = system_clock()->now();
  using std::chrono::minutes;
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  std::vector<Entity> entities;
  for (int i = 0; i < 20; ++i) {
    Entity e;
    e.id = new_uuid();
    e.name = "Venture " + std::to_string(i);
    e.status = "active";
    e.dept = "General";
    entities.push_back(std::move(e));
  }
  std::vector<Task> list;
  list.reserve(tasks);
  size_t overdue = 0, soon = 0;
  for (size_t i = 0; i < tasks; ++i) {
    Task t;
    t.id = new_uuid();
    t.title = "Follow up on the supplier quote #" + std::to_string(i);
    t.dept = "General";
    t.entity_id = entities[rng() % entities.size()].id;
    t.priority = i % 7 == 0 ? "high" : "medium";
    const auto age = minutes(static_cast<int64_t>((tasks - i) * 365 * 24 * 60 / tasks));
    t.created_at = format_rfc3339(now - age);
    const size_t kind = rng() % 100;
    if (kind < 3) t.task_kind = "note";
    if (kind == 3) t.task_kind = "reminder";
    if (i + 2'000 >= tasks && rng() % 100 < 40) {
      t.task_kind.reset();
      t.status = rng() % 4 ? TaskStatus::Backlog : TaskStatus::Queued;
      if (overdue < 12) {
        t.due_at = format_rfc3339(now - minutes(static_cast<int64_t>(60 + rng() % (60 * 24 * 5))));
        ++overdue;
      } else if (soon < 4) {
        t.due_at = format_rfc3339(now + minutes(static_cast<int64_t>(5 + rng() % 30)));
        ++soon;
      } else {
        t.due_at = format_rfc3339(now + minutes(static_cast<int64_t>(60 * 24 * (1 + rng() % 30))));
      }
    } else {
      const size_t state = rng() % 100;
      t.status = state < 6 ? TaskStatus::Cancelled : (state < 8 ? TaskStatus::Failed : TaskStatus::Completed);
      t.progress = 100;
      t.status_changed_at = format_rfc3339(now - age + minutes(30));
      if (t.status == TaskStatus::Completed) t.completed_at = t.status_changed_at;
      t.result = "Prompt:\nkeep the supplier informed";
    }
    list.push_back(std::move(t));
  }
  std::vector<Mission> under_way;
  for (size_t i = 0; i < missions; ++i) {
    Mission m;
    m.id = new_uuid();
    m.entity_id = entities[i % entities.size()].id;
    m.title = "Mission " + std::to_string(i);
    m.priority = "medium";
    m.created_at = format_rfc3339(now - std::chrono::hours(24));
    m.updated_at = m.created_at;
    m.status = MissionStatus::Active;
    under_way.push_back(std::move(m));
  }
  world->missions.write([&](std::vector<Mission>& v) { v = std::move(under_way); });
  world->entities.write([&](std::vector<Entity>& v) { v = std::move(entities); });
  world->tasks.write([&](std::vector<Task>& v) { v = std::move(list); });
  test::write_world_snapshot(home, *world);
}

double percentile(std::vector<double> v, size_t pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

void BM_DailyReview(benchmark::State& state) {
  const size_t tasks = setting("QV_REVIEW_TASKS", 100'000);
  const auto window = std::chrono::seconds(setting("QV_REVIEW_LOAD_SECS", 5));
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    qv::test::TempDir home;
    const size_t rewrites = setting("QV_REVIEW_REWRITES", 20);
    write_review_home(home.path(), tasks, rewrites);
    test::GatewayOptions options;
    options.home = home.path();
    options.env = {{"SPDLOG_LEVEL", "warn"}};
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) options.program = other;
    // Its first start puts every task of the home in their table: waited for on /health, not on
    // the log.
    const uint16_t port = free_port();
    options.ephemeral_port = false;
    options.args = {"--port", std::to_string(port)};
    test::GatewayProcess gw(options);
    bool up = false;
    for (const auto launched = Clock::now();
         !up && gw.running() && Clock::now() - launched < std::chrono::minutes(10);) {
      try {
        up = test::GatewayClient(port).get("/health").status == 200;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!up) {
      state.SkipWithError(("the gateway never answered /health\n" + gw.output()).c_str());
      break;
    }
    const std::string token =
        qv::test::read_text_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
    const test::HeaderList auth{{"Authorization", "Bearer " + token}};
    const test::HeaderList json_auth{{"Authorization", "Bearer " + token},
                                     {"Content-Type", "application/json"}};
    std::this_thread::sleep_for(std::chrono::seconds(setting("QV_REVIEW_SETTLE_SECS", 20)));
    state.ResumeTiming();

    test::GatewayClient client(port);
    const Json first = Json::parse(client.get("/api/daily-review", auth).body);
    if (first.at("overdue").size() != 12 || first.at("streak").at("completedLast30").get<int>() == 0) {
      state.SkipWithError(("not the home's review: " + first.dump().substr(0, 300)).c_str());
      break;
    }

    // One client, request after request.
    const size_t requests = setting("QV_REVIEW_REQUESTS", 200);
    std::vector<double> alone;
    size_t failed = 0;
    const double cpu_before = cpu_seconds(gw.pid());
    for (size_t i = 0; i < requests; ++i) {
      const auto sent = Clock::now();
      if (client.get("/api/daily-review", auth).status != 200) ++failed;
      alone.push_back(ms_since(sent));
    }
    const double cpu_ms = (cpu_seconds(gw.pid()) - cpu_before) * 1000 / static_cast<double>(requests);

    // A change, then the review the dashboard asks for after it: the task list has moved on.
    const std::string open_id = first.at("overdue").at(0).at("id").get<std::string>();
    std::vector<double> after_change;
    for (size_t i = 0; i < requests / 2; ++i) {
      const char* status = i % 2 == 0 ? "completed" : "backlog";
      if (client
              .request("PATCH", "/api/tasks/" + open_id, fmt::format(R"({{"status":"{}"}})", status),
                       json_auth)
              .status != 200) {
        ++failed;
      }
      const auto sent = Clock::now();
      if (client.get("/api/daily-review", auth).status != 200) ++failed;
      after_change.push_back(ms_since(sent));
    }

    // A change the index cannot follow, then the review.
    const Json listed = Json::parse(client.get("/api/missions?limit=100", auth).body);
    std::vector<double> after_rewrite;
    for (const auto& mission : listed.at("items")) {
      if (client
              .request("POST", "/api/missions/" + mission.at("id").get<std::string>() + "/cancel", "",
                       json_auth)
              .status != 200) {
        ++failed;
      }
      const auto sent = Clock::now();
      if (client.get("/api/daily-review", auth).status != 200) ++failed;
      after_rewrite.push_back(ms_since(sent));
    }
    if (after_rewrite.size() != rewrites) ++failed;

    // /health alone, then beside sixteen clients on the review.
    const bench::LoadFigures health_alone = bench::load(
        port, 1, window, [&](test::GatewayClient& c, int, size_t) { return c.get("/health").status == 200; });
    std::atomic<size_t> reviews{0};
    const bench::LoadFigures health_beside = bench::load(
        port, 17, window,
        [&](test::GatewayClient& c, int thread, size_t) {
          try {
            if (thread == 0) return c.get("/health").status == 200;
            const bool ok = c.get("/api/daily-review", auth).status == 200;
            if (ok) reviews.fetch_add(1);
            return ok;
          } catch (const std::exception&) {
            return false;  // timed out
          }
        },
        1);
    state.PauseTiming();
    state.counters["review_p50_ms"] = percentile(alone, 50);
    state.counters["review_p99_ms"] = percentile(alone, 99);
    state.counters["review_cpu_ms"] = cpu_ms;
    state.counters["after_change_p50_ms"] = percentile(after_change, 50);
    state.counters["after_change_p99_ms"] = percentile(after_change, 99);
    state.counters["after_rewrite_p50_ms"] = percentile(after_rewrite, 50);
    state.counters["health_alone_p99_ms"] = health_alone.p99_ms;
    state.counters["health_16_p50_ms"] = health_beside.p50_ms;
    state.counters["health_16_p99_ms"] = health_beside.p99_ms;
    state.counters["reviews_16_per_s"] =
        static_cast<double>(reviews.load()) / std::chrono::duration<double>(window).count();
    state.counters["failed"] = static_cast<double>(failed + health_beside.failures);
    gw.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DailyReview)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
