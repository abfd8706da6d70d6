/*
 * Holds the machine awake by running a child process for as long as work is in flight. The loop
 * counts the reasons once a period and passes the verdict to the assertion, which starts a holder
 * or ends the one it has; a coroutine of its own runs each child. The two sides share a Holder
 * record: flags carry the requests, and channels carry the news that the child has started or been
 * reaped. Stopping the loop ends the holder first and reports the loop finished afterwards.
 */
#include "gateway/src/ops/wake.hpp"

#include <atomic>
#include <cstdlib>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qv::gateway {

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;

constexpr std::chrono::seconds kShortestPeriod{15};

const std::shared_ptr<spdlog::logger>& wake_log() {
  static const auto logger = qv::logger("quorvessan_world::power");
  return logger;
}

}  // namespace

// Words are cut at white space alone, so quotes in the variable have no special meaning. For "
// tail -f" the first word runs from 1 to 5, the second from 6 to the end, and pos then equals the
// size, which ends the loop.
std::vector<std::string> wake_holder_command(int gateway_pid) {
  std::vector<std::string> words;
  if (const char* raw = std::getenv("QUORVESSAN_WORLD_WAKE_COMMAND"); raw != nullptr) {
    std::string_view text(raw);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t start = text.find_first_not_of(" \t\r\n", pos);
      if (start == std::string_view::npos) break;
      size_t end = text.find_first_of(" \t\r\n", start);
      words.emplace_back(
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      pos = end == std::string_view::npos ? text.size() : end;
    }
  }
  if (words.empty()) {
    words = {"systemd-inhibit",  "--what=idle:sleep",
             "--who=Quorvessan", "--why=Work in flight",
             "--mode=block",     "tail",
             "--pid={pid}",      "-f",
             "/dev/null"};
  }
  const std::string pid = std::to_string(gateway_pid);
  for (auto& word : words) {
    // The search resumes behind the inserted number: with 42, "--pid={pid}" becomes "--pid=42" and
    // looking goes on after the 2.
    for (size_t at = word.find("{pid}"); at != std::string::npos; at = word.find("{pid}", at + pid.size())) {
      word.replace(at, 5, pid);
    }
  }
  return words;
}

// One started holder. The coroutine that runs it owns the process; the assertion only asks it to
// end (`stop`) and waits for word that it has been reaped (`done`).
struct PowerAssertion::Holder {
  // Room for one message lets try_send succeed before anyone receives: a child that ends early
  // leaves its word in `done` until stop() asks for it.
  explicit Holder(const asio::any_io_executor& executor) : started(executor, 1), done(executor, 1) {}

  std::stop_source stop;
  std::atomic<int> pid{-1};
  std::atomic<bool> ended{false};
  // Set before the stop request; it tells run_holder that the end was asked for and deserves no
  // warning.
  std::atomic<bool> stopping{false};
  // Empty text once the child runs; the reason when it could not be started.
  asio::experimental::concurrent_channel<void(error_code, std::string)> started;
  asio::experimental::concurrent_channel<void(error_code)> done;
};

