/*
 * Keeps asking the database whether this gateway still holds it, and acts on the answer. start()
 * spawns run(), which repeats keep_hold(), note() and a timed wait until stop() is called or
 * note() ends it. When another process has taken the hold, the shared DatabaseHold is given the
 * words to refuse with; once the database is free again, the process sends itself SIGTERM and
 * exit_reason() says why.
 */
#include "gateway/src/startup/database_hold_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr auto kHeldPeriod = std::chrono::seconds(1);
constexpr auto kUncertainPeriod = std::chrono::milliseconds(250);

std::shared_ptr<spdlog::logger> watch_log() {
  static const auto log = qv::logger("quorvessan_world::startup");
  return log;
}

}  // namespace

std::string database_lost_words(const memory::HoldState& state) {
  const std::string who = state.holder
                              ? "another gateway (" + memory::describe_holder(*state.holder) + ") holds it"
                              : "another process took its lock";
  return fmt::format(
      "This gateway no longer holds its database: {}, taken while this gateway's connection to "
      "the database server was lost. It answers nothing from its memory, which may no longer match "
      "the database; use the gateway that holds it. This one stops once the database is free again, "
      "for its service manager to start it afresh.",
      who);
}

std::shared_ptr<DatabaseHoldWatch> DatabaseHoldWatch::start(const asio::any_io_executor& executor,
                                                            std::shared_ptr<memory::Database> db,
                                                            std::shared_ptr<DatabaseHold> hold) {
  // Owned by a shared_ptr before the coroutine starts, as run() and stop() call
  // shared_from_this(); the coroutine's own reference keeps the watch alive if the caller drops
  // the returned one.
  auto watch = std::make_shared<DatabaseHoldWatch>(executor, std::move(db), std::move(hold));
  asio::co_spawn(
      executor, [watch]() { return watch->run(); }, asio::detached);
  return watch;
}

void DatabaseHoldWatch::stop() {
  // Posted so that stopped_ and timer_ are touched on the timer's executor, not directly by the
  // caller. A stop that arrives during keep_hold() finds no wait to cancel, and the loop ends at
  // the latest after the wait that follows.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

std::optional<std::string> DatabaseHoldWatch::exit_reason() const {
  std::lock_guard lock(mutex_);
  return exit_reason_;
}

asio::awaitable<void> DatabaseHoldWatch::run() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto state = co_await db_->keep_hold();
    if (!state) {
      watch_log()->debug("database: the hold could not be checked: {}", state.error().joined());
    } else if (!note(*state)) {
      co_return;
    }
    // A failed check counts as uncertain, just like Regaining and Lost, so the next one comes
    // after 250 ms instead of a second.
    const bool certain = state && state->kind == memory::HoldState::Kind::Held;
    timer_.expires_after(certain ? std::chrono::duration_cast<std::chrono::milliseconds>(kHeldPeriod)
                                 : kUncertainPeriod);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool DatabaseHoldWatch::note(const memory::HoldState& state) {
  using Kind = memory::HoldState::Kind;
  // The former kind is kept so that a change is reported once: Held, Regaining, Regaining, Held
  // logs one warning and one info line.
  const Kind before = std::exchange(last_, state.kind);
  if (state.kind == Kind::Held) {
    if (before == Kind::Regaining) watch_log()->info("database: this gateway holds its database again");
    return true;
  }
  if (state.kind == Kind::Regaining) {
    if (before != Kind::Regaining) {
      watch_log()->warn(
          "database: this gateway's hold on its database is not certain ({}); it takes its lock "
          "again as soon as the server answers",
          state.why);
    }
    return true;
  }
  if (before != Kind::Lost) {
    hold_->lose(database_lost_words(state));
    watch_log()->error("database: {} Every request is answered 503 from now on ({}).", hold_->refusal(),
                       state.why);
  }
  // While the database is not free this gateway stays up, refusing requests, and keeps watching.
  if (!state.free) return true;
  {
    // Set before the signal is sent, so that the shutdown it starts can find the reason through
    // exit_reason().
    std::lock_guard lock(mutex_);
    exit_reason_ =
        "this gateway lost its database to another gateway while its connection was lost, and stopped "
        "once the database was free again: start it again to serve from what the database holds";
  }
  watch_log()->error(
      "database: the database is free again; this gateway stops (exit status 1) so that it can be "
      "started afresh from what the database holds");
  ::kill(::getpid(), SIGTERM);
  return false;
}

}  // namespace qv::gateway
