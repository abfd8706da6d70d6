// The browser tool against Debian's real chromium. One browser serves the whole program (tests run in
// order and share it); each test starts from whatever page the previous one left.

#include "tools/browser_tool.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "testing/fake_http_server.hpp"
#include "testing/processes.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::tools {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// An io_context that keeps running between calls, as the gateway's does: the browser's reader and
// child-process tasks live on it.
struct Runtime {
  asio::io_context ctx;
  // The guard keeps ctx.run() from returning while no work is queued; without it the thread could
  // end before the first run() call and that call would wait forever. The thread is declared last
  // so that the context and guard exist before it starts.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  ~Runtime() {
    // stop() makes run() return even if browser tasks are still pending, and the join must follow
    // because destroying a joinable std::thread terminates the program.
    work.reset();
    ctx.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs on the context's thread while the caller blocks on the future, and get()
    // rethrows an exception that escapes it. Calling this from the context's own thread would
    // deadlock, since no other thread here could finish the work.
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

// Member order matters: the two paths are built from dir, and destruction in reverse order ends
// the tool first, then the runtime its tasks live on, then the folder object.
struct Fixture {
  test::TempDir dir;
  fs::path profile = dir.path() / "profile";
  fs::path artifacts = dir.path() / "artifacts";
  Runtime rt;
  std::unique_ptr<BrowserTool> tool;
};
// Valid from SetUp to TearDown; the helpers below dereference it without a check, so they must not
// run during static initialisation.
Fixture* fx = nullptr;

class BrowserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Chromium refuses to run as root with its sandbox; CI runs as root.
    if (::geteuid() == 0) ::setenv("QUORVESSAN_WORLD_BROWSER_NO_SANDBOX", "1", 1);
    ::setenv("QUORVESSAN_WORLD_BROWSER_HEADLESS", "1", 1);
    ::unsetenv("QUORVESSAN_WORLD_BROWSER_CDP_URL");
    // The fixture has to exist before the profile variable can be set, as the path comes from its
    // temporary folder. The variable must be in place before the first launch, which reads it from
    // the environment.
    fx = new Fixture();
    ::setenv("QUORVESSAN_WORLD_BROWSER_PROFILE_DIR", fx->profile.c_str(), 1);
    BrowserToolOptions options;
    // The local HTTP fixtures listen on loopback, so this list puts them off limits to the shared
    // tool; a request that reaches one shows that the policy was bypassed.
    options.denied_domains = {"localhost", "127.0.0.1"};
    options.artifact_dir = fx->artifacts;
    fx->tool = std::make_unique<BrowserTool>(std::move(options));
  }
  void TearDown() override {
    // Shutdown is a coroutine and needs the running context, so it comes before the tool is
    // released and before the fixture deletes the runtime.
    fx->rt.run(fx->tool->shutdown());
    fx->tool.reset();
    delete fx;
    fx = nullptr;
  }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

// Two kinds of failure are kept apart: an execute() that yields no result fails the test here and
// gives a null Json, while an action the tool reports as failed comes back as ordinary output with
// "_is_error" set, for the test to judge.
Json call_tool(BrowserTool& tool, Json arguments) {
  auto r = fx->rt.run(tool.execute(std::move(arguments)));
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a successful result.
  EXPECT_TRUE(r) << r.error().joined();
  if (!r) return Json();
  Json out = Json::parse(r->output);
  out["_is_error"] = r->is_error;
  return out;
}

Json call(Json arguments) {
  return call_tool(*fx->tool, std::move(arguments));
}

// Processes started with this program's browser profile (the browser and its helpers).
std::vector<std::pair<int, bool>> profile_processes() {
  // The flag is true for the main browser process: Chromium's helpers carry a "--type=" argument
  // and the main process does not.
  std::vector<std::pair<int, bool>> out;
  for (const auto& p : test::processes_with("--user-data-dir=" + fx->profile.string()))
    out.emplace_back(p.pid, p.cmdline.find("--type=") == std::string::npos);
  return out;
}

// The markup goes in without percent-encoding, so it must not contain '#', which would start the
// URL's fragment and cut the page short there.
std::string data_url(const std::string& html) {
  return "data:text/html," + html;
}

