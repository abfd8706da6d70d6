// Chat turns through the real binary, with a loopback model written here so that the benchmark
// knows the instant each byte of the model's answer leaves it.
// - BM_ChatStream_FirstModelByteToFirstLine: the model sends the first event of a streamed answer
//   (one chunk) at t0 and holds the rest; the client reading the gateway's line stream notes t1 when
//   the first token line arrives. Manual time: t1 - t0 (target: under 1 ms).
// - BM_ChatStream_LastModelEventToDone: the model holds the end of its answer, then sends its last
//   event and the stream's end at t0; the client notes t1 when the `done` line arrives. Manual time:
//   t1 - t0 (target: under 1 ms): what the turn does between the answer's end and telling the client.
// - BM_ChatPlain_TurnOverModel: whole plain turns (POST /api/capture/chat; the model is offered the
//   tools and calls none) against a model that answers at once, over connections it keeps open as
//   hosted services do. Right after each turn the benchmark sends the model the same request itself
//   (the bytes the gateway sent, on a kept connection of its own); a turn's own time is the turn
//   minus that call. `/0`: each turn opens a conversation (a chat file made per turn); `/1`: the turns
//   go on one conversation, as most of a user's turns do. Counters: `own_p50_us`, the median own time
//   (target: 1 ms or less); `turn_p50_us`; `model_connections`, the connections the gateway opened to the
//   model; `waits_per_turn`, the voluntary context switches of all the gateway's threads over the measured
//   turns (summed from /proc/<pid>/task/*/status before and after) divided by the turns: a thread
//   that hands work on and has nothing left sleeps (a futex or poll wait, one switch), so it counts
//   the hand-offs a turn makes without tracing the process; `preempted_per_turn`, the involuntary
//   ones, which follow the machine's load instead.
//
// QV_BENCH_WORLD_BINARY names another gateway build to measure instead of this one;
// QV_BENCH_BASELINE_BINARY one to measure beside it in the plain turn's loop, turn about (counters
// `base_*`), so both see the same machine; QV_BENCH_MODEL_DELAY_US makes each whole answer take that
// long, as a real model's does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/files.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/line_stream.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-chat-token-5d1e";
constexpr const char* kKeyVariable = "QV_BENCH_CHAT_KEY";