namespace {

// Takes both arguments by value because it outlives the call that spawned it, and its share of the
// Holder keeps the record alive after the assertion is gone. The command must hold at least a
// program, which apply() checks.
asio::awaitable<void> run_holder(std::shared_ptr<PowerAssertion::Holder> holder,
                                 std::vector<std::string> command) {
  ProcessOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  // An inhibitor lock is taken over the system bus.
  options.env = scrubbed_environment({"DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  options.stop = holder->stop.get_token();
  options.kill_grace = std::chrono::milliseconds(500);
  options.capture_limit = 16 * 1024;
  options.on_start = [holder](int pid) {
    holder->pid = pid;
    holder->started.try_send(error_code{}, std::string());
  };
  auto result = co_await run_process(std::move(options));
  // The process is gone by now and the system may give its number to another one.
  holder->pid = -1;
  if (!result) {
    holder->started.try_send(error_code{}, result.error().joined());
  } else if (!holder->stopping) {
    std::string err(trim_ascii(result->err));
    wake_log()->warn("power: caffeinate unavailable error=the holder ended by itself ({}){}{}",
                     result->status_text(), err.empty() ? "" : ": ", err);
  }
  holder->ended = true;
  holder->done.try_send(error_code{});
}

}  // namespace

PowerAssertion::PowerAssertion(asio::any_io_executor executor, std::vector<std::string> command)
    : executor_(std::move(executor)), command_(std::move(command)) {}

// A destructor cannot wait, so it just asks; run_holder goes on by itself and needs the executor
// to keep running until the child is reaped.
PowerAssertion::~PowerAssertion() {
  if (holder_ && !holder_->ended) {
    holder_->stopping = true;
    holder_->stop.request_stop();
  }
}

// Stays true for a holder that ended by itself until the next apply() or stop() clears it, while
// holder_pid() already gives -1.
bool PowerAssertion::held() const {
  return holder_ != nullptr;
}

int PowerAssertion::holder_pid() const {
  return holder_ ? holder_->pid.load() : -1;
}

asio::awaitable<void> PowerAssertion::apply(bool wanted) {
  if (!wanted) {
    co_await stop();
    co_return;
  }
  if (holder_ && !holder_->ended) co_return;
  holder_.reset();  // one that ended by itself was reported when it ended
  if (command_.empty()) {
    wake_log()->warn("power: caffeinate unavailable error=no holder command");
    co_return;
  }
  // Kept local until the child runs, so a failed start leaves held() false and the next call
  // starts afresh.
  auto holder = std::make_shared<Holder>(executor_);
  asio::co_spawn(asio::make_strand(executor_), run_holder(holder, command_), asio::detached);
  auto [ec, failure] = co_await holder->started.async_receive(as_tuple(use_awaitable));
  if (ec || !failure.empty()) {
    wake_log()->warn("power: caffeinate unavailable error={}", ec ? ec.message() : failure);
    co_return;
  }
  holder_ = std::move(holder);
  wake_log()->info("power: holding the machine awake (work in flight)");
}

asio::awaitable<void> PowerAssertion::stop() {
  if (!holder_) co_return;
  // Moved out before the wait: from here on held() is false and a second stop() returns at once.
  std::shared_ptr<Holder> holder = std::move(holder_);
  holder->stopping = true;
  holder->stop.request_stop();
  // Sent once the process helper has reaped the child (also when it had ended by itself).
  co_await holder->done.async_receive(as_tuple(use_awaitable));
  wake_log()->info("power: released the wake assertion (idle)");
}

struct WakeLoop::State {
  State(asio::strand<asio::any_io_executor> s, std::shared_ptr<ControlState> w, std::chrono::seconds p,
        std::vector<std::string> command)
      : strand(s),
        timer(s),
        world(std::move(w)),
        period(p),
        assertion(s, std::move(command)),
        finished(s, 1) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<ControlState> world;
  std::chrono::seconds period;
  PowerAssertion assertion;
  std::atomic<bool> stopping{false};
  asio::experimental::concurrent_channel<void(error_code)> finished;
};

namespace {

asio::awaitable<void> wake_loop(std::shared_ptr<WakeLoop::State> s) {
  auto next = std::chrono::steady_clock::now();
  while (!s->stopping) {
    const WakeReasons reasons = wake_reasons(*s->world, system_clock()->now());
    co_await s->assertion.apply(reasons.any());
    // Checked and the wait begun in one step of the strand: a stop posted meanwhile cancels the wait.
    if (s->stopping) break;
    // Counted from the previous due time, not from now: with a 60 s period the ticks stay due at
    // 0, 60 and 120 s even when apply() takes a few seconds.
    next += s->period;
    s->timer.expires_at(next);
    co_await s->timer.async_wait(as_tuple(use_awaitable));
  }
  co_await s->assertion.stop();
  s->finished.try_send(error_code{});
}

}  // namespace

std::shared_ptr<WakeLoop> WakeLoop::start(const asio::any_io_executor& executor,
                                          std::shared_ptr<ControlState> world, std::chrono::seconds period,
                                          std::vector<std::string> command) {
  const std::chrono::seconds effective = std::max(period, kShortestPeriod);
  auto loop = std::make_shared<WakeLoop>();
  loop->state_ =
      std::make_shared<State>(asio::make_strand(executor), std::move(world), effective, std::move(command));
  wake_log()->info("power: wake assertion loop started period_secs={}", effective.count());
  asio::co_spawn(loop->state_->strand, wake_loop(loop->state_), asio::detached);
  return loop;
}

asio::awaitable<void> WakeLoop::stop() {
  auto s = state_;
  if (s->stopping.exchange(true)) co_return;
  // The timer must be touched on its strand, while this coroutine may be running on another
  // thread.
  asio::post(s->strand, [s] { s->timer.cancel(); });
  co_await s->finished.async_receive(as_tuple(use_awaitable));
}

}  // namespace qv::gateway
