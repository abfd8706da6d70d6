#pragma once
// One live browser: launched here as a child process (headless, a throw-away profile, every
// background service that would reach the network switched off) or attached over a DevTools
// endpoint. Every target the browser opens (tabs, popups, frames, workers) is attached paused and
// put under the interceptor before it may run; a target that cannot be put under it is closed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "tools/browser/cdp.hpp"
#include "tools/browser/policy.hpp"

namespace qv::tools::browser {

// The child browser process, when this session launched it.
struct BrowserChild;
class PolicyProxy;
// What answers the paused requests of every armed target of one browser.
struct TargetArmer;

// One tab of the session and whether its interception still runs.
struct Page {
  std::string target_id;
  std::string session_id;
};

struct InterceptTask {
  std::atomic<bool> finished{false};
};

struct BrowserSession {
  std::shared_ptr<CdpConnection> browser;
  std::shared_ptr<BrowserChild> child;
  // Every connection of a launched browser goes through it; none for an attached browser.
  std::shared_ptr<PolicyProxy> proxy;
  std::shared_ptr<TargetArmer> armer;
  std::optional<Page> page;
  std::shared_ptr<InterceptTask> intercept_task;

  BrowserSession();
  BrowserSession(BrowserSession&&) noexcept;
  BrowserSession& operator=(BrowserSession&&) noexcept;
  ~BrowserSession();
};

// What a launch reads: `headless` and `cdp_url` fixed by the tool, the rest from the environment
// at every launch (QUORVESSAN_WORLD_BROWSER_EXECUTABLE, _NO_SANDBOX, _PROFILE_DIR).
struct LaunchRequest {
  std::optional<std::string> cdp_url;
  bool headless = true;
};

// "1", "true", "yes", "on" (any case, trimmed) switch the sandbox off; anything else keeps it.
bool no_sandbox_setting();

// The launch arguments for a profile folder, with every connection sent through the policy proxy
// listening on 127.0.0.1:`proxy_port` (loopback included).
std::vector<std::string> launch_arguments(bool headless, bool no_sandbox,
                                          const std::filesystem::path& profile, uint16_t proxy_port);

boost::asio::awaitable<tl::expected<BrowserSession, ErrorPair>> launch_session(
    LaunchRequest request, std::shared_ptr<Interceptor> interceptor);

// Whether the browser answers "Browser.getVersion" within 5 seconds.
boost::asio::awaitable<bool> browser_alive(const BrowserSession& session);

// Closes the browser (5 s), waits for or kills the child, releases everything. Never fails.
boost::asio::awaitable<void> shutdown_session(BrowserSession session);

// Without waiting: kills the child and closes the connection (for a tool destroyed outside a task).
void abandon_session(BrowserSession& session);

// Opens an "about:blank" tab and waits until it is armed.
boost::asio::awaitable<tl::expected<Page, ErrorPair>> open_armed_tab(BrowserSession& session,
                                                                     std::shared_ptr<InterceptTask>& task);

}  // namespace qv::tools::browser