std::string chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string event(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

// A model service on 127.0.0.1 that keeps its connections open, as hosted services do, each served
// by a thread of its own: a streamed request gets its first event at once (noting when it left) and
// the rest only after `release`; any other request a whole answer. It counts the connections it
// accepted and keeps the last whole-answer request, so the benchmark can send the same bytes itself.
class TimedModel {
 public:
  TimedModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("timed model: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TimedModel() {
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(m_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  uint16_t port() const { return port_; }
  // QV_BENCH_MODEL_DELAY_US: how long a whole answer takes to come, as a real model's does; none by
  // default.
  static std::chrono::microseconds answer_delay() {
    const char* text = std::getenv("QV_BENCH_MODEL_DELAY_US");
    return std::chrono::microseconds(text && *text ? std::strtol(text, nullptr, 10) : 0);
  }
  Clock::time_point first_byte_sent() const { return Clock::time_point(Clock::duration(first_sent_.load())); }
  Clock::time_point last_byte_sent() const { return Clock::time_point(Clock::duration(last_sent_.load())); }
  int accepted() const { return accepted_.load(); }
  // The body and the Authorization header of the last whole-answer request.
  std::pair<std::string, std::string> last_plain_request() const {
    std::lock_guard lock(m_);
    return {last_body_, last_authorization_};
  }
  void hold() {
    std::lock_guard lock(m_);
    released_ = false;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.fetch_add(1);
      std::lock_guard lock(m_);
      open_.push_back(c);
      connections_.emplace_back([this, c] {
        std::string pending;
        while (!stopping_ && answer(c, pending)) {
        }
        std::lock_guard done(m_);
        std::erase(open_, c);
        ::close(c);
      });
    }
  }
  static void put(int c, const std::string& data) { (void)::send(c, data.data(), data.size(), MSG_NOSIGNAL); }
  static std::string header_value(const std::string& head, std::string_view name) {
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const size_t line = at + 2;
      const size_t colon = head.find(':', line);
      if (colon == std::string::npos) break;
      if (colon - line == name.size() && strncasecmp(head.data() + line, name.data(), name.size()) == 0) {
        const size_t value = head.find_first_not_of(' ', colon + 1);
        return head.substr(value, head.find("\r\n", value) - value);
      }
    }
    return {};
  }
  // One request and its answer; false once the peer has gone. `pending` keeps bytes read past the
  // request for the next one.
  bool answer(int c, std::string& pending) {
    std::string req = std::move(pending);
    pending.clear();
    char buf[16384];
    size_t head_end = std::string::npos;
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      if (need == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
        const std::string length = header_value(req.substr(0, head_end + 2), "Content-Length");
        need = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
        continue;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    pending = req.substr(need);
    req.resize(need);
    if (req.find("\"stream\":true") != std::string::npos) {
      put(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string first = chunk(event("Hello"));
      first_sent_.store(Clock::now().time_since_epoch().count());
      put(c, first);
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return released_; });
      lock.unlock();
      const std::string rest = chunk(event(" there") + "data: [DONE]\n\n") + "0\r\n\r\n";
      last_sent_.store(Clock::now().time_since_epoch().count());
      put(c, rest);
      return true;
    }
    {
      std::lock_guard lock(m_);
      last_body_ = req.substr(head_end + 4);
      last_authorization_ = header_value(req.substr(0, head_end + 2), "Authorization");
    }
    if (answer_delay_.count() > 0) std::this_thread::sleep_for(answer_delay_);
    const std::string body =
        R"({"id":"c1","object":"chat.completion","model":"bench-1","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
    put(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  const std::chrono::microseconds answer_delay_ = answer_delay();
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> first_sent_{0};
  std::atomic<Clock::rep> last_sent_{0};
  std::atomic<int> accepted_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = true;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::string last_body_;
  std::string last_authorization_;
  std::thread thread_;
};

struct Rig {
  TimedModel model;
  qv::test::TempDir dir;
  test::GatewayProcess gateway;

  // `program`: the gateway to run; empty: QV_BENCH_WORLD_BINARY, else this build's.
  explicit Rig(std::string program = {})
      : gateway(test::GatewayProcess::start(options(std::move(program)))) {}

  test::GatewayOptions options(std::string program) {
    const std::string config = dir.write(
        "quorvessan_world.toml",
        "[llm]\nprovider = \"benchlab\"\n\n[llm.providers.benchlab]\nbase_url = \"http://127.0.0.1:" +
            std::to_string(model.port()) + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    test::GatewayOptions o{.args = {"--config", config},
                           .env = {{kKeyVariable, "sk-bench"}, {"GATEWAY_AUTH_TOKEN", kToken}}};
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
    if (!program.empty()) o.program = program;
    return o;
  }
};

void BM_ChatStream_FirstModelByteToFirstLine(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.model.hold();
    test::LineStream stream(rig.gateway.port(), "/api/capture/chat/stream",
                            R"({"message":"hi","scope":"workspace"})", kToken);
    if (stream.status() != 200 || !stream.next_line()) {
      state.SkipWithError("no meta line");
      rig.model.release();
      break;
    }
    const auto token = stream.next_line();
    const auto arrived = Clock::now();
    rig.model.release();
    if (!token || token->find("\"token\"") == std::string::npos) {
      state.SkipWithError("no token line");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(arrived - rig.model.first_byte_sent()).count());
    while (stream.next_line()) {
    }
  }
}
BENCHMARK(BM_ChatStream_FirstModelByteToFirstLine)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void BM_ChatStream_LastModelEventToDone(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.model.hold();
    test::LineStream stream(rig.gateway.port(), "/api/capture/chat/stream",
                            R"({"message":"hi","scope":"workspace"})", kToken);
    if (stream.status() != 200 || !stream.next_line() || !stream.next_line()) {
      state.SkipWithError("no meta or first token line");
      rig.model.release();
      break;
    }
    rig.model.release();
    std::optional<std::string> line;
    while ((line = stream.next_line()) && line->find("\"type\":\"done\"") == std::string::npos) {
    }
    const auto arrived = Clock::now();
    if (!line) {
      state.SkipWithError("no done line");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(arrived - rig.model.last_byte_sent()).count());
    while (stream.next_line()) {
    }
  }
}
BENCHMARK(BM_ChatStream_LastModelEventToDone)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

struct Switches {
  long long voluntary = 0;
  long long involuntary = 0;
};

// The context switches of every thread of `pid` so far (those of threads that ended are lost).
Switches context_switches(pid_t pid) {
  Switches total;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // Read whole at once: a stream's read of a thread that just ended throws (ESRCH).
    std::istringstream in(qv::read_file(task.path() / "status").value_or(std::string()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total.voluntary += std::atoll(line.c_str() + 24);
      if (line.starts_with("nonvoluntary_ctxt_switches:")) total.involuntary += std::atoll(line.c_str() + 27);
    }
  }
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// One gateway's side of the plain-turn benchmark: its turns, each paired with the direct model call
// made right after it.
struct PlainSide {
  Rig rig;
  test::GatewayClient gateway;
  test::GatewayClient model;
  std::vector<double> turn_us;
  std::vector<double> own_us;
  Switches at_start;
  Switches switches;

  void start_counting() { at_start = context_switches(rig.gateway.pid()); }
  void stop_counting() {
    const Switches now = context_switches(rig.gateway.pid());
    switches = {now.voluntary - at_start.voluntary, now.involuntary - at_start.involuntary};
  }
  double per_turn(long long count) const {
    return turn_us.empty() ? 0 : static_cast<double>(count) / static_cast<double>(turn_us.size());
  }

  explicit PlainSide(std::string program = {})
      : rig(std::move(program)), gateway(rig.gateway.port()), model(rig.model.port()) {}

  // Set: every turn goes on the conversation the first one opened (its history comes along, up to
  // what a turn keeps); unset: each turn opens a conversation of its own (and its chat file).
  bool one_conversation = false;
  std::string session_id;

  // One turn and the same completion sent to the model directly; an error text, or empty.
  std::string iteration() {
    static const test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken},
                                          {"Content-Type", "application/json"}};
    const std::string message =
        session_id.empty() ? std::string(R"({"message":"hi","scope":"workspace"})")
                           : R"({"message":"hi","scope":"workspace","sessionId":")" + session_id + "\"}";
    const auto sent = Clock::now();
    auto r = gateway.request("POST", "/api/capture/chat", message, headers);
    const double turn = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (r.status != 200) return "turn answered " + std::to_string(r.status);
    if (one_conversation && session_id.empty()) {
      const std::string key = "\"sessionId\":\"";
      const auto at = r.body.find(key);
      if (at == std::string::npos) return "the answer names no session";
      const auto from = at + key.size();
      session_id = r.body.substr(from, r.body.find('"', from) - from);
    }
    auto [body, authorization] = rig.model.last_plain_request();
    const auto started = Clock::now();
    auto direct = model.request("POST", "/v1/chat/completions", std::move(body),
                                {{"Content-Type", "application/json"}, {"Authorization", authorization}});
    const double direct_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (direct.status != 200) return "the model answered " + std::to_string(direct.status);
    turn_us.push_back(turn);
    own_us.push_back(turn - direct_us);
    return {};
  }
};