// The button copies the input's value into the output paragraph, which makes typing and clicking
// visible in the page text. The "late" element appears 300 ms after the script runs, giving the
// wait action something that is absent at first.
const std::string kForm = data_url(
    "<title>Form</title><input id=name><button id=go onclick=\"document.getElementById('out').textContent="
    "'Hello '+document.getElementById('name').value\">Go</button><p id=out></p>"
    "<script>setTimeout(()=>{const "
    "d=document.createElement('div');d.id='late';document.body.appendChild(d)},300)"
    "</script>");

// Has to run before any test that navigates, because it expects no process on the profile. The
// denied address must therefore be refused before a browser is launched, not by the launched
// browser.
TEST(BrowserTool, PageActionsBeforeAnyNavigateStartNoBrowser) {
  Json r = call({{"action", "click"}, {"selector", "#x"}});
  EXPECT_EQ(r["code"], "BROWSER_NO_PAGE");
  r = call({{"action", "close"}});
  EXPECT_EQ(r["closed"], false);
  EXPECT_EQ(r["note"], "no browser was running");
  EXPECT_FALSE(r.contains("blocked"));
  r = call({{"action", "goto"}, {"url", "http://127.0.0.1:9/"}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED");
  EXPECT_TRUE(profile_processes().empty());
}

TEST(BrowserTool, DrivesAFormPage) {
  // The action name is trimmed, matched without regard to case and resolved from an alias: " GoTo
  // " is reported as "navigate".
  Json r = call({{"action", " GoTo "}, {"url", kForm}});
  ASSERT_EQ(r["_is_error"], false) << r;
  EXPECT_EQ(r["action"], "navigate");
  EXPECT_EQ(r["title"], "Form");
  EXPECT_EQ(r["load_event"], true);
  EXPECT_EQ(r["blocked"], Json::array());

  r = call({{"action", "type"}, {"selector", "#name"}, {"text", "Adé"}});
  ASSERT_EQ(r["_is_error"], false) << r;
  // Characters are counted, not bytes: "Adé" is 3 characters but 4 bytes in UTF-8.
  EXPECT_EQ(r["typed_chars"], 3);
  EXPECT_EQ(r["cleared"], false);
  // Clearing matters to the later text check: appended to the earlier input, the field would hold
  // "AdéAda" and the page would not contain "Hello Ada".
  r = call({{"action", "fill"}, {"selector", "#name"}, {"text", "Ada"}, {"clear", true}});
  EXPECT_EQ(r["cleared"], true) << r;
  r = call({{"action", "click"}, {"selector", "#go"}});
  ASSERT_EQ(r["_is_error"], false) << r;
  EXPECT_EQ(r["clicked"], true);

  r = call({{"action", "text"}});
  ASSERT_EQ(r["_is_error"], false) << r;
  EXPECT_NE(r["text"].get<std::string>().find("Hello Ada"), std::string::npos) << r;
  EXPECT_EQ(r["truncated"], false);
  // A limit of zero is honoured as a real limit, not taken as "no limit": the text is empty and
  // marked as truncated.
  r = call({{"action", "text"}, {"max_chars", 0}});
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["truncated"], true);

  r = call({{"action", "evaluate"}, {"script", "1 + 2"}});
  EXPECT_EQ(r["value"], 3) << r;
  // A script that evaluates to a function is called, and the value it returns is the result.
  r = call({{"action", "eval"}, {"script", "() => ({a: [1, 'x']})"}});
  EXPECT_EQ(r["value"], Json::parse(R"({"a":[1,"x"]})")) << r;
  r = call({{"action", "evaluate"}, {"script", "undefined"}});
  EXPECT_TRUE(r["value"].is_null()) << r;
  // The script yields 2,097,152 characters, which must be cut to the cap and flagged instead of
  // failing the action.
  r = call({{"action", "evaluate"}, {"script", "'x'.repeat(2 * 1024 * 1024)"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_LE(r["value"].get<std::string>().size(), kEvaluateValueCap);
  r = call({{"action", "evaluate"}, {"script", "throw new Error('boom')"}});
  EXPECT_EQ(r["code"], "BROWSER_EVALUATE_FAILED") << r;

  r = call({{"action", "wait_for"}, {"selector", "#late"}, {"timeout_secs", 10}});
  EXPECT_EQ(r["found"], true) << r;
  r = call({{"action", "wait"}, {"selector", "#never"}, {"timeout_secs", 1}});
  EXPECT_TRUE(r["code"] == "BROWSER_ELEMENT_NOT_FOUND" || r["code"] == "BROWSER_TIMEOUT") << r;

  r = call({{"action", "screenshot"}});
  ASSERT_EQ(r["_is_error"], false) << r;
  const fs::path shot = r["path"].get<std::string>();
  EXPECT_EQ(shot.parent_path(), fx->artifacts);
  std::ifstream png(shot, std::ios::binary);
  // The buffer is exactly as long as the PNG signature. The signature has no zero byte, so
  // comparing with a plain literal covers all 8 bytes.
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r["bytes"], fs::file_size(shot));
  EXPECT_TRUE(r.contains("base64"));

  // The path is trimmed and taken relative to the artifact folder, and the missing "sub" folder is
  // created.
  r = call({{"action", "capture"}, {"path", " sub/named.png "}, {"full_page", true}});
  ASSERT_EQ(r["_is_error"], false) << r;
  EXPECT_TRUE(fs::exists(fx->artifacts / "sub" / "named.png"));
  // Three ways out of the artifact folder: a leading "..", an absolute path, and a path that
  // starts inside but resolves to "../x.png".
  for (std::string bad : {"../escape.png", "/tmp/outside.png", "sub/../../x.png"}) {
    r = call({{"action", "screenshot"}, {"path", bad}});
    EXPECT_EQ(r["code"], "BROWSER_SCREENSHOT_FAILED") << bad;
  }
  EXPECT_FALSE(fs::exists("/tmp/outside.png"));
}

// The TCP sockets in the LISTEN state that `pid` holds, as "address:port" in /proc's hex form: its
// descriptors' socket inodes looked up in its own network namespace's tables.
std::vector<std::string> listening_tcp_sockets(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  // With the error code passed in, a descriptor folder that cannot be opened gives an empty loop
  // instead of an exception.
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5
    // characters from offset 8 give "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth whitespace-separated column, so the nine before it must be read
      // even though just the local address and state are used.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
          inode;
      // State 0A is LISTEN in the kernel's table. The table covers the whole network namespace, so
      // the inode match is what ties a row to this process.
      if (state == "0A" && inodes.count(inode)) out.push_back(local);
    }
  }
  return out;
}

// The launched browser speaks DevTools over its pipe only: no debugging port that another local
// user could attach to and drive the browser around the request policy.
TEST(BrowserTool, TheBrowserListensOnNoDevToolsPort) {
  Json r = call({{"action", "navigate"}, {"url", kForm}});
  ASSERT_EQ(r["_is_error"], false) << r;
  const auto procs = test::processes_with("--user-data-dir=" + fx->profile.string());
  ASSERT_FALSE(procs.empty());
  bool main_seen = false;
  for (const auto& p : procs) {
    EXPECT_EQ(p.cmdline.find("--remote-debugging-port"), std::string::npos) << p.pid;
    EXPECT_EQ(p.cmdline.find("--remote-debugging-address"), std::string::npos) << p.pid;
    EXPECT_EQ(listening_tcp_sockets(p.pid), std::vector<std::string>()) << p.pid << " " << p.cmdline;
    if (p.cmdline.find("--type=") == std::string::npos) {
      main_seen = true;
      // Arguments in the command line are separated by zero bytes, so including the terminator
      // matches the whole argument and not a longer one with the same beginning.
      EXPECT_NE(p.cmdline.find(std::string("--remote-debugging-pipe") + '\0'), std::string::npos);
    }
  }
  EXPECT_TRUE(main_seen);
}

TEST(BrowserTool, RequestsOfThePageAndItsPopupsPassThePolicy) {
  test::FakeHttpServer fixture([](const test::FakeRequest&) {
    return test::FakeResponse{200, "text/html", "<p>x</p>"};
  });
  const std::string base = fixture.base_url();
  Json r = call({{"action", "navigate"},
                 {"url", data_url("<img src='" + base + "/img.png'><a id=pop target=_blank href='" + base +
                                  "/popup'>open</a>")}});
  ASSERT_EQ(r["_is_error"], false) << r;
  // Refusals are gathered across replies, since the image and the popup may be reported by
  // different actions.
  Json blocked = r["blocked"];
  r = call({{"action", "click"}, {"selector", "#pop"}});
  ASSERT_EQ(r["_is_error"], false) << r;
  for (const auto& u : r["blocked"]) blocked.push_back(u);
  // The popup's request may be refused after the click answered; the next action reports it.
  qv::test::eventually(
      [&] {
        // Two entries are awaited, one for the image and one for the popup; the exact URLs are
        // checked after the wait.
        if (blocked.size() >= 2) return true;
        r = call({{"action", "text"}});
        for (const auto& u : r["blocked"]) blocked.push_back(u);
        return blocked.size() >= 2;
      },
      qv::test::patience(), std::chrono::milliseconds(100));
  EXPECT_NE(std::find(blocked.begin(), blocked.end(), base + "/img.png"), blocked.end()) << blocked;
  EXPECT_NE(std::find(blocked.begin(), blocked.end(), base + "/popup"), blocked.end()) << blocked;
  EXPECT_TRUE(fixture.requests().empty());
}

TEST(BrowserTool, AFilePageCannotLeadOutsideItsFolder) {
  // Creates the folder itself so that the page can be written even if no screenshot was taken
  // before.
  fs::create_directories(fx->artifacts);
  const fs::path inside = fx->artifacts / "page.html";
  const fs::path outside = fx->dir.path() / "outside.txt";
  std::ofstream(inside) << "<title>Inside</title><a id=out href='file://" << outside.string() << "'>out</a>";
  std::ofstream(outside) << "SECRET-OUTSIDE";
  Json r = call({{"action", "navigate"}, {"url", "file://" + outside.string()}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED") << r;
  // Neither a script's navigation nor a link takes the tab to a file the policy refuses: the
  // request is refused (and reported), the tab shows the browser's error page.
  const std::string refused = "file://" + outside.string();
  const Json attempts[] = {{{"action", "evaluate"}, {"script", "location.href = '" + refused + "'"}},
                           {{"action", "click"}, {"selector", "#out"}}};
  for (const auto& attempt : attempts) {
    // The page is loaded afresh for each attempt, because the previous one may have left the tab
    // on the browser's error page.
    r = call({{"action", "navigate"}, {"url", "file://" + inside.string()}});
    ASSERT_EQ(r["_is_error"], false) << r;
    EXPECT_EQ(r["title"], "Inside");
    r = call(attempt);
    Json blocked = r["blocked"];
    // The refusal can arrive after the action has answered, so up to 50 further replies are read,
    // 50 ms apart. Each is also checked for the file's content, so a brief display of it would be
    // noticed if a poll catches it.
    for (int i = 0; i < 50 && std::find(blocked.begin(), blocked.end(), refused) == blocked.end(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r = call({{"action", "text"}});
      for (const auto& u : r["blocked"]) blocked.push_back(u);
      EXPECT_EQ(r["text"].dump().find("SECRET-OUTSIDE"), std::string::npos) << r;
    }
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), refused), blocked.end()) << attempt << blocked;
  }
}

// A loopback fixture that accepts WebSocket handshakes (and answers anything else with a page).
test::FakeHttpServer websocket_fixture() {
  return test::FakeHttpServer([](const test::FakeRequest& r) {
    auto key = r.headers.find("sec-websocket-key");
    if (key == r.headers.end()) return test::FakeResponse{200, "image/png", "x"};
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    // The accept value is derived from the client's key; a browser rejects a handshake whose value
    // does not match, and the page would never see "open".
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key->second);
    test::FakeResponse upgrade;
    upgrade.raw =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n";
    return upgrade;
  });
}

