/*
 * Runs one browser action per call against Chrome over the DevTools protocol and answers in JSON.
 * execute checks the arguments, takes the write lock and races run_action against a timer;
 * run_action either closes the session or sets the interceptor's policy and hands over to navigate
 * or page_action. They all work on one shared State, whose session slot navigate fills and which
 * is emptied when the browser is closed or found dead. The other actions need a current page, so a
 * successful navigate has to come first. Elements are found by polling a selector and are then
 * clicked or typed into through synthetic input events.
 */
#include "tools/browser_tool.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include "common/async_rwlock.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "tools/browser/policy.hpp"
#include "tools/browser/session.hpp"
#include "tools/confined_files.hpp"

namespace qv::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::use_awaitable;
using namespace std::chrono_literals;
using browser::BrowserSession;
using browser::ErrorPair;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& blog() {
  static const auto log = qv::logger("browser");
  return log;
}

// Shared by all BrowserTool instances in the process, so two screenshots with the same clock
// reading still get different default names.
std::atomic<uint64_t> screenshot_seq{0};

// Both text limits count characters, not bytes: the default applies when `max_chars` is absent or
// unusable, and the cap bounds what a caller may ask for.
constexpr size_t kTextDefault = 50'000;
constexpr size_t kTextCap = 500'000;
// Counts raw PNG bytes, before encoding. Base64 turns 3 bytes into 4 characters, so an image of
// exactly 786,432 bytes adds 1,048,576 characters to the result.
constexpr size_t kInlineCap = 786'432;
// Falls back to the root element for documents without a body. If the script yields something
// other than a string, the Text action reports empty text.
constexpr const char* kTextScript =
    "document.body ? document.body.innerText : (document.documentElement ? "
    "document.documentElement.innerText : '')";

// Gives the canonical name for the result, so a call that used an alias such as `fill` is still
// reported as `type`.
const char* action_name(BrowserAction a) {
  switch (a) {
    case BrowserAction::Navigate:
      return "navigate";
    case BrowserAction::Click:
      return "click";
    case BrowserAction::Type:
      return "type";
    case BrowserAction::Evaluate:
      return "evaluate";
    case BrowserAction::Text:
      return "text";
    case BrowserAction::WaitFor:
      return "wait_for";
    case BrowserAction::Screenshot:
      return "screenshot";
    case BrowserAction::Close:
      return "close";
  }
  return "";
}

using ActionResult = tl::expected<Json, ErrorPair>;

// as_tuple returns the wait's error as a value, so a cancelled timer ends the wait instead of
// throwing from it.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

