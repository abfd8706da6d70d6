// Chat turns through the real binary, with a loopback model written here so that the benchmark
// knows the instant each byte of the model's answer leaves it.
// - BM_ChatStream_FirstModelByteToFirstLine: the model sends the first event of a streamed answer
//   (one chunk) at t0 and holds the rest; the client reading the gateway's line stream notes t1 when
//   the first token line arrives. Manual time: t1 - t0 (target: under 1 ms).
// - BM_ChatStream_LastModelEventToDone: the model holds the end of its answer, then sends its last
//   event and the stream's end at t0; the client notes t1 when the `done` line arrives. Manual time:
//   t1 - t0 (target: under 1 ms): what the turn does between the answer's end and telling the client.
// - BM_ChatPlain_TurnOverModel: a whole plain turn without tools (POST /api/capture/chat) against a
//   model that answers at once; the counter `model_us` is the same completion asked of the model
//   directly, so the turn's own overhead is the time minus it (counter `own_us`).
//
// QV_BENCH_WORLD_BINARY names another gateway build (an older one, to compare against).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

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

// A model service on 127.0.0.1, one request per connection: a streamed request gets its first event
// at once (noting when it left) and the rest only after `release`; any other request a whole answer.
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
  }
  uint16_t port() const { return port_; }
  Clock::time_point first_byte_sent() const { return Clock::time_point(Clock::duration(first_sent_.load())); }
  Clock::time_point last_byte_sent() const { return Clock::time_point(Clock::duration(last_sent_.load())); }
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
      answer(c);
      ::close(c);
    }
  }
  static void put(int c, const std::string& data) { (void)::send(c, data.data(), data.size(), MSG_NOSIGNAL); }
  void answer(int c) {
    std::string req;
    char buf[16384];
    size_t need = std::string::npos;
    while (true) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      const size_t head_end = req.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (need == std::string::npos) {
        size_t at = req.find("Content-Length: ");
        if (at == std::string::npos) at = req.find("content-length: ");
        need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(req.substr(at + 16)));
      }
      if (req.size() >= need) break;
    }
    if (req.find("\"stream\":true") != std::string::npos) {
      put(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      const std::string first = chunk(event("Hello"));
      first_sent_.store(Clock::now().time_since_epoch().count());
      put(c, first);
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return released_; });
      lock.unlock();
      const std::string rest = chunk(event(" there") + "data: [DONE]\n\n") + "0\r\n\r\n";
      last_sent_.store(Clock::now().time_since_epoch().count());
      put(c, rest);
      return;
    }
    const std::string body =
        R"({"id":"c1","object":"chat.completion","model":"bench-1","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
    put(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> first_sent_{0};
  std::atomic<Clock::rep> last_sent_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = true;
  std::thread thread_;
};

struct Rig {
  TimedModel model;
  qv::test::TempDir dir;
  test::GatewayProcess gateway;

  Rig() : gateway(test::GatewayProcess::start(options())) {}

  test::GatewayOptions options() {
    const std::string config = dir.write(
        "quorvessan_world.toml", "[llm]\nprovider = \"benchlab\"\n\n[llm.providers.benchlab]\nbase_url = \"http://127.0.0.1:" +
                                     std::to_string(model.port()) + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    test::GatewayOptions o{.args = {"--config", config},
                           .env = {{kKeyVariable, "sk-bench"}, {"GATEWAY_AUTH_TOKEN", kToken}}};
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
    return o;
  }
};

void BM_ChatStream_FirstModelByteToFirstLine(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.model.hold();
    test::LineStream stream(rig.gateway.port(), "/api/capture/chat/stream", R"({"message":"hi","scope":"workspace"})",
                            kToken);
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
BENCHMARK(BM_ChatStream_FirstModelByteToFirstLine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ChatStream_LastModelEventToDone(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.model.hold();
    test::LineStream stream(rig.gateway.port(), "/api/capture/chat/stream", R"({"message":"hi","scope":"workspace"})",
                            kToken);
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
BENCHMARK(BM_ChatStream_LastModelEventToDone)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ChatPlain_TurnOverModel(benchmark::State& state) {
  Rig rig;
  test::GatewayClient gateway(rig.gateway.port());
  test::GatewayClient model(rig.model.port());
  const test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
  double model_seconds = 0;
  double turn_seconds = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    auto r = gateway.request("POST", "/api/capture/chat", R"({"message":"hi","scope":"workspace"})", headers);
    turn_seconds += std::chrono::duration<double>(Clock::now() - sent).count();
    if (r.status != 200) {
      state.SkipWithError(("turn answered " + std::to_string(r.status)).c_str());
      break;
    }
    state.PauseTiming();
    const auto started = Clock::now();
    auto direct = model.request("POST", "/v1/chat/completions", R"({"model":"m","messages":[]})",
                                {{"Content-Type", "application/json"}});
    model_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    state.ResumeTiming();
    (void)direct;
  }
  state.counters["model_us"] = benchmark::Counter(model_seconds * 1e6 / static_cast<double>(state.iterations()));
  state.counters["own_us"] =
      benchmark::Counter((turn_seconds - model_seconds) * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ChatPlain_TurnOverModel)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace qv::gateway
