/*
 * Starts a Chromium browser, or attaches to a running one over its DevTools endpoint, and puts its
 * targets under the interceptor's policy before they run. launch_session builds the proxy, the
 * process and the connection, then subscribes a TargetArmer and turns on auto-attach. From then on
 * arm prepares each attached target and answer decides each paused request, both as coroutines
 * spawned from on_event. open_armed_tab creates a tab and polls the maps that arm fills. A session
 * ends through shutdown_session, which waits for the browser, or abandon_session, which awaits
 * nothing.
 */
#include "tools/browser/session.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "tools/browser/proxy.hpp"

namespace qv::tools::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Commands to the browser itself rather than to one of its targets.
const std::string kBrowserLevel;

// State shared between the session and the callbacks of the running process, which hold it weakly.
// The atomics are read without a lock; the mutex is for `stderr_text`.
struct BrowserChild {
  std::stop_source stop;
  // Set after `stderr_text` has been stored, so whoever sees it true and then takes the mutex
  // finds the browser's last words.
  std::atomic<bool> exited{false};
  // 0 until the process has started. The code that kills the process group tests for a positive
  // value, since kill with -0 would signal this process's own group.
  std::atomic<int> pid{0};
  std::mutex mutex;
  std::string stderr_text;
  fs::path profile;
  // True only for the temporary folder made by launch_session; a profile folder named in the
  // environment is kept.
  bool remove_profile = false;
};

namespace {

const std::shared_ptr<spdlog::logger>& blog() {
  static const auto log = qv::logger("browser");
  return log;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

// Waits until `done()` or `limit` passed; answers done().
template <class F>
asio::awaitable<bool> wait_until(F done, std::chrono::milliseconds limit) {
  // Polls every 25 ms. The condition is tested before the deadline, so it is looked at once even
  // with a zero limit. Callers may pass lambdas that refer to their locals, because they stay
  // suspended until this returns.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await pause(25ms);
  }
  co_return true;
}

// Despite the name, the whole string must match: "worker" does not cover "shared_worker", which
// has to be listed itself.
bool has_prefix_type(const std::string& type, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (type == t) return true;
  return false;
}

}  // namespace

// Arms every target the browser attaches and answers every paused request.
struct TargetArmer : std::enable_shared_from_this<TargetArmer> {
  std::shared_ptr<CdpConnection> cdp;
  std::shared_ptr<Interceptor> interceptor;
  asio::any_io_executor executor;
  uint64_t subscription = 0;

  // Guards the three maps and the set below, which on_event, arm, stop and open_armed_tab use. It
  // is released before each co_await.
  std::mutex mutex;
  std::map<std::string, std::string> armed;  // target id -> session id, once armed
  std::map<std::string, std::string> target_of_session;
  std::map<std::string, std::shared_ptr<InterceptTask>> tasks;  // by session id
  // Lets open_armed_tab give up at its next poll instead of waiting out its limit for a tab that
  // was closed.
  std::set<std::string> failed_targets;

  void start() {
    // The armer holds the connection, so a strong pointer in the subscription could keep both
    // alive for good. weak_from_this also means the armer must already be owned by a shared_ptr
    // when start is called.
    std::weak_ptr<TargetArmer> weak = weak_from_this();
    subscription = cdp->subscribe([weak](const Json& message) {
      if (auto self = weak.lock()) self->on_event(message);
    });
  }

  void stop() {
    cdp->unsubscribe(subscription);
    std::lock_guard lock(mutex);
    for (auto& [s, t] : tasks) t->finished = true;
  }

