// The repair's start, the loop that moves the mark on, and the stop. The pass over the records is in
// mirror_repair_pass.cpp: with it the file took over 15 s to compile.

#include "gateway/src/startup/mirror_repair.hpp"

#include <atomic>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/run_blocking.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/mirror/note_repair.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kMarkPeriod{30};
// How far behind the present the running mark stays: longer than any note takes after its record.
constexpr std::chrono::seconds kMarkLag{60};

}  // namespace

asio::awaitable<bool> NotesMark::write_mark(const ControlState& world, Timestamp at) {
  std::function<Status()> job = [at] { return mirror::mark_notes_written_until(at); };
  Status marked = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  if (!marked)
    startup_log()->warn("local vault: the mirror's mark could not be kept: {}", marked.error().joined());
  co_return marked.has_value();
}

std::shared_ptr<NotesMark> NotesMark::start(const asio::any_io_executor& executor, const ControlState& world,
                                            std::shared_ptr<const WorldServices> services) {
  std::shared_ptr<NotesMark> mark(new NotesMark(world));
  mark->began_ = system_clock()->now();
  mark->running_ = true;
  asio::co_spawn(executor, mark->repair(std::move(services)), [mark](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        startup_log()->warn("local vault: the mirror's repair ended early: {}", ex.what());
      }
    }
    mark->running_ = false;
  });
  std::weak_ptr<NotesMark> weak = mark;
  mark->loop_ =
      PeriodicLoop::start(executor, kMarkPeriod, MissedTicks::Skip, [weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        // Until the repair is through, only it moves the mark (each batch as far as it got).
        if (!self || !self->repaired_) co_return;
        const Timestamp behind = system_clock()->now() - kMarkLag;
        co_await write_mark(self->world_, behind > self->began_ ? behind : self->began_);
      });
  return mark;
}

void NotesMark::halt() {
  stop_ = true;
}

asio::awaitable<void> NotesMark::stop() {
  halt();
  if (loop_) loop_->stop();
  // The repair ends between two notes; what it had not reached waits for the next start.
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (running_) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (repaired_) co_await write_mark(world_, system_clock()->now());
}

}  // namespace qv::gateway