// Opens a WebSocket to `ws_url` from a data: page and answers how it ended ("open" or "error"),
// with every URL the tool reported blocked meanwhile.
std::pair<std::string, Json> open_websocket(BrowserTool& tool, const std::string& ws_url) {
  // The state is set before the socket is created, and an error replaces it only while it is still
  // "pending", so a connection that breaks after opening still counts as "open".
  const std::string page = data_url("<script>window.ws_state='pending';const s=new WebSocket('" + ws_url +
                                    "');s.onopen=()=>{window.ws_state='open'};s.onerror=()=>{if(window.ws_"
                                    "state==='pending')window.ws_state='error'}"
                                    "</script>");
  Json r = call_tool(tool, {{"action", "navigate"}, {"url", page}});
  EXPECT_EQ(r["_is_error"], false) << r;
  Json blocked = r["blocked"];
  std::string state = "pending";
  // Sleeps for at most 100 × 50 ms = 5 s. A socket that never settles is returned as "pending",
  // which matches neither outcome the callers expect.
  for (int i = 0; i < 100 && state == "pending"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = call_tool(tool, {{"action", "evaluate"}, {"script", "window.ws_state"}});
    for (const auto& u : r["blocked"]) blocked.push_back(u);
    if (r["value"].is_string()) state = r["value"].get<std::string>();
  }
  return {state, blocked};
}