// The buffer is sized up front because the encoder writes through a raw pointer; the resize then
// trims it to the count really written.
std::string base64_encode(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string base64_decode(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  // decoded_size is an upper bound that ignores padding. For "TQ==" it gives 3 while decode writes
  // 1 byte, so without the resize below the result would end in stray zero bytes.
  std::string out(b64::decoded_size(text.size()), '\0');
  auto [written, read] = b64::decode(out.data(), text.data(), text.size());
  out.resize(written);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts and
// A9 does not, which gives 1.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Headless is the default, and only `false`, `no` or `0`, in any letter case, turn it off. Any
// other value, `off` included, leaves it on.
bool headless_setting() {
  auto v = browser::env_non_empty("QUORVESSAN_WORLD_BROWSER_HEADLESS");
  if (!v) return true;
  const std::string s = ascii_lower(*v);
  return !(s == "false" || s == "no" || s == "0");
}

// Accepts more spellings than the schema's enum lists, after trimming and lowercasing: " GoTo "
// gives Navigate. No match gives nullopt, which execute reports as an unknown action.
std::optional<BrowserAction> parse_browser_action(std::string_view text) {
  const std::string a = ascii_lower(trim_unicode(text));
  if (a == "navigate" || a == "goto" || a == "open" || a == "visit") return BrowserAction::Navigate;
  if (a == "click") return BrowserAction::Click;
  if (a == "type" || a == "fill" || a == "input") return BrowserAction::Type;
  if (a == "evaluate" || a == "eval" || a == "script") return BrowserAction::Evaluate;
  if (a == "text" || a == "read" || a == "content" || a == "extract") return BrowserAction::Text;
  if (a == "wait_for" || a == "wait" || a == "waitfor") return BrowserAction::WaitFor;
  if (a == "screenshot" || a == "capture") return BrowserAction::Screenshot;
  if (a == "close" || a == "quit") return BrowserAction::Close;
  return std::nullopt;
}

// Everything that outlasts a single call. It is held by shared_ptr, and execute and shutdown copy
// that pointer into their coroutine frames, so the State exists for as long as either is
// suspended.
struct BrowserTool::State {
  BrowserToolOptions options;
  bool headless = true;
  // One interceptor serves each browser this tool launches, so a policy set on it before an action
  // also applies to a session that is already running.
  std::shared_ptr<browser::Interceptor> interceptor;
  AsyncRwLock lock;  // the session slot's lock; writers are served in arrival order
  // Empty until the first navigate launches a browser, and again after a close. A session may
  // exist without a page, for example after its tab has crashed.
  std::optional<BrowserSession> session;

  // --- page helpers -----------------------------------------------------------------------------
  // Each checks for the page itself instead of trusting that every caller checked before.
  asio::awaitable<Result<Json>> page_call(std::string_view method, Json params) {
    if (!session || !session->page) co_return fail(browser::no_page_error().message);
    // Copied into this frame so that the id survives the await even if session->page is reset or
    // replaced.
    const std::string target_session = session->page->session_id;
    auto r = co_await session->browser->call(method, std::move(params), target_session);
    co_return r;
  }

  // Asks about the tab through its target id instead of its own session, since a closed tab could
  // not answer for itself. Any failed call counts as gone.
  asio::awaitable<bool> page_alive() {
    if (!session || !session->page) co_return false;
    Json params = Json::object();
    params["targetId"] = session->page->target_id;
    auto r = co_await session->browser->call("Target.getTargetInfo", std::move(params), no_session_, 5s);
    co_return r.has_value();
  }

  asio::awaitable<std::string> page_url() {
    if (!session || !session->page) co_return std::string();
    Json params = Json::object();
    params["targetId"] = session->page->target_id;
    // The browser reports where the tab is now, so after a redirect or a click this differs from
    // the URL that was asked for. Failures give an empty string, because the URL only supplements
    // a result.
    auto r = co_await session->browser->call("Target.getTargetInfo", std::move(params), no_session_);
    if (!r || !r->contains("targetInfo")) co_return std::string();
    co_return (*r)["targetInfo"].value("url", "");
  }

  // The value of a script, or its exception's description.
  asio::awaitable<Result<Json>> evaluate(std::string script) {
    // returnByValue brings back the data itself instead of a remote handle, and awaitPromise makes
    // an async script yield its settled value instead of a promise.
    Json params = Json::object();
    params["expression"] = script;
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    auto r = co_await page_call("Runtime.evaluate", std::move(params));
    if (!r) co_return fail(r.error());
    // A script that throws still produces a successful protocol reply, so the exception has to be
    // looked for separately. Its description is preferred to the short text because it names the
    // actual error.
    if (r->contains("exceptionDetails")) {
      const Json& d = (*r)["exceptionDetails"];
      std::string text = d.value("text", "exception");
      if (d.contains("exception") && d["exception"].is_object() && d["exception"].contains("description"))
        text = d["exception"].value("description", text);
      co_return fail(text);
    }
    Json result = r->value("result", Json::object());
    if (result.value("type", "") == "function") {
      // A function is called, as a model that writes "() => ..." means it.
      Json call = Json::object();
      // For the script `() => 1` the first call only creates the function; the second evaluates
      // `(() => 1)()` and gets 1. The script text is therefore evaluated twice whenever its result
      // is a function.
      call["expression"] = "(" + script + ")()";
      call["returnByValue"] = true;
      call["awaitPromise"] = true;
      auto c = co_await page_call("Runtime.evaluate", std::move(call));
      if (!c) co_return fail(c.error());
      if (c->contains("exceptionDetails"))
        co_return fail((*c)["exceptionDetails"].value("text", "exception"));
      result = c->value("result", Json::object());
    }
    // A result without a value, such as undefined, becomes JSON null and is not an error.
    if (result.contains("value")) co_return result["value"];
    co_return Json();
  }

  asio::awaitable<std::string> page_title() {
    std::string script = "document.title";
    auto r = co_await evaluate(std::move(script));
    if (!r || !r->is_string()) co_return std::string();
    co_return r->get<std::string>();
  }

  // The node id of the first match, or the lookup's error.
  asio::awaitable<Result<int64_t>> query(std::string selector) {
    // The root is fetched again on every lookup, since a navigation replaces the document and
    // makes earlier node ids useless. Depth 0 keeps the reply to the root node alone.
    Json doc_params = Json::object();
    doc_params["depth"] = 0;
    auto doc = co_await page_call("DOM.getDocument", std::move(doc_params));
    if (!doc) co_return fail(doc.error());
    Json q = Json::object();
    q["nodeId"] = (*doc)["root"].value("nodeId", 0);
    q["selector"] = selector;
    auto found = co_await page_call("DOM.querySelector", std::move(q));
    if (!found) co_return fail(found.error());
    const int64_t node = found->value("nodeId", 0);
    // The protocol reports "no match" as node id 0 in a successful reply. Turning it into an error
    // lets wait_for_element treat it like any other failed lookup and try again.
    if (node == 0) co_return fail("no node matched");
    co_return node;
  }

  asio::awaitable<tl::expected<int64_t, ErrorPair>> wait_for_element(std::string selector,
                                                                     Clock::time_point deadline) {
    // The lookup comes before the deadline check, so the selector is tried at least once even if
    // the deadline has already passed. Every error is retried, a malformed selector's too, and the
    // last one is quoted in the message. The timer in execute runs out at about the same moment,
    // so a missing element can also surface as BROWSER_TIMEOUT.
    for (;;) {
      std::string s = selector;
      auto r = co_await query(std::move(s));
      if (r) co_return *r;
      if (Clock::now() >= deadline)
        co_return tl::unexpected(
            ErrorPair{"BROWSER_ELEMENT_NOT_FOUND",
                      fmt::format("no element matched selector `{}` before the timeout ({})", selector,
                                  r.error().joined())});
      co_await pause(100ms);
    }
  }

  // Clicks at a point on the page, not on the node itself, so whatever lies on top there receives
  // the events. Callers scroll the node into view first, because the coordinates are relative to
  // the viewport.
  asio::awaitable<Status> click_node(int64_t node) {
    Json q = Json::object();
    q["nodeId"] = node;
    auto quads = co_await page_call("DOM.getContentQuads", std::move(q));
    if (!quads) co_return fail(quads.error());
    if (!quads->contains("quads") || (*quads)["quads"].empty())
      co_return fail("the element has no visible box");
    // An element can have several boxes, such as a link that wraps over two lines; the first one
    // is used. A quad is eight numbers, x and y for each corner, and their average is the centre:
    // corners (10,20), (110,20), (110,60), (10,60) give x = 60 and y = 40.
    const Json& quad = (*quads)["quads"][0];
    double x = 0, y = 0;
    for (int i = 0; i < 4; ++i) {
      x += quad[2 * i].get<double>() / 4;
      y += quad[2 * i + 1].get<double>() / 4;
    }
    // The order matters: the move puts the pointer over the element, then press and release form
    // the click. Only the last two carry a button and a click count.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Json e = Json::object();
      e["type"] = type;
      e["x"] = x;
      e["y"] = y;
      if (std::string_view(type) != "mouseMoved") {
        e["button"] = "left";
        e["clickCount"] = 1;
      }
      auto r = co_await page_call("Input.dispatchMouseEvent", std::move(e));
      if (!r) co_return fail(r.error());
    }
    co_return Status();
  }

  asio::awaitable<void> scroll_into_view(int64_t node) {
    Json q = Json::object();
    q["nodeId"] = node;
    // The result is dropped on purpose of flow: if scrolling fails, click_node still runs and
    // reports its own error if the element has no box.
    co_await page_call("DOM.scrollIntoViewIfNeeded", std::move(q));
  }

  // --- actions ----------------------------------------------------------------------------------
  asio::awaitable<ActionResult> navigate(const Json& args, const browser::EffectiveDomains& domains) {
    // A missing or non-string `url` stays empty and is left for check_navigation_url to judge.
    // From here on only the URL which that check returned is used, not the raw argument.
    std::string url;
    if (args.contains("url") && args["url"].is_string()) url = args["url"].get<std::string>();
    auto checked = browser::check_navigation_url(domains.allowed, domains.denied, url);
    if (!checked) co_return tl::unexpected(checked.error());
    const std::string target = *checked;
    // Both policy checks come before any browser work, so a refused URL neither launches Chrome
    // nor disturbs the current page. allows() judges the URL first; the awaited address check runs
    // only if that passes.
    if (!interceptor->allows(target)) {
      auto host = browser::url_host(target);
      co_return tl::unexpected(
          ErrorPair{"BROWSER_DOMAIN_DENIED",
                    target.starts_with("file:")
                        ? std::string("file:// URLs are allowed only below the configured folders")
                        : fmt::format("navigation to `{}` is blocked by the browser domain policy",
                                      host.value_or(target))});
    }
    std::string judged = target;
    const bool reachable = co_await interceptor->addresses_allowed(std::move(judged));
    if (!reachable) {
      const std::string host = browser::url_host(target).value_or(target);
      co_return tl::unexpected(
          ErrorPair{"BROWSER_DOMAIN_DENIED",
                    fmt::format("navigation to `{}` is blocked by the browser domain policy", host)});
    }
    // A live session.
    if (session) {
      const bool alive = co_await browser::browser_alive(*session);
      if (!alive) {
        // The slot is emptied before the shutdown is awaited. If the timeout cancels this call in
        // between, the next navigate finds no session and launches a new one.
        BrowserSession dead = std::move(*session);
        session.reset();
        blog()->warn("browser session is dead; relaunching");
        co_await browser::shutdown_session(std::move(dead));
      }
    }
    if (!session) {
      browser::LaunchRequest request;
      request.cdp_url = options.cdp_url;
      request.headless = headless;
      auto launched = co_await browser::launch_session(std::move(request), interceptor);
      if (!launched) co_return tl::unexpected(launched.error());
      session.emplace(std::move(*launched));
    }
    // The page.
    bool keep = session->page && session->intercept_task && !session->intercept_task->finished;
    // The tab is reused only if its intercept task is still running and the browser still knows
    // the target. The local checks come first, so the round trip is made only when it can matter.
    if (keep) keep = co_await page_alive();
    if (!keep) {
      // The old task is flagged as finished and the page dropped before the new tab opens. If
      // opening fails, the session stays up without a page, and a later navigate tries again with
      // a new tab.
      if (session->intercept_task) session->intercept_task->finished = true;
      session->intercept_task.reset();
      session->page.reset();
      std::shared_ptr<browser::InterceptTask> task;
      auto tab = co_await browser::open_armed_tab(*session, task);
      if (!tab) co_return tl::unexpected(tab.error());
      session->intercept_task = task;
      // The page stays in pending_page_ until its navigation is over. For a new tab, session->page
      // is empty meanwhile, so a navigation that fails or times out does not leave a half-opened
      // tab as the current page.
      pending_page_ = *tab;
    } else {
      pending_page_ = *session->page;
    }
    Json nav = Json::object();
    nav["url"] = target;
    const std::string page_session = pending_page_->session_id;
    Json enable = Json::object();
    // Page events are not sent until the Page domain is enabled, so this has to precede
    // Page.navigate; otherwise the watcher below would see neither commit nor load.
    co_await session->browser->call("Page.enable", std::move(enable), page_session, 10s);
    // Navigation finishes when the load event of the document it committed arrives; subscribe before
    // starting it. A load event follows the main frame's latest commit, so one that belongs to the
    // page before (an error page still loading after a refused click) is not taken for this one.
    struct LoadWatch {
      // Guards both fields, which the event callback writes and the polling loop reads.
      std::mutex m;
      std::string committed;  // loader of the main frame's latest commit
      bool loaded = false;    // its load event arrived
    };
    // Shared ownership, because the subscribed callback keeps its own reference and must not
    // depend on this coroutine's frame.
    auto watch = std::make_shared<LoadWatch>();
    auto failed_nav = std::make_shared<std::atomic<bool>>(false);
    const uint64_t sub = session->browser->subscribe([watch, page_session](const Json& m) {
      if (m.is_null() || m.value("sessionId", "") != page_session) return;
      const std::string method = m.value("method", "");
      if (method == "Page.frameNavigated") {
        const Json& frame =
            m.contains("params") ? m["params"].value("frame", Json::object()) : Json::object();
        // A frame with a parent is an iframe. Its commits are ignored, or an embedded document
        // would overwrite the main frame's loader id and the wait would never match.
        if (frame.contains("parentId")) return;
        std::lock_guard lock(watch->m);
        watch->committed = frame.value("loaderId", "");
        // A new commit cancels an earlier load. If an old page X loads late, committed = X and
        // loaded = true; when the wanted page N commits, the pair becomes N and false, and only
        // the next load event completes it.
        watch->loaded = false;
      } else if (method == "Page.loadEventFired") {
        std::lock_guard lock(watch->m);
        watch->loaded = true;
      }
    });
    auto r = co_await session->browser->call("Page.navigate", std::move(nav), page_session);
    // An unreachable host or similar failure comes back as errorText inside a successful reply, so
    // both forms are handled together. session->page is left as it was: an existing page stays
    // current, and a new tab is not adopted.
    if (!r || r->contains("errorText")) {
      session->browser->unsubscribe(sub);
      const std::string why = r ? (*r)["errorText"].get<std::string>() : r.error().joined();
      pending_page_.reset();
      co_return tl::unexpected(
          ErrorPair{"BROWSER_NAVIGATION_FAILED", fmt::format("navigation to {} failed: {}", target, why)});
    }
    // A move within the same document (a new fragment) loads nothing: it is finished already.
    const std::string loader = r->value("loaderId", "");
    const auto this_one_loaded = [watch, loader] {
      if (loader.empty()) return true;
      std::lock_guard lock(watch->m);
      return watch->committed == loader && watch->loaded;
    };
    // Running out of these 30 seconds is not an error: the action succeeds with `load_event`
    // false. With `timeout_secs` at 60 a slow page ends that way; at 30 or less the timer in
    // execute started earlier and gives BROWSER_TIMEOUT first. A closed connection also ends the
    // loop.
    const auto load_deadline = Clock::now() + 30s;
    while (!this_one_loaded() && !*failed_nav && Clock::now() < load_deadline && session->browser->is_open())
      co_await pause(25ms);
    session->browser->unsubscribe(sub);
    // Must come before the url and title below, since page_url and page_title read session->page.
    session->page = pending_page_;
    pending_page_.reset();
    Json out = Json::object();
    out["action"] = "navigate";
    out["url"] = co_await page_url();
    out["title"] = co_await page_title();
    out["load_event"] = this_one_loaded();
    co_return out;
  }

  asio::awaitable<ActionResult> page_action(BrowserAction action, const Json& args,
                                            Clock::time_point deadline,
                                            const std::optional<browser::BrowserPolicyOverride>& override_) {
    if (!session || !session->page) co_return tl::unexpected(browser::no_page_error());
    const bool alive = co_await page_alive();
    if (!alive) {
      // Only the page and its intercept task are dropped. The browser stays up, so the next
      // navigate can open a fresh tab in it.
      session->page.reset();
      if (session->intercept_task) session->intercept_task->finished = true;
      session->intercept_task.reset();
      co_return tl::unexpected(ErrorPair{
          "BROWSER_PAGE_GONE", "the current page was closed or crashed; run the `navigate` action again"});
    }
    Json out = Json::object();
    out["action"] = action_name(action);
    switch (action) {
      case BrowserAction::Click: {
        auto selector = browser::required_str(args, "selector", "click");
        if (!selector) co_return tl::unexpected(selector.error());
        std::string wanted = *selector;
        auto node = co_await wait_for_element(std::move(wanted), deadline);
        if (!node) co_return tl::unexpected(node.error());
        co_await scroll_into_view(*node);
        auto clicked = co_await click_node(*node);
        if (!clicked)
          co_return tl::unexpected(
              ErrorPair{"BROWSER_CLICK_FAILED",
                        fmt::format("click on `{}` failed: {}", *selector, clicked.error().joined())});
        // The URL is read only after this pause, which gives a navigation started by the click a
        // quarter of a second to show in the result.
        co_await pause(250ms);
        out["selector"] = *selector;
        out["clicked"] = true;
        out["url"] = co_await page_url();
        co_return out;
      }
      case BrowserAction::Type: {
        auto selector = browser::required_str(args, "selector", "type");
        if (!selector) co_return tl::unexpected(selector.error());
        const std::string text =
            args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
        // Only a real boolean true clears the field; the string "true" does not. With `clear` set
        // and no `text`, the action just empties the field.
        const bool clear = args.contains("clear") && args["clear"].is_boolean() && args["clear"].get<bool>();
        std::string wanted = *selector;
        auto node = co_await wait_for_element(std::move(wanted), deadline);
        if (!node) co_return tl::unexpected(node.error());
        co_await scroll_into_view(*node);
        // The click is what gives the field its focus. Key events go to the focused element, so
        // without it the text would land elsewhere.
        auto focused = co_await click_node(*node);
        if (!focused)
          co_return tl::unexpected(
              ErrorPair{"BROWSER_TYPE_FAILED",
                        fmt::format("could not focus `{}`: {}", *selector, focused.error().joined())});
        if (clear) {
          Json resolve = Json::object();
          resolve["nodeId"] = *node;
          auto obj = co_await page_call("DOM.resolveNode", std::move(resolve));
          // Starts as the lookup's outcome and is overwritten by the script's, so a failure in
          // either step reaches the one error report below.
          Result<Json> cleared = obj;
          if (obj) {
            Json call = Json::object();
            call["objectId"] = (*obj)["object"].value("objectId", "");
            call["functionDeclaration"] = "function() { this.value = ''; }";
            cleared = co_await page_call("Runtime.callFunctionOn", std::move(call));
          }
          if (!cleared)
            co_return tl::unexpected(
                ErrorPair{"BROWSER_TYPE_FAILED",
                          fmt::format("could not clear `{}`: {}", *selector, cleared.error().joined())});
        }
        // Sends one key pair per character, not per byte, so a multi-byte character such as "é"
        // arrives whole. If an event fails midway, the characters already sent stay in the field.
        for (const auto& ch : utf8_chars(text)) {
          const std::string piece = text.substr(ch.offset, ch.length);
          for (const char* type : {"keyDown", "keyUp"}) {
            Json e = Json::object();
            e["type"] = type;
            e["key"] = piece;
            // Only keyDown carries `text`, since that is the event which enters the character.
            if (std::string_view(type) == "keyDown") e["text"] = piece;
            auto r = co_await page_call("Input.dispatchKeyEvent", std::move(e));
            if (!r)
              co_return tl::unexpected(
                  ErrorPair{"BROWSER_TYPE_FAILED",
                            fmt::format("typing into `{}` failed: {}", *selector, r.error().joined())});
          }
        }
        out["selector"] = *selector;
        out["typed_chars"] = code_points(text);
        out["cleared"] = clear;
        co_return out;
      }
      case BrowserAction::Evaluate: {
        auto script = browser::required_str(args, "script", "evaluate");
        if (!script) co_return tl::unexpected(script.error());
        std::string source = *script;
        auto value = co_await evaluate(std::move(source));
        if (!value)
          co_return tl::unexpected(
              ErrorPair{"BROWSER_EVALUATE_FAILED", "evaluate failed: " + value.error().joined()});
        // A page can hand back any amount of data: the model gets a bounded part of it.
        std::string text = browser::compact(*value);
        if (text.size() > kEvaluateValueCap) {
          out["value"] = std::string(utf8_prefix(text, kEvaluateValueCap));
          out["truncated"] = true;
        } else {
          out["value"] = std::move(*value);
        }
        co_return out;
      }
      case BrowserAction::Text: {
        size_t max_chars = kTextDefault;
        if (args.contains("max_chars") && args["max_chars"].is_number_integer() &&
            args["max_chars"].get<int64_t>() >= 0)
          max_chars = std::min<uint64_t>(args["max_chars"].get<uint64_t>(), kTextCap);
        std::string script = kTextScript;
        auto value = co_await evaluate(std::move(script));
        if (!value)
          co_return tl::unexpected(
              ErrorPair{"BROWSER_TEXT_FAILED", "text extraction failed: " + value.error().joined()});
        std::string text = value->is_string() ? value->get<std::string>() : "";
        const auto chars = utf8_chars(text);
        const bool truncated = max_chars < chars.size();
        // The offset of the first character to drop is the byte length to keep. For "héllo" with
        // max_chars 3 the offsets are 0, 1, 3, 4, 5, so the text is cut to 4 bytes, "hél", without
        // splitting the "é".
        if (truncated) text.resize(chars[max_chars].offset);
        out["url"] = co_await page_url();
        out["title"] = co_await page_title();
        out["chars"] = truncated ? max_chars : chars.size();
        out["truncated"] = truncated;
        out["text"] = std::move(text);
        co_return out;
      }
      case BrowserAction::WaitFor: {
        auto selector = browser::required_str(args, "selector", "wait_for");
        if (!selector) co_return tl::unexpected(selector.error());
        std::string wanted = *selector;
        auto node = co_await wait_for_element(std::move(wanted), deadline);
        if (!node) co_return tl::unexpected(node.error());
        out["selector"] = *selector;
        out["found"] = true;
        co_return out;
      }
      case BrowserAction::Screenshot: {
        const bool full_page =
            args.contains("full_page") && args["full_page"].is_boolean() && args["full_page"].get<bool>();
        Json activate = Json::object();
        activate["targetId"] = session->page->target_id;
        // Brings the tab to the front before the capture. The reply is ignored, so a failure here
        // does not stop the screenshot.
        co_await session->browser->call("Target.activateTarget", std::move(activate), no_session_, 5s);
        Json capture = Json::object();
        capture["format"] = "png";
        if (full_page) {
          auto metrics = co_await page_call("Page.getLayoutMetrics", nullptr);
          // The clip covers the whole content size instead of the window, and
          // captureBeyondViewport lets it reach outside the visible part. Without metrics no clip
          // is set and the capture takes the viewport.
          if (metrics && metrics->contains("cssContentSize")) {
            Json clip = Json::object();
            clip["x"] = 0;
            clip["y"] = 0;
            clip["width"] = (*metrics)["cssContentSize"].value("width", 800.0);
            clip["height"] = (*metrics)["cssContentSize"].value("height", 600.0);
            clip["scale"] = 1;
            capture["clip"] = std::move(clip);
            capture["captureBeyondViewport"] = true;
          }
        }
        auto shot = co_await page_call("Page.captureScreenshot", std::move(capture));
        if (!shot || !shot->contains("data"))
          co_return tl::unexpected(ErrorPair{
              "BROWSER_SCREENSHOT_FAILED",
              "screenshot failed: " + (shot ? std::string("no image data") : shot.error().joined())});
        const std::string bytes = base64_decode((*shot)["data"].get<std::string>());
        // The path is worked out only after a successful capture, and nothing is created on disk
        // before that.
        auto file = screenshot_file(args, override_);
        if (!file) co_return tl::unexpected(file.error());
        auto written = write_screenshot(*file, bytes);
        if (!written) co_return tl::unexpected(written.error());
        out["path"] = lossy_utf8(file->string());
        out["format"] = "png";
        out["full_page"] = full_page;
        out["bytes"] = bytes.size();
        out["url"] = co_await page_url();
        // The file is written in either case; the cap only decides whether the image is also
        // returned inline or replaced by a note that points to `path`.
        if (bytes.size() <= kInlineCap) {
          out["base64"] = base64_encode(bytes);
        } else {
          out["base64_omitted"] =
              fmt::format("image is {} bytes (> {} byte inline cap); read it from `path` instead",
                          bytes.size(), kInlineCap);
        }
        co_return out;
      }
      // run_action handles Navigate and Close itself, so neither arrives here.
      default:
        break;
    }
    co_return tl::unexpected(browser::no_page_error());
  }

  fs::path screenshot_dir(const std::optional<browser::BrowserPolicyOverride>& override_) const {
    // The call's own policy wins over the tool's configured folder, and the system's temporary
    // folder is the last resort.
    if (override_ && override_->screenshot_dir) return *override_->screenshot_dir;
    if (options.artifact_dir) return *options.artifact_dir;
    return fs::temp_directory_path();
  }

  // The file a screenshot goes to: below the screenshot folder, whatever `path` says.
  tl::expected<fs::path, ErrorPair> screenshot_file(
      const Json& args, const std::optional<browser::BrowserPolicyOverride>& override_) const {
    const fs::path dir = screenshot_dir(override_);
    std::string requested;
    if (args.contains("path") && args["path"].is_string())
      requested = std::string(trim_unicode(args["path"].get<std::string>()));
    // A missing, non-string or blank `path` gets a generated name made of the time in nanoseconds
    // and the process-wide counter.
    if (requested.empty()) {
      const uint64_t seq = screenshot_seq.fetch_add(1);
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const int64_t nanos =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      return dir / fmt::format("browser-screenshot-{}-{}.png", nanos, seq);
    }
    fs::path p(requested);
    // Compares whole path components, so `a/../b.png` is refused while `a..b.png` is accepted.
    for (const auto& part : p)
      if (part == "..")
        return tl::unexpected(ErrorPair{
            "BROWSER_SCREENSHOT_FAILED",
            fmt::format("could not write screenshot to {}: `..` is not allowed in `path`", requested)});
    if (p.is_absolute()) {
      std::error_code ec;
      // The folder is resolved through its links, but the requested path is only normalized as
      // text. An absolute request therefore has to be spelled with the folder's real location.
      const fs::path abs_dir = fs::weakly_canonical(dir, ec);
      if (ec || !confined::is_within(p.lexically_normal(), abs_dir.lexically_normal()))
        return tl::unexpected(ErrorPair{
            "BROWSER_SCREENSHOT_FAILED",
            fmt::format("could not write screenshot to {}: the path must lie in the screenshot folder {}",
                        requested, dir.string())});
      return p;
    }
    // A relative path is joined to the folder and may name subfolders, which write_screenshot
    // creates. No extension is added: `shot` is written as `shot`, with PNG content.
    return dir / p;
  }

  tl::expected<void, ErrorPair> write_screenshot(const fs::path& file, const std::string& bytes) const {
    auto failed = [&](std::string why) {
      return tl::unexpected(
          ErrorPair{"BROWSER_SCREENSHOT_FAILED",
                    fmt::format("could not write screenshot to {}: {}", file.string(), why)});
    };
    std::error_code ec;
    // The error code is not checked here, because a folder that could not be created makes the
    // canonical lookup on the next line fail, and that failure is reported.
    fs::create_directories(file.parent_path(), ec);
    auto parent = confined::canonical(file.parent_path().string());
    if (!parent) return failed(confined::error_text(parent.error()));
    // The folder itself may have been reached through a link: the file must still land in it.
    FileDescriptor dir;
    if (auto opened = confined::open_exact(*parent, O_PATH | O_DIRECTORY, dir); !opened)
      return failed(confined::error_text(opened.error()));
    // The file is named relative to the opened directory descriptor, so the write goes into the
    // folder that was opened even if its path changes meaning in the meantime.
    if (auto w = confined::replace_file_at(dir.get(), file.filename().string(), bytes); !w)
      return failed(confined::error_text(w.error()));
    return {};
  }

  // The tab a navigate is working on, kept apart from session->page until the navigation is over.
  // A cancelled navigate can leave a value here; the next one assigns it afresh before reading it.
  std::optional<browser::Page> pending_page_;
  const std::string no_session_;
};

BrowserTool::BrowserTool(BrowserToolOptions options) : state_(std::make_shared<State>()) {
  // An endpoint given in the options takes precedence; the environment variable only fills the
  // gap.
  if (!options.cdp_url) options.cdp_url = browser::env_non_empty("QUORVESSAN_WORLD_BROWSER_CDP_URL");
  state_->headless = headless_setting();
  browser::NavigationGuard guard;
  guard.file_roots = options.file_roots;
  if (options.artifact_dir) guard.file_roots.push_back(*options.artifact_dir);
  guard.addresses.allow_loopback = options.allow_loopback_for_tests;
  state_->interceptor = std::make_shared<browser::Interceptor>(std::move(guard));
  // The move has to come last, since the lines above still read from `options`.
  state_->options = std::move(options);
}

BrowserTool::~BrowserTool() {
  // Nothing may wait here: the browser is told to go and its child killed without waiting.
  if (state_ && state_->session) {
    browser::abandon_session(*state_->session);
    state_->session.reset();
  }
}

bool BrowserTool::headless() const {
  return state_->headless;
}

std::string BrowserTool::name() const {
  return "browser";
}

std::string BrowserTool::description() const {
  return "Drive a real Chrome browser over CDP. The browser and the current page persist across calls: "
         "`navigate` "
         "first, then `text` to read the page, `click`/`type` to interact, `evaluate` to run JS, `wait_for` "
         "to await "
         "an element, `screenshot` to capture it, and `close` to shut the browser down. Results are JSON. A "
         "domain "
         "allow/deny policy is enforced on every request the page makes \u2014 not just the URL you navigate "
         "to, but "
         "also redirects, link clicks, JS navigations, iframes and subresources. Anything it refuses is "
         "listed in the "
         "result's `blocked` array, so a missing script or a navigation that did not happen can be told "
         "apart from a "
         "broken site.";
}

// The limits quoted in these texts (50000 characters, 30 and 300 seconds) are not derived from the
// code, so they must be edited together with kTextDefault and the clamping in execute. Only
// `action` is required, because which other arguments are needed depends on it; each action checks
// its own.
Json BrowserTool::parameters_schema() const {
  auto prop = [](const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  Json props = Json::object();
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] =
      Json::array({"navigate", "click", "type", "text", "evaluate", "wait_for", "screenshot", "close"});
  action["description"] =
      "navigate: open a URL (required first). text: extract visible page text. click/type: act on a CSS "
      "selector. "
      "evaluate: run JS and return its value. wait_for: block until a selector appears. screenshot: PNG to "
      "disk (+ "
      "base64). close: shut the browser down.";
  props["action"] = std::move(action);
  props["url"] = prop("string", "navigate: URL to open (http/https/file/data/about)");
  props["selector"] = prop("string", "click/type/wait_for: CSS selector");
  props["text"] = prop("string", "type: text to enter");
  props["clear"] = prop("boolean", "type: clear the field first (default false)");
  props["script"] = prop("string", "evaluate: JavaScript expression or function");
  props["max_chars"] = prop("integer", "text: cap on returned characters (default 50000)");
  props["full_page"] = prop("boolean", "screenshot: capture beyond the viewport (default false)");
  props["path"] = prop("string", "screenshot: explicit output file path");
  props["timeout_secs"] = prop("integer", "Per-action timeout in seconds (default 30, max 300)");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"action"});
  return schema;
}

