// The task endpoints. Listing: GET /api/tasks?limit=50 through the whole router (bearer check,
// workspace layer, handler, JSON) over a world of 100,000 tasks. Creating: POST /api/tasks against
// the real binary from 16 keep-alive clients, every answer a task already written to the database;
// after the run the gateway is killed with SIGKILL and the tables must hold every acknowledged task
// and its feed event (up to the feed table's limit).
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking_pools.hpp"
#include "common/time.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "memory/database.hpp"

extern char** environ;

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token-0123456789abcdef";

// ---- listing, in-process ----

std::shared_ptr<ControlState> task_world(int tasks) {
  ControlStateSnapshot snap;
  const std::string created = format_rfc3339(system_clock()->now());
  for (int i = 0; i < 200; ++i) {
    Entity e;
    e.id = "0b9d6f5e-1c2a-4e8b-9f3d-" + std::to_string(100000000000 + i);
    e.name = "Entity " + std::to_string(i);
    e.owner = i % 10 == 0 ? "other" : "default";
    snap.entities.push_back(std::move(e));
  }
  for (int i = 0; i < tasks; ++i) {
    Task t;
    t.id = "5f0c1d2e-3a4b-4c5d-8e6f-" + std::to_string(100000000000 + i);
    t.title = "Follow up on the supplier quote #" + std::to_string(i);
    t.dept = "General";
    t.roles = {"Operations"};
    t.status = static_cast<TaskStatus>(i % 6);
    t.entity_id = snap.entities[static_cast<size_t>(i % 200)].id;
    t.priority = "medium";
    t.result = "Prompt:\nkeep the supplier informed";
    t.created_at = created;
    snap.tasks.push_back(std::move(t));
  }
  return ControlState::from_snapshot(std::move(snap));
}

void BM_ListTasks(benchmark::State& state) {
  static const Router router =
      build_router(ServerState::create("0.1.0", kToken, nullptr, "sqlite").with_control_state(task_world(100000)),
                   AuthServices{AuthSettings{kToken, false}, nullptr, nullptr, nullptr},
                   RateLimitSettings{true, {}, nullptr, nullptr});
  boost::asio::io_context io;
  for (auto _ : state) {
    Request req;
    req.method = "GET";
    req.path = "/api/tasks";
    req.query = state.range(0) == 0 ? "limit=50" : "limit=50&status=failed&offset=1000";
    req.peer_address = "127.0.0.1";
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    auto answer = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
    io.restart();
    io.run();
    Response res = answer.get();
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
// 0: the first page of everything visible; 1: a filtered page further in.
BENCHMARK(BM_ListTasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
  int request(const std::string& method, const std::string& target, const std::string& token, const std::string& json,
              std::string* body = nullptr) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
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
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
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

  Gateway() {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    home = tmpl;
    port = free_port();
    std::vector<std::string> args{qv::gateway::test::world_binary(), "--port", std::to_string(port)};
    std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn"};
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
    posix_spawn_file_actions_addopen(&files, 1, (home / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (home / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

void BM_CreateTasks(benchmark::State& state) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 250;
  size_t acknowledged_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Gateway gw;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kClients; ++i) connections.push_back(std::make_unique<Connection>(gw.port));
    std::atomic<size_t> acknowledged{0};
    std::atomic<size_t> refused{0};
    state.ResumeTiming();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          const std::string body =
              R"({"title":"Bench task )" + std::to_string(c) + "-" + std::to_string(i) + R"(","task_kind":"task"})";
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
    auto db = memory::open_database("file://" + (gw.home / ".quorvessan-world" / "db").string(), pools.io());
    size_t stored = 0;
    size_t feed_rows = 0;
    if (db) {
      TaskStore store(*db);
      boost::asio::io_context io;
      auto rows = boost::asio::co_spawn(io, store.list_all(), boost::asio::use_future);
      auto feed = boost::asio::co_spawn(io, (*db)->query("SELECT COUNT(*) FROM operator_feed"), boost::asio::use_future);
      io.run();
      auto listed = rows.get();
      if (listed) stored = listed->size();
      auto counted = feed.get();
      if (counted && !counted->empty()) feed_rows = static_cast<size_t>(counted->front().integer(0).value_or(0));
    }
    // Each acknowledged task announced itself; the table keeps only the newest events.
    const size_t feed_expected = std::min<size_t>(acknowledged, kFeedRowsKept);
    if (refused > 0 || stored < acknowledged || feed_rows < feed_expected) {
      state.SkipWithError(("refused " + std::to_string(refused) + ", stored " + std::to_string(stored) + " of " +
                           std::to_string(acknowledged) + ", feed rows " + std::to_string(feed_rows))
                              .c_str());
      break;
    }
    acknowledged_total += acknowledged;
    state.ResumeTiming();
  }
  state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(acknowledged_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateTasks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