TEST(BrowserTool, WebSocketHandshakesPassThePolicy) {
  auto fixture = websocket_fixture();
  const std::string hostport = "127.0.0.1:" + std::to_string(fixture.port());
  // Denied by the list, and (the mapped form names no listed host) by the address rule.
  for (const std::string& authority : {hostport, "[::ffff:127.0.0.1]:" + std::to_string(fixture.port())}) {
    auto [state, blocked] = open_websocket(*fx->tool, "ws://" + authority + "/socket");
    EXPECT_EQ(state, "error") << authority;
    EXPECT_FALSE(blocked.empty()) << authority;
  }
  EXPECT_TRUE(fixture.requests().empty());
}

TEST(BrowserTool, AnAllowedLoopbackFixtureIsReachedThroughTheProxy) {
  // A second browser, for a tool whose policy lets loopback fixtures through; its own profile.
  test::ScopedEnv env("QUORVESSAN_WORLD_BROWSER_PROFILE_DIR", nullptr);
  BrowserToolOptions options;
  options.allow_loopback_for_tests = true;
  BrowserTool open_tool(std::move(options));
  auto fixture = websocket_fixture();
  const std::string hostport = "127.0.0.1:" + std::to_string(fixture.port());
  auto [state, blocked] = open_websocket(open_tool, "ws://" + hostport + "/socket");
  Json r = call_tool(
      open_tool, {{"action", "navigate"}, {"url", data_url("<img src='http://" + hostport + "/img.png'>")}});
  EXPECT_EQ(r["blocked"], Json::array()) << r;
  // The second browser is shut down before the checks, because a failing ASSERT returns from the
  // test at once and would skip it.
  fx->rt.run(open_tool.shutdown());
  EXPECT_EQ(state, "open");
  EXPECT_EQ(blocked, Json::array());
  const auto seen = fixture.requests();
  // The count must be asserted first, as the lines below index both entries. The handshake comes
  // first because its outcome was awaited before the image page was opened.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/socket");
  EXPECT_EQ(seen[0].headers.at("upgrade"), "websocket");
  EXPECT_EQ(seen[1].target, "/img.png");
}

