/*
 * Runs one agent session under read-only permissions and races it against a timer. The session is
 * awaited here while a detached coroutine waits for the limit; the two share the timer and a flag
 * that tells the caller whether the limit struck.
 */
#include "gateway/src/engine/read_only_session.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/engine/session_runner.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

// Waits for the limit unless cancelled first; at the limit, stops the session through the process
// registry, which ends the program's process group (TERM, a grace period, KILL).
asio::awaitable<void> stop_at_limit(std::shared_ptr<asio::steady_timer> timer,
                                    std::shared_ptr<std::atomic<bool>> timed_out, ControlState* world,
                                    std::string run_id) {
  boost::system::error_code ec;
  // Cancelling the timer arrives here as an error code instead of an exception, so a session that
  // ends early leaves the flag false.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  *timed_out = true;
  // The flag is set before this call, so it is already true when the stopped session returns to
  // its awaiter.
  world->agent_processes.cancel(run_id);
}

}  // namespace

asio::awaitable<ReadOnlySessionResult> run_read_only_session(ControlState& world, ReadOnlySession session) {
  SessionRequest request;
  // Copied, not moved: the watcher below needs the id again.
  request.run_id = session.run_id;
  request.prompt = std::move(session.prompt);
  request.cwd = std::move(session.cwd);
  request.cwd_dir = std::move(session.cwd_dir);
  request.workspace_id = std::move(session.workspace_id);
  request.max_turns = session.max_turns;
  request.idle_timeout_secs = session.idle_timeout_secs;
  request.permission_mode = PermissionMode::ReadOnly;
  request.keep_session = false;

  // Counting starts before the session does, so start-up time uses up the limit too; the default
  // 900,000 ms gives 15 minutes in all.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, session.limit);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The watcher can outlive this coroutine's frame, hence the shared timer and flag; `world` is a
  // bare pointer and must outlive both.
  asio::co_spawn(timer->get_executor(), stop_at_limit(timer, timed_out, &world, session.run_id),
                 asio::detached);
  ReadOnlySessionResult result;
  result.outcome = co_await run_claude_session(world, std::move(request));
  timer->cancel();
  result.timed_out = *timed_out;
  co_return result;
}

}  // namespace qv::gateway