namespace {

// Arguments are taken by value because an awaitable does not start until it is awaited. This frame
// owns them, and navigate and page_action may hold references to them across their own awaits.
asio::awaitable<ActionResult> run_action(std::shared_ptr<BrowserTool::State> s, BrowserAction action,
                                         Json args, std::optional<browser::BrowserPolicyOverride> override_,
                                         Clock::time_point deadline) {
  if (action == BrowserAction::Close) {
    Json out = Json::object();
    out["action"] = "close";
    // Closing with nothing running is a success with `closed` false, so a repeated close does no
    // harm.
    if (!s->session) {
      out["closed"] = false;
      out["note"] = "no browser was running";
      co_return out;
    }
    // The session leaves the slot before the shutdown is awaited, so even a close that times out
    // leaves the tool ready to launch again.
    BrowserSession taken = std::move(*s->session);
    s->session.reset();
    co_await browser::shutdown_session(std::move(taken));
    out["closed"] = true;
    co_return out;
  }
  auto domains = browser::effective_domains(s->options.allowed_domains, s->options.denied_domains, override_);
  // Set on each action except close, so an override in one call does not carry over into the next.
  // Between calls the interceptor keeps the latest policy.
  s->interceptor->set_policy(domains.allowed, domains.denied);
  if (action == BrowserAction::Navigate) {
    auto r = co_await s->navigate(args, domains);
    co_return r;
  }
  auto r = co_await s->page_action(action, args, deadline, override_);
  co_return r;
}

}  // namespace

