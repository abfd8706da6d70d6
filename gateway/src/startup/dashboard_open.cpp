#include "gateway/src/startup/dashboard_open.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/process.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Gives the page a moment: the server starts accepting right after this is started.
constexpr std::chrono::seconds kOpenDelay{1};

std::shared_ptr<spdlog::logger> open_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

asio::awaitable<void> open_after_delay(std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kOpenDelay);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto opened = co_await open_url_in_browser(std::move(url)); !opened) {
    open_log()->warn("Failed to open browser: {}", opened.error().joined());
  }
}

}  // namespace

std::string dashboard_url(std::uint16_t port) {
  return fmt::format("http://localhost:{}/", port);
}

asio::awaitable<Status> open_url_in_browser(std::string url) {
  ProcessOptions run;
  run.program = kBrowserOpener;
  run.args = {std::move(url)};
  // What the opener needs to find the user's desktop session and preferred browser.
  run.env =
      scrubbed_environment({"DISPLAY", "WAYLAND_DISPLAY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"});
  // The opener may start the browser itself and exit: the browser is the person's, not a run's.
  run.contained = false;
  auto result = co_await run_process(std::move(run));
  if (!result) co_return fail(std::move(result.error()));
  co_return Status{};
}

void open_dashboard_later(const asio::any_io_executor& executor, std::uint16_t port) {
  asio::co_spawn(asio::make_strand(executor), open_after_delay(dashboard_url(port)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     open_log()->warn("Failed to open browser: {}", ex.what());
                   } catch (...) {
                     open_log()->warn("Failed to open browser");
                   }
                 });
}

}  // namespace qv::gateway