TEST(BrowserTool, ADeadBrowserIsRelaunchedByTheNextNavigate) {
  auto procs = profile_processes();
  int main_pid = 0;
  for (auto [pid, main] : procs)
    if (main) main_pid = pid;
  // Needs a browser left running by an earlier test. The check also protects the kill below:
  // signalling pid 0 would hit the test's own process group.
  ASSERT_NE(main_pid, 0);
  ASSERT_EQ(::kill(main_pid, SIGKILL), 0);
  Json r = call({{"action", "navigate"}, {"url", kForm}});
  ASSERT_EQ(r["_is_error"], false) << r;
  EXPECT_EQ(r["title"], "Form");
  r = call({{"action", "text"}});
  EXPECT_EQ(r["_is_error"], false) << r;
}

TEST(BrowserTool, CloseLeavesNoBrowserProcess) {
  Json r = call({{"action", "quit"}});
  EXPECT_EQ(r["closed"], true) << r;
  EXPECT_FALSE(r.contains("blocked"));
  // The helpers are given time to exit after the close has answered, so the process list is polled
  // instead of read once.
  EXPECT_TRUE(qv::test::eventually([] { return profile_processes().empty(); }, qv::test::patience(),
                                   std::chrono::milliseconds(100)));
  r = call({{"action", "text"}});
  EXPECT_EQ(r["code"], "BROWSER_NO_PAGE");
}

}  // namespace
}  // namespace qv::tools
