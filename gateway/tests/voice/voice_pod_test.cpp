// The GPU pod manager against a loopback stand-in of the provider, on a clock the test moves: a
// start for every session (also one opening during a stop), a stop only after the idle time with
// nobody on, failed calls tried again, the settings' rules, and tickets' single use and life time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/src/voice/voice_pod.hpp"
#include "gateway/src/voice/voice_tickets.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::voice {
namespace voice_pod_test {

using namespace std::chrono_literals;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::run_coro;
using Steady = std::chrono::steady_clock;

// A provider whose answers to start and stop are scripted: each call takes the next status of its
// list, and 200 once the list is used up.
class Provider {
 public:
  Provider(std::vector<int> starts, std::vector<int> stops)
      : starts_(std::move(starts)),
        stops_(std::move(stops)),
        server_([this](const FakeRequest& r) { return answer(r); }) {}
  std::string base() const { return server_.base_url(); }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  size_t count(std::string_view action) const {
    size_t n = 0;
    for (const auto& r : requests()) n += r.target.ends_with(std::string("/") + std::string(action));
    return n;
  }
  // Stop requests are answered only after release_stops(), so a test can act while one is under way.
  void hold_stops() {
    std::lock_guard lock(mu_);
    hold_stops_ = true;
  }
  void release_stops() {
    std::lock_guard lock(mu_);
    hold_stops_ = false;
    changed_.notify_all();
  }
  bool wait_stop_arrived(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, qv::test::patience(), [&] { return stops_arrived_ >= n; });
  }

 private:
  FakeResponse answer(const FakeRequest& r) {
    std::unique_lock lock(mu_);
    const bool stop = r.target.ends_with("/stop");
    if (stop) {
      ++stops_arrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_stops_; });
    }
    auto& list = stop ? stops_ : starts_;
    int status = 200;
    if (!list.empty()) {
      status = list.front();
      list.erase(list.begin());
    }
    return FakeResponse{status, "application/json", "{}"};
  }
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_stops_ = false;
  int stops_arrived_ = 0;
  std::vector<int> starts_;
  std::vector<int> stops_;
  FakeHttpServer server_;
};

struct PodFixture : ::testing::Test {
  void SetUp() override {
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    runner.join();
  }
  std::shared_ptr<VoicePodManager> manager(const Provider& provider, std::chrono::seconds idle = 600s) {
    PodSettings s{"rp-key-9", "pod-1", idle, provider.base()};
    return std::make_shared<VoicePodManager>(s, io.get_executor(),
                                             [this] { return start + offset.load() * 1s; });
  }
  void advance(std::chrono::seconds by) { offset += by.count(); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Waits until the manager has logged `line` `times` times: the outcome of a background start is
  // settled then.
  bool logged(std::string_view line, size_t times = 1) {
    return qv::test::eventually([&] {
      size_t n = 0;
      for (const auto& l : log.lines()) n += l.find(line) != std::string::npos;
      return n >= times;
    });
  }

  qv::test::LogCapture log{"quorvessan_world::voice", spdlog::level::info};
  std::thread runner;
  Steady::time_point start = Steady::now();
  std::atomic<int64_t> offset{0};
};

TEST_F(PodFixture, EverySessionAsksForAStartAndTheIdlePodIsStoppedOnce) {
  Provider provider({}, {});
  auto pods = manager(provider);
  pods->on_session_start();
  pods->on_session_start();
  ASSERT_TRUE(logged("voice pod start requested", 2));
  const FakeRequest first = provider.requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/pods/pod-1/start");
  EXPECT_EQ(first.headers.at("authorization"), "Bearer rp-key-9");

  pods->on_session_end();
  EXPECT_EQ(pods->active(), 1u);
  advance(3600s);
  run_coro(pods->reap_once());  // a session is still open
  pods->on_session_end();
  pods->on_session_end();  // never below zero
  EXPECT_EQ(pods->active(), 0u);
  advance(599s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("stop"), 0u);
  advance(1s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("stop"), 1u);
  // Stopped, and nobody came since: no further stop however long it stays idle.
  advance(6000s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("start"), 2u);
  EXPECT_EQ(provider.count("stop"), 1u);

  // The next session starts it again, and the next idle time stops it again.
  pods->on_session_start();
  ASSERT_TRUE(logged("voice pod start requested", 3));
  pods->on_session_end();
  advance(600s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("start"), 3u);
  EXPECT_EQ(provider.count("stop"), 2u);
}

// A session that opens while the idle stop is on its way: its start goes out once the stop is
// answered, so the pod it needs is asked for after the stop and the session does not run without it.
TEST_F(PodFixture, ASessionOpeningDuringTheIdleStopStillStartsThePodAfterIt) {
  Provider provider({}, {});
  auto pods = manager(provider);
  pods->on_session_start();
  ASSERT_TRUE(logged("voice pod start requested"));
  pods->on_session_end();
  advance(600s);
  provider.hold_stops();
  auto reaping = std::async(std::launch::async, [&] { run_coro(pods->reap_once()); });
  ASSERT_TRUE(provider.wait_stop_arrived(1));
  pods->on_session_start();
  provider.release_stops();
  reaping.get();
  ASSERT_TRUE(logged("voice pod start requested", 2));
  const auto requests = provider.requests();
  std::vector<std::string> order;
  for (const auto& r : requests) order.push_back(r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"/v1/pods/pod-1/start", "/v1/pods/pod-1/stop",
                                             "/v1/pods/pod-1/start"}));

  // The pod is not taken for stopped: with the session gone, the next idle time stops it again.
  pods->on_session_end();
  advance(600s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("stop"), 2u);
}