asio::awaitable<Result<ToolResult>> BrowserTool::execute(Json arguments) const {
  using namespace asio::experimental::awaitable_operators;
  if (!arguments.is_object() || !arguments.contains("action") || !arguments["action"].is_string())
    co_return browser::error_result("BROWSER_MISSING_ARGUMENT", "browser tool requires an `action`");
  // Kept as a separate copy because `arguments` is moved into run_action, while the timeout
  // message still needs the caller's wording.
  const std::string action_text = arguments["action"].get<std::string>();
  auto action = parse_browser_action(action_text);
  if (!action)
    co_return browser::error_result("BROWSER_UNKNOWN_ACTION",
                                    fmt::format("unknown action `{}`; expected one of navigate, click, type, "
                                                "text, evaluate, wait_for, screenshot, close",
                                                action_text));
  std::optional<browser::BrowserPolicyOverride> override_;
  if (arguments.contains("_policy")) override_ = browser::read_policy_override(arguments["_policy"]);
  int64_t timeout_secs = 30;
  if (arguments.contains("timeout_secs") && arguments["timeout_secs"].is_number_integer()) {
    const Json& t = arguments["timeout_secs"];
    // Large unsigned values are capped before the cast, as they would turn negative in int64_t. In
    // effect 0 becomes 1, 1000 becomes 300, and a negative or non-integer value keeps 30.
    if (t.is_number_unsigned())
      timeout_secs =
          std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(t.get<uint64_t>(), 300)), 1, 300);
    else if (t.get<int64_t>() >= 0)
      timeout_secs = std::clamp<int64_t>(t.get<int64_t>(), 1, 300);
  }
  // Counts from before the lock is taken, so time spent queuing behind another action shortens the
  // element polling. The timer below starts afresh once the lock is held.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  auto state = state_;
  // Every action takes the write side, even those that only read, since they all drive the same
  // page. The guard stays in this frame to the end, so actions run one at a time. The argument
  // checks above need no lock, so a malformed call fails without waiting.
  auto guard = co_await state->lock.write();
  const bool page_action = *action != BrowserAction::Navigate && *action != BrowserAction::Close;
  // Checked under the lock, because the call that ran just before may have closed the browser.
  if (page_action && (!state->session || !state->session->page))
    co_return browser::error_result(browser::no_page_error());

  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(timeout_secs));
  auto work = run_action(state, *action, std::move(arguments), std::move(override_), deadline);
  auto expire = timer.async_wait(asio::as_tuple(use_awaitable));
  // Whichever side finishes first cancels the other: index 0 is the action, index 1 the timer. A
  // cancelled action stops at an await and what it had changed in State stays changed, which is
  // why the helpers empty a slot before awaiting the work on its old content.
  auto outcome = co_await (std::move(work) || std::move(expire));
  const bool is_close = *action == BrowserAction::Close;
  // Collected whatever the outcome and while the lock is still held, so the refusals are reported
  // with the action that ran. For close the list is dropped.
  browser::BlockedLog log = state->interceptor->take_blocked();
  if (outcome.index() == 1) {
    const std::string message =
        fmt::format("browser action `{}` timed out after {}s", action_text, timeout_secs);
    if (is_close) co_return browser::error_result("BROWSER_TIMEOUT", message);
    co_return browser::blocked_error_result("BROWSER_TIMEOUT", message, std::move(log));
  }
  ActionResult result = std::get<0>(std::move(outcome));
  if (!result) {
    if (is_close) co_return browser::error_result(result.error());
    co_return browser::blocked_error_result(result.error().code, result.error().message, std::move(log));
  }
  if (!is_close) browser::attach_blocked(*result, std::move(log));
  co_return browser::ok_result(*result);
}

// Takes the same write lock as execute, so it waits for a running action to end before closing the
// browser. Without a session it does nothing, so it can be called repeatedly.
asio::awaitable<void> BrowserTool::shutdown() const {
  auto state = state_;
  auto guard = co_await state->lock.write();
  if (!state->session) co_return;
  BrowserSession taken = std::move(*state->session);
  state->session.reset();
  co_await browser::shutdown_session(std::move(taken));
}

}  // namespace qv::tools