  void on_event(const Json& message) {
    // A null message carries no event and is taken as the end of them: every task is marked
    // finished.
    if (message.is_null()) {
      std::lock_guard lock(mutex);
      for (auto& [s, t] : tasks) t->finished = true;
      return;
    }
    const std::string method = message.value("method", "");
    const Json params = message.value("params", Json::object());
    if (method == "Fetch.requestPaused") {
      auto self = shared_from_this();
      // Spawned because this handler is not a coroutine and cannot wait for the policy or for the
      // browser's reply. The shared pointer keeps the armer alive until the request is answered.
      asio::co_spawn(executor, answer(self, message.value("sessionId", ""), params), asio::detached);
    } else if (method == "Target.attachedToTarget") {
      auto self = shared_from_this();
      asio::co_spawn(executor, arm(self, params), asio::detached);
    } else if (method == "Target.detachedFromTarget") {
      const std::string session = params.value("sessionId", "");
      std::lock_guard lock(mutex);
      // The target also leaves `armed`, so a later lookup no longer hands out a session that has
      // ended.
      if (auto it = tasks.find(session); it != tasks.end()) it->second->finished = true;
      if (auto it = target_of_session.find(session); it != target_of_session.end()) armed.erase(it->second);
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<TargetArmer> self, std::string session, Json params) {
    const std::string request_id = params.value("requestId", "");
    std::string url;
    if (params.contains("request") && params["request"].is_object()) url = params["request"].value("url", "");
    // A separate copy goes into the check; `url` is still needed for the blocked log and the
    // messages below.
    std::string judged = url;
    const bool allowed = co_await self->interceptor->permits(std::move(judged));
    Json reply = Json::object();
    reply["requestId"] = request_id;
    // The request stays paused in the browser until one of two commands names its id, so both
    // outcomes lead to the same call: continue by default, fail when refused.
    std::string command = "Fetch.continueRequest";
    if (!allowed) {
      self->interceptor->record_block(url);
      blog()->debug("browser policy blocked a request url={}", url);
      command = "Fetch.failRequest";
      reply["errorReason"] = "BlockedByClient";
    }
    auto r = co_await self->cdp->call(command, std::move(reply), session, 10s);
    if (!r) {
      // A timeout is logged louder than other errors, since the request may then still be paused
      // in the page.
      if (r.error().message().ends_with("timed out"))
        blog()->warn("timed out answering an intercepted request url={}", url);
      else
        blog()->debug("could not answer paused request url={} error={}", url, r.error().joined());
    }
  }

  // Auto-attach for what this target opens, interception, then let it run. A target that cannot
  // be armed is closed rather than left running unwatched.
  static asio::awaitable<void> arm(std::shared_ptr<TargetArmer> self, Json params) {
    // The target was attached with waitForDebuggerOnStart and stands still until the last call of
    // this coroutine. Everything before that call therefore takes effect before the target's first
    // script or request.
    const std::string session = params.value("sessionId", "");
    Json info = params.value("targetInfo", Json::object());
    const std::string target = info.value("targetId", "");
    const std::string type = info.value("type", "");
    std::optional<std::string> failure;
    // Types outside this list skip auto-attach but still have to accept interception below.
    if (has_prefix_type(type, {"page", "iframe", "worker", "shared_worker", "service_worker", "tab"})) {
      Json attach = Json::object();
      // The same settings as at browser level, applied to this target: what it opens is attached,
      // held at its start and reported to on_event in turn. `flatten` lets those sessions share
      // this connection, told apart by session id.
      attach["autoAttach"] = true;
      attach["waitForDebuggerOnStart"] = true;
      attach["flatten"] = true;
      auto a = co_await self->cdp->call("Target.setAutoAttach", std::move(attach), session, 10s);
      // A dedicated worker may refuse auto-attach without being closed for it; for the other
      // listed types a refusal counts as failure.
      if (!a && type != "worker") failure = a.error().joined();
    }
    if (!failure) {
      // One pattern that matches every URL, so the decision is made in answer and not by the
      // browser.
      Json pattern = Json::object();
      pattern["urlPattern"] = "*";
      Json fetch = Json::object();
      fetch["patterns"] = Json::array({pattern});
      auto f = co_await self->cdp->call("Fetch.enable", std::move(fetch), session, 10s);
      // A dedicated worker has no network of its own: its requests are its page's, paused there.
      if (!f && !(type == "worker" && f.error().joined().find("wasn't found") != std::string::npos))
        failure = f.error().joined();
    }
    if (failure) {
      blog()->warn("browser target could not be put under the request policy; closing it type={} error={}",
                   type, *failure);
      {
        // Recorded before the close is sent, so a caller waiting for this tab learns of the
        // failure without depending on the close. The inner block frees the mutex before the
        // coroutine suspends.
        std::lock_guard lock(self->mutex);
        self->failed_targets.insert(target);
      }
      Json close = Json::object();
      close["targetId"] = target;
      co_await self->cdp->call("Target.closeTarget", std::move(close), kBrowserLevel, 5s);
      co_return;
    }
    {
      // Reached only when interception is on, so a target found in `armed` is already being
      // watched. The three entries are made under one lock, so whoever finds the session also
      // finds its task.
      std::lock_guard lock(self->mutex);
      self->armed[target] = session;
      self->target_of_session[session] = target;
      self->tasks.emplace(session, std::make_shared<InterceptTask>());
    }
    // Lets the target run. It must stay last: a target released earlier could send requests before
    // they are paused.
    co_await self->cdp->call("Runtime.runIfWaitingForDebugger", nullptr, session, 10s);
  }
};

BrowserSession::BrowserSession() = default;
BrowserSession::BrowserSession(BrowserSession&&) noexcept = default;
BrowserSession& BrowserSession::operator=(BrowserSession&&) noexcept = default;
BrowserSession::~BrowserSession() = default;

// "1", "true", "yes" and "on" count in any letter case, so " TRUE " turns the sandbox off; an
// unset or blank variable, or any other text, leaves it on.
bool no_sandbox_setting() {
  auto v = env_non_empty("QUORVESSAN_WORLD_BROWSER_NO_SANDBOX");
  if (!v) return false;
  const std::string s = ascii_lower(*v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// Only builds the list and starts nothing. The proxy must already be listening, since its port
// becomes part of the flags.
std::vector<std::string> launch_arguments(bool headless, bool no_sandbox, const fs::path& profile,
                                          uint16_t proxy_port) {
  std::vector<std::string> args = {
      // The DevTools protocol over descriptors 3 and 4 (see launch_session), never a port.
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-extensions",
      "--no-pings",
      "--metrics-recording-only",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
      "--disable-features=TranslateUI,OptimizationHints,MediaRouter,NetworkTimeServiceQuerying",
      "--allow-browser-signin=false",
      "--window-size=800,600",
      // Request interception never sees WebSocket handshakes, and the browser's own name lookups
      // can answer differently from the one the policy judged: every connection goes through the
      // proxy, which judges and dials the address itself. "<-loopback>" takes away the browser's
      // implicit exemption of loopback addresses from the proxy.
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
      "--proxy-bypass-list=<-loopback>",
      // WebRTC would otherwise send UDP straight to any address a page names.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
  if (headless) args.push_back("--headless=new");
  if (no_sandbox) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

namespace {

// The name is the outer loop, so its order outranks that of PATH: with google-chrome in the first
// folder and chromium in the last, chromium is chosen.
std::optional<std::string> find_browser() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      // The last folder has no colon after it, so its end is the string's end, and `start` then
      // moves one past the size, which stops the loop.
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

ErrorPair launch_failed(std::string message) {
  return {"BROWSER_LAUNCH_FAILED", std::move(message)};
}

// Turns the two possible failures, finding the WebSocket address and connecting to it, into one
// text for launch_session to put in its message.
asio::awaitable<tl::expected<std::shared_ptr<CdpConnection>, std::string>> connect_to(std::string endpoint) {
  auto ws = co_await resolve_cdp_endpoint(std::move(endpoint));
  if (!ws) co_return tl::unexpected(ws.error().joined());
  auto c = co_await CdpConnection::connect(std::move(*ws));
  if (!c) co_return tl::unexpected(c.error().joined());
  co_return *c;
}

void remove_profile(BrowserChild& child) {
  // Only the folder made for this launch is deleted. Errors are ignored, and deleting a folder
  // that is already gone does nothing.
  if (!child.remove_profile) return;
  std::error_code ignored;
  fs::remove_all(child.profile, ignored);
}

// Ends a browser that never became usable and says why.
asio::awaitable<ErrorPair> abandon_launch(std::shared_ptr<BrowserChild> child, std::string why) {
  // The stop comes first and the folder last, so the browser is given up to 5 seconds to stop
  // writing to its profile before it is removed.
  child->stop.request_stop();
  co_await wait_until([&] { return child->exited.load(); }, 5s);
  remove_profile(*child);
  co_return launch_failed(fmt::format(
      "could not launch Chrome: {}. Install Chrome/Chromium, or set QUORVESSAN_WORLD_BROWSER_EXECUTABLE / "
      "QUORVESSAN_WORLD_BROWSER_CDP_URL.",
      why));
}

}  // namespace

asio::awaitable<tl::expected<BrowserSession, ErrorPair>> launch_session(
    LaunchRequest request, std::shared_ptr<Interceptor> interceptor) {
  // Filled in step by step. Until the browser has answered, failures clean up on their own; after
  // that, shutdown_session takes everything down.
  BrowserSession session;
  // With an endpoint there is no child and no proxy in the session: policy is then applied by
  // request interception alone, and later code tests both pointers before using them.
  if (request.cdp_url) {
    std::string endpoint = *request.cdp_url;
    auto c = co_await connect_to(std::move(endpoint));
    if (!c)
      co_return tl::unexpected(launch_failed(
          fmt::format("could not connect to CDP endpoint {}: {}", *request.cdp_url, c.error())));
    session.browser = *c;
  } else {
    // The configured executable wins, and PATH is searched only when none is set.
    std::optional<std::string> executable = env_non_empty("QUORVESSAN_WORLD_BROWSER_EXECUTABLE");
    if (!executable) executable = find_browser();
    if (!executable)
      co_return tl::unexpected(
          launch_failed("invalid browser config: no Chrome or Chromium executable was found on PATH"));
    auto child = std::make_shared<BrowserChild>();
    if (auto dir = env_non_empty("QUORVESSAN_WORLD_BROWSER_PROFILE_DIR")) {
      child->profile = *dir;
      std::error_code ec;
      fs::create_directories(child->profile, ec);
    } else {
      // mkdtemp replaces the X's in the string itself, so it needs a writable buffer, and `tmpl`
      // holds the real folder name afterwards.
      std::string tmpl = (fs::temp_directory_path() / "quorvessan-browser-XXXXXX").string();
      if (!::mkdtemp(tmpl.data()))
        co_return tl::unexpected(launch_failed("invalid browser config: could not create a profile folder"));
      child->profile = tmpl;
      child->remove_profile = true;
    }
    // Started before the browser because its port goes into the command line. The proxy and the
    // armer below share one interceptor, so both apply the same lists and write to the same
    // blocked log.
    auto proxy_executor = co_await asio::this_coro::executor;
    auto proxy = PolicyProxy::start(proxy_executor, interceptor);
    if (!proxy) {
      // No process exists yet to end, so removing the folder is all the cleanup needed here; the
      // same goes for a failed socketpair.
      remove_profile(*child);
      co_return tl::unexpected(
          launch_failed(fmt::format("could not launch Chrome: {}", proxy.error().joined())));
    }
    session.proxy = *proxy;

    // The DevTools connection is a socket pair the browser holds as its descriptors 3 and 4: no
    // port that another local user could attach to, and no address to wait for.
    int pair[2] = {-1, -1};
    // SOCK_CLOEXEC keeps both ends out of other programs this process starts; the browser receives
    // its end only through `child_fds`.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      remove_profile(*child);
      co_return tl::unexpected(
          launch_failed(fmt::format("could not launch Chrome: DevTools pipe: {}", std::strerror(errno))));
    }
    auto ex = co_await asio::this_coro::executor;
    auto connection = CdpConnection::over_pipe(ex, pair[0]);
    auto browser_end = std::make_shared<const FileDescriptor>(pair[1]);

    ProcessOptions options;
    options.program = *executable;
    options.args =
        launch_arguments(request.headless, no_sandbox_setting(), child->profile, session.proxy->port());
    options.env = scrubbed_environment({"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY"});
    options.stop = child->stop.get_token();
    options.kill_grace = 2000ms;
    options.capture_limit = 64 * 1024;
    // The same end is given twice because the browser reads commands on descriptor 3 and writes
    // answers on 4, and a socket works in both directions.
    options.child_fds = {browser_end, browser_end};
    // Only the browser keeps its end, so the connection ends when the browser does.
    browser_end.reset();
    // Held weakly, like the completion callback below, so a process still running does not keep
    // the child's state alive by itself.
    options.on_start = [weak_child = std::weak_ptr<BrowserChild>(child)](int pid) {
      if (auto c = weak_child.lock()) c->pid = pid;
    };
    auto run = run_process(std::move(options));
    std::weak_ptr<BrowserChild> weak = child;
    // The text is stored first and `exited` set last, both under the mutex. If the run itself
    // failed, its error takes the place of the browser's stderr.
    asio::co_spawn(ex, std::move(run), [weak](std::exception_ptr, Result<ProcessResult> r) {
      if (auto c = weak.lock()) {
        std::lock_guard lock(c->mutex);
        c->stderr_text = r ? r->err : r.error().joined();
        c->exited = true;
      }
    });
    // The browser reads the pipe once it is up; its first answer says it is.
    auto ready = co_await connection->call("Browser.getVersion", nullptr, kBrowserLevel, 20s);
    if (!ready) {
      connection->close();
      // A browser that exited has closed the pipe; its run ends a moment later with what it said.
      co_await wait_until([&] { return child->exited.load(); }, 2s);
      std::string why = child->exited ? "the browser exited before it answered"
                                      : "the browser did not answer on its DevTools pipe within 20s";
      if (child->exited) {
        std::lock_guard lock(child->mutex);
        // Despite its name this is the beginning of the trimmed text, at most 400 characters. The
        // lock ends with the block, before abandon_launch suspends.
        const std::string tail = std::string(trim_ascii(child->stderr_text)).substr(0, 400);
        if (!tail.empty()) why += " (" + tail + ")";
      }
      auto owned = child;
      ErrorPair failed = co_await abandon_launch(std::move(owned), std::move(why));
      co_return tl::unexpected(std::move(failed));
    }
    session.browser = connection;
    session.child = child;
  }
  auto armer = std::make_shared<TargetArmer>();
  armer->cdp = session.browser;
  armer->interceptor = std::move(interceptor);
  armer->executor = co_await asio::this_coro::executor;
  // Subscribed before auto-attach is turned on, since targets that already exist can be reported
  // at once and an event without a listener would leave its target waiting.
  armer->start();
  session.armer = armer;
  Json attach = Json::object();
  attach["autoAttach"] = true;
  attach["waitForDebuggerOnStart"] = true;
  attach["flatten"] = true;
  // Sent at browser level, so new tabs are attached and held at their start; arm repeats the
  // setting for each target to cover what that target opens.
  auto a = co_await session.browser->call("Target.setAutoAttach", std::move(attach), kBrowserLevel, 10s);
  if (!a) {
    // The text is saved first because the session, with its connection, is moved into the
    // shutdown.
    auto error = a.error().joined();
    co_await shutdown_session(std::move(session));
    co_return tl::unexpected(launch_failed(fmt::format("could not launch Chrome: {}", error)));
  }
  co_return session;
}

asio::awaitable<bool> browser_alive(const BrowserSession& session) {
  // An open connection alone does not prove life, so the browser must also answer a harmless
  // command within 5 seconds.
  if (!session.browser || !session.browser->is_open()) co_return false;
  auto r = co_await session.browser->call("Browser.getVersion", nullptr, kBrowserLevel, 5s);
  co_return r.has_value();
}

// Takes the session by value, so the caller gives it up. The browser is asked to close first, then
// told to stop, and finally its process group is killed.
asio::awaitable<void> shutdown_session(BrowserSession session) {
  if (session.intercept_task) session.intercept_task->finished = true;
  session.page.reset();
  bool closed = false;
  if (session.browser && session.browser->is_open()) {
    auto r = co_await session.browser->call("Browser.close", nullptr, kBrowserLevel, 5s);
    closed = r.has_value();
  }
  if (session.child) {
    auto child = session.child;
    // When the close command failed, the first wait is skipped and the stop requested at once.
    // With a browser that ignores everything, the command and the two waits take about 15 seconds
    // at most.
    if (!closed || !co_await wait_until([&] { return child->exited.load(); }, 5s)) {
      child->stop.request_stop();
      co_await wait_until([&] { return child->exited.load(); }, 5s);
    }
    // Helpers of the browser (zygotes, renderers) share its process group and may linger after it.
    if (const int pid = child->pid.load(); pid > 0) ::kill(-pid, SIGKILL);
    // Deleted after the group has been killed, since processes still running could write new files
    // into the folder.
    remove_profile(*child);
  }
  // The armer stays subscribed until here, so requests paused while the browser closes can still
  // be answered.
  if (session.armer) session.armer->stop();
  if (session.browser) session.browser->close();
  if (session.proxy) session.proxy->stop();
}

// Awaits nothing, so it also works where no coroutine can run. The session is passed by reference
// and keeps its pointers.
void abandon_session(BrowserSession& session) {
  if (session.intercept_task) session.intercept_task->finished = true;
  if (session.armer) session.armer->stop();
  if (session.child) {
    session.child->stop.request_stop();
    // The event loop that would carry the stop request may be gone already: end the group here.
    const int pid = session.child->pid.load();
    // Needs a started process that has not been seen to exit; the negative number addresses its
    // whole process group.
    if (pid > 0 && !session.child->exited) ::kill(-pid, SIGKILL);
    remove_profile(*session.child);
  }
  if (session.browser) session.browser->close();
  if (session.proxy) session.proxy->stop();
}

asio::awaitable<tl::expected<Page, ErrorPair>> open_armed_tab(BrowserSession& session,
                                                              std::shared_ptr<InterceptTask>& task) {
  Json create = Json::object();
  // The tab opens blank, so no outside page is requested before interception is known to be on;
  // the caller navigates afterwards.
  create["url"] = "about:blank";
  auto r = co_await session.browser->call("Target.createTarget", std::move(create), kBrowserLevel);
  if (!r)
    co_return tl::unexpected(
        ErrorPair{"BROWSER_LAUNCH_FAILED", "could not open a browser tab: " + r.error().joined()});
  const std::string target = r->value("targetId", "");
  auto armer = session.armer;
  std::string page_session;
  bool failed = false;
  // Answers true once the outcome is known, good or bad, and `failed` tells the two apart. It runs
  // on each poll and holds the mutex only for that one look.
  auto armed = [&] {
    std::lock_guard lock(armer->mutex);
    if (armer->failed_targets.count(target)) {
      failed = true;
      return true;
    }
    auto it = armer->armed.find(target);
    if (it == armer->armed.end()) return false;
    page_session = it->second;
    // arm adds the task under the same lock as the `armed` entry just found, so this lookup
    // returns the existing one, and the caller shares it with the armer, which marks it finished.
    task = armer->tasks[page_session];
    return true;
  };
  // A timeout and a recorded failure give the same error. `failed` is read after the wait, when
  // the lambda has set it.
  if (!co_await wait_until(armed, 10s) || failed)
    co_return tl::unexpected(ErrorPair{"BROWSER_INTERCEPT_FAILED",
                                       "could not enable request interception: the tab could not be armed"});
  co_return Page{target, page_session};
}

}  // namespace qv::tools::browser