// The plain turn's own time: each turn minus the same completion (the bytes the gateway sent, over a
// kept connection) asked of the model right after it, medians over the run. With
// QV_BENCH_BASELINE_BINARY set, a second gateway from that program takes turns in the same loop, in
// alternating order, so both see the same load (counters `base_*`). Argument 0: each turn opens a
// conversation; 1: the turns go on one conversation.
void BM_ChatPlain_TurnOverModel(benchmark::State& state) {
  PlainSide side;
  std::optional<PlainSide> base;
  if (const char* other = std::getenv("QV_BENCH_BASELINE_BINARY"); other && *other) base.emplace(other);
  side.one_conversation = state.range(0) == 1;
  if (base) base->one_conversation = side.one_conversation;
  // The first turns open what later turns reuse; they are not what a running gateway pays.
  for (int i = 0; i < 5; ++i) {
    (void)side.iteration();
    if (base) (void)base->iteration();
  }
  side.turn_us.clear();
  side.own_us.clear();
  if (base) {
    base->turn_us.clear();
    base->own_us.clear();
    base->start_counting();
  }
  side.start_counting();
  bool flip = false;
  for (auto _ : state) {
    std::string failed;
    if (base && flip) failed = base->iteration();
    if (failed.empty()) failed = side.iteration();
    if (failed.empty() && base && !flip) failed = base->iteration();
    flip = !flip;
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  side.stop_counting();
  if (base) base->stop_counting();
  state.counters["turn_p50_us"] = median(side.turn_us);
  state.counters["waits_per_turn"] = side.per_turn(side.switches.voluntary);
  state.counters["preempted_per_turn"] = side.per_turn(side.switches.involuntary);
  state.counters["own_p50_us"] = median(side.own_us);
  state.counters["model_connections"] = side.rig.model.accepted() - side.model.connections_opened();
  if (base) {
    state.counters["base_turn_p50_us"] = median(base->turn_us);
    state.counters["base_own_p50_us"] = median(base->own_us);
    state.counters["base_waits_per_turn"] = base->per_turn(base->switches.voluntary);
    state.counters["base_preempted_per_turn"] = base->per_turn(base->switches.involuntary);
    state.counters["base_model_connections"] = base->rig.model.accepted() - base->model.connections_opened();
  }
}
BENCHMARK(BM_ChatPlain_TurnOverModel)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace
}  // namespace qv::gateway