TEST_F(PodFixture, FailedCallsAreAskedAgain) {
  Provider provider({500}, {500, 500});
  auto pods = manager(provider, 300s);
  EXPECT_EQ(run_coro(pods->pod_action("stop")).error().message(),
            "stop \xE2\x86\x92 500 Internal Server Error");
  pods->on_session_start();
  ASSERT_TRUE(logged("voice pod start failed"));
  pods->on_session_start();  // overlaps: asked again
  ASSERT_TRUE(logged("voice pod start requested"));
  pods->on_session_end();
  pods->on_session_end();
  advance(300s);
  run_coro(pods->reap_once());  // refused
  EXPECT_EQ(provider.count("stop"), 2u);
  advance(60s);
  run_coro(pods->reap_once());  // asked again at the next pass
  advance(60s);
  run_coro(pods->reap_once());  // stopped: nothing more
  EXPECT_EQ(provider.count("start"), 2u);
  EXPECT_EQ(provider.count("stop"), 3u);
}

TEST_F(PodFixture, ANewManagerStopsAPodLeftRunningAfterOneIdleTime) {
  Provider provider({}, {});
  auto pods = manager(provider);
  run_coro(pods->reap_once());
  advance(599s);
  run_coro(pods->reap_once());
  EXPECT_TRUE(provider.requests().empty());
  advance(1s);
  run_coro(pods->reap_once());
  EXPECT_EQ(provider.count("stop"), 1u);
}

TEST(PodSettings, IdleStopAndRequiredVariables) {
  const std::vector<std::pair<std::optional<std::string>, int64_t>> idle = {
      {"300", 300},  {"+300", 300}, {"0", 0},  {"-300", 600}, {" 300", 600},
      {"300 ", 600}, {"5m", 600},   {"", 600}, {"+", 600},    {std::nullopt, 600}};
  for (const auto& [text, want] : idle)
    EXPECT_EQ(parse_idle_stop(text).count(), want) << text.value_or("<unset>");

  {
    qv::test::ScopedEnv env{{"RUNPOD_API_KEY", "   "}, {"VOICE_POD_ID", "pod-1"}};
    EXPECT_FALSE(pod_settings_from_env());
  }
  {
    qv::test::ScopedEnv env{{"RUNPOD_API_KEY", " k "},
                            {"VOICE_POD_ID", "pod-1"},
                            {"VOICE_POD_IDLE_STOP_SECS", "+42"},
                            {"QUORVESSAN_WORLD_RUNPOD_API_URL", "http://127.0.0.1:9/"}};
    auto s = pod_settings_from_env();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->api_key, " k ");  // as given
    EXPECT_EQ(s->idle_stop.count(), 42);
    EXPECT_EQ(s->api_base, "http://127.0.0.1:9");
  }
}

TEST(VoiceTickets, ATicketServesOnceAndOnlyWithinAMinute) {
  Steady::time_point now = Steady::now();
  TicketTable table([&] { return now; });
  const std::string a = table.issue("default", "alice");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = table.redeem(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->workspace_id, "default");
  EXPECT_EQ(got->principal, "alice");
  EXPECT_FALSE(table.redeem(a));  // used

  const std::string b = table.issue("default", "bob");
  now += 59s;
  EXPECT_TRUE(table.redeem(b));
  const std::string c = table.issue("default", "carol");
  now += 60s;
  EXPECT_FALSE(table.redeem(c));  // expired, and gone
  EXPECT_EQ(table.size(), 0u);

  // Issuing purges every ticket a minute old, whoever it belongs to.
  table.issue("w1", "p1");
  table.issue("w2", "p2");
  now += 60s;
  const std::string d = table.issue("w3", "p3");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.redeem(d));
}

}  // namespace voice_pod_test
}  // namespace qv::gateway::voice
