// The child-process helper against the fake command-line program: real children, real pipes, real
// process groups.

#include "common/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "testing/fake_cli.hpp"
#include "testing/growing_limit.hpp"
#include "testing/processes.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/waits.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::dies_soon;
using test::FakeCliOnPath;
using test::process_dead;
using test::read_pid;

ProcessOptions options_for(const FakeCliOnPath& fake, const std::string& name = "tool") {
  ProcessOptions o;
  o.program = fake.program(name).string();
  o.timeout = 60s;  // a stuck child must not stall the suite
  return o;
}

ProcessResult run_ok(ProcessOptions o) {
  auto r = test::run_coro(run_process(std::move(o)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().joined());
  return r ? *r : ProcessResult{};
}

TEST(Process, ExitStatusesAndOutputsTable) {
  struct Case {
    std::string name;
    Json scenario;
    ProcessEnd end;
    bool success;
    std::string status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"success",
       {{"steps", {{{"out", "hello\n"}}, {{"err", "note\n"}}}}},
       ProcessEnd::Exited,
       true,
       "exit status: 0",
       "hello\n",
       "note\n"},
      {"non-zero exit",
       {{"steps", {{{"err", "boom"}}}}, {"exit", 3}},
       ProcessEnd::Exited,
       false,
       "exit status: 3",
       "",
       "boom"},
      {"ended by a signal",
       {{"steps", {{{"out", "partial"}}}}, {"signal", 9}},
       ProcessEnd::Signaled,
       false,
       "signal: 9 (SIGKILL)",
       "partial",
       ""},
      {"invalid UTF-8 replaced",
       {{"steps", {{{"out_hex", "61 ff 62 0a"}}, {{"err_hex", "c3"}}}}},
       ProcessEnd::Exited,
       true,
       "exit status: 0",
       "a\xEF\xBF\xBD"
       "b\n",
       "\xEF\xBF\xBD"},
  };
  FakeCliOnPath fake({"tool"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_scenario("tool", c.scenario);
    auto r = run_ok(options_for(fake));
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.success(), c.success);
    EXPECT_EQ(r.status_text(), c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.out_truncated);
  }
}

TEST(Process, AMissingProgramFailsWithTheSystemText) {
  test::TempDir dir;
  ProcessOptions o;
  o.program = (dir.path() / "nothing-here").string();
  auto r = test::run_coro(run_process(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not start " + o.program);
  EXPECT_EQ(r.error().chain().back(), "No such file or directory");

  o.program = "qv-no-such-program-anywhere";
  auto bare = run_process_blocking(o);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain().back(), "No such file or directory");
}

TEST(Process, ABareNameIsFoundOnPath) {
  FakeCliOnPath fake({"qv-fake-tool"});
  fake.set_scenario("qv-fake-tool", {{"steps", {{{"out", "found"}}}}});
  ProcessOptions o;
  o.program = "qv-fake-tool";
  auto r = run_ok(o);
  EXPECT_EQ(r.out, "found");
}

TEST(Process, ArgumentsReachTheChildByteForByteWithoutAShell) {
  FakeCliOnPath fake({"tool"});
  test::TempDir scratch;
  const auto marker = scratch.path() / "shell-ran";
  fake.set_scenario("tool", {{"record", fake.record_path("tool").string()}});
  const std::vector<std::string> args = {"-p",
                                         "--",
                                         "-rf /",
                                         "two words",
                                         "it's \"quoted\"",
                                         "",
                                         "$(touch " + marker.string() + ")",
                                         "`touch " + marker.string() + "`; touch " + marker.string(),
                                         "*",
                                         "line\nfeed",
                                         "\xC3\xA9t\xC3\xA9"};
  auto o = options_for(fake);
  o.args = args;
  auto r = run_ok(o);
  ASSERT_TRUE(r.success()) << r.err;
  Json run = fake.record("tool");
  std::vector<std::string> expected{o.program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, TheEnvironmentIsScrubbedUnlessNamed) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"record", fake.record_path("tool").string()}});
  test::ScopedEnv env{{"QUORVESSAN_WORLD_TOKEN", "gateway-secret"},
                      {"DATABASE_URL", "postgres://u:pw@db/x"},
                      {"OPENAI_API_KEY", "sk-other"},
                      {"CLAUDE_CONFIG_DIR", "/tmp/claude"},
                      {"CLAUDE_CODE_X", "1"},
                      {"LANG", "C.UTF-8"},
                      {"HOME", "/home/someone"}};
  auto keys_of = [](const Json& run) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : run["env"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  };

  auto o = options_for(fake);
  ASSERT_TRUE(run_ok(o).success());
  Json run = fake.record("tool");
  const std::set<std::string> passed = {"PATH", "HOME", "USER", "LANG", "TERM", "TMPDIR", "HTTPS_PROXY",
                                        "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                                        "NO_PROXY", "no_proxy", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE",
                                        "SSL_CERT_DIR",
                                        // the folder it starts in, as its sandbox names it
                                        "PWD"};
  for (const auto& k : keys_of(run)) EXPECT_TRUE(passed.contains(k)) << k;
  EXPECT_EQ(run["env"]["HOME"], "/home/someone");
  EXPECT_EQ(run["env"]["LANG"], "C.UTF-8");

  o.env = scrubbed_environment({"CLAUDE_*", "NOT_SET_ANYWHERE"});
  ASSERT_TRUE(run_ok(o).success());
  run = fake.record("tool");
  EXPECT_EQ(run["env"]["CLAUDE_CONFIG_DIR"], "/tmp/claude");
  EXPECT_EQ(run["env"]["CLAUDE_CODE_X"], "1");
  EXPECT_FALSE(run["env"].contains("QUORVESSAN_WORLD_TOKEN"));
  EXPECT_FALSE(run["env"].contains("DATABASE_URL"));
  EXPECT_FALSE(run["env"].contains("OPENAI_API_KEY"));
  EXPECT_FALSE(run["env"].contains("NOT_SET_ANYWHERE"));

  o.env = std::vector<std::string>{"ONLY=this"};
  ASSERT_TRUE(run_ok(o).success());
  auto only = keys_of(fake.record("tool"));
  std::erase(only, "PWD");
  EXPECT_EQ(only, std::vector<std::string>{"ONLY"});
}

// What reaches every child by default: the way out of the machine (proxies, certificate
// authorities) does, the gateway's own secrets and other services' keys do not.
TEST(Process, TheDefaultScrubTable) {
  struct Case {
    const char* name;
    const char* value;
    bool passes;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://proxy.internal:3128", true},
      {"https_proxy", "http://user:pw@proxy.internal:3128", true},
      {"HTTP_PROXY", "http://proxy.internal:3128", true},
      {"http_proxy", "http://proxy.internal:3128", true},
      {"ALL_PROXY", "socks5://proxy.internal:1080", true},
      {"all_proxy", "socks5://proxy.internal:1080", true},
      {"NO_PROXY", "localhost,127.0.0.1,.internal", true},
      {"no_proxy", "localhost", true},
      {"NODE_EXTRA_CA_CERTS", "/etc/ssl/corp-root.pem", true},
      {"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", true},
      {"SSL_CERT_DIR", "/etc/ssl/certs", true},
      {"LANG", "C.UTF-8", true},
      {"QUORVESSAN_WORLD_TOKEN", "gateway-secret", false},
      {"GATEWAY_AUTH_TOKEN", "gateway-secret", false},
      {"DATABASE_URL", "postgres://u:pw@db/x", false},
      {"ANTHROPIC_API_KEY", "sk-ant", false},
      {"OPENAI_API_KEY", "sk-openai", false},
      {"CODEX_API_KEY", "sk-codex", false},
      {"AWS_SECRET_ACCESS_KEY", "aws", false},
      {"HTTPS_PROXY_PASSWORD", "pw", false},  // a name that merely starts like one
      {"FTP_PROXY", "http://proxy.internal:3128", false},
  };
  test::ScopedEnv env;
  for (const auto& c : cases) env.set(c.name, c.value);
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"record", fake.record_path("tool").string()}});
  ASSERT_TRUE(run_ok(options_for(fake)).success());
  const Json seen = fake.record("tool")["env"];
  for (const auto& c : cases) {
    if (c.passes) {
      EXPECT_EQ(seen.value(c.name, "<absent>"), c.value) << c.name;
    } else {
      EXPECT_FALSE(seen.contains(c.name)) << c.name;
    }
  }
}

// The gateway holds a listening socket and files that were not opened close-on-exec (a library's,
// say); a child, and what it starts in turn, must hold none of them, or a program that outlives
// the gateway keeps its port bound.
TEST(Process, NoDescriptorOfOursReachesTheChild) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  test::TempDir dir;
  const auto marker = dir.write("inherited-marker", "x");
  const int file = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // A high number too: closing must not stop at the first gap.
  const int high = ::fcntl(file, F_DUPFD, 900);
  ASSERT_GE(high, 900);

  // The shell is the fake's child: it lists what the fake handed down.
  FakeCliOnPath fake({"tool"});
  const auto listing = dir.path() / "fds.txt";
  fake.set_scenario("tool", {{"steps", {{{"sh", "ls -l /proc/$PPID/fd/ > " + listing.string()}}}}});
  auto o = options_for(fake);
  o.stdin_bytes = "input";
  ASSERT_TRUE(run_ok(o).success());
  std::ifstream in(listing);
  const std::string fds((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(listener);
  ::close(file);
  ::close(high);
  // Its standard input is the one socket it holds.
  const auto input = fds.find(" 0 -> socket:");
  ASSERT_NE(input, std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:", input + 13), std::string::npos) << fds;
  EXPECT_EQ(fds.find("inherited-marker"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(" 900 -> "), std::string::npos) << fds;
}

// A program that expects a channel at fixed numbers (a browser's DevTools pipe at 3 and 4) finds the
// descriptors handed over there, in the order given, and still nothing else of ours. The run keeps
// no copy once the child started: when the child closes its side, the channel ends on ours while
// the child still runs.
TEST(Process, HandedOverDescriptorsArriveAtThreeAndFour) {
  // The child's end of what reaches 4 is made first and is the lower of its pair: with 3 free here it
  // is 3 itself, which putting the other end at 3 must not overwrite before it is moved to 4.
  int from_child[2], to_child[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_child), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child), 0);
  FileDescriptor from_ours(from_child[1]), to_ours(to_child[1]);
  auto from_theirs = std::make_shared<const FileDescriptor>(from_child[0]);
  auto to_theirs = std::make_shared<const FileDescriptor>(to_child[0]);
  ASSERT_EQ(::write(to_ours.get(), "hello\n", 6), 6);
  // A read that would hang because the child's end stayed open somewhere fails instead.
  const timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(from_ours.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);

  ProcessOptions o;
  o.program = "sh";
  // Closes its side of the answer, then waits for a last line before it ends.
  o.args = {
      "-c",
      "ls /proc/$$/fd; IFS= read -r line <&3; printf 'got %s' \"$line\" >&4; exec 4>&-; read -r rest <&3"};
  o.timeout = 60s;
  o.child_fds = {std::move(to_theirs), std::move(from_theirs)};
  auto running = std::async(std::launch::async, [&o] { return run_process_blocking(std::move(o)); });

  std::string got;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(from_ours.get(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  const int read_error = errno;
  ASSERT_EQ(::write(to_ours.get(), "bye\n", 4), 4);
  auto r = running.get();
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().joined());
  EXPECT_EQ(n, 0) << "the channel did not end: " << ::strerror(read_error);
  EXPECT_EQ(got, "got hello");
  std::set<std::string> fds;
  std::istringstream listing(r->out);
  for (std::string line; std::getline(listing, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "4"})) << r->out;

  // A missing or closed descriptor is refused before anything runs.
  for (auto given : {std::shared_ptr<const FileDescriptor>(), std::make_shared<const FileDescriptor>(-1)}) {
    ProcessOptions bad;
    bad.program = "sh";
    bad.args = {"-c", "exit 0"};
    bad.child_fds = {given};
    auto refused = test::run_coro(run_process(std::move(bad)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().back(), "Bad file descriptor");
  }
}

TEST(Process, WorkingDirectoryAndStandardInput) {
  FakeCliOnPath fake({"tool"});
  test::TempDir work;
  fake.set_scenario("tool", {{"record", fake.record_path("tool").string()}});
  auto o = options_for(fake);
  ASSERT_TRUE(run_ok(o).success());
  EXPECT_EQ(fake.record("tool")["stdin"], "");  // /dev/null

  o.cwd = work.path();
  o.stdin_bytes = std::string(300 * 1024, 'i') + "end";  // more than a pipe holds
  ASSERT_TRUE(run_ok(o).success());
  Json run = fake.record("tool");
  EXPECT_EQ(run["cwd"], std::filesystem::canonical(work.path()).string());
  EXPECT_EQ(run["stdin"], *o.stdin_bytes);
}

TEST(Process, AChildThatNeverReadsItsInputStillEnds) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"steps", {{{"out", "ignored input"}}}}});
  auto o = options_for(fake);
  o.stdin_bytes = std::string(1024 * 1024, 'i');
  auto r = run_ok(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "ignored input");
}

TEST(Process, BothOutputsAreDrainedTogether) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"steps",
                              {{{"err_repeat", "e"}, {"count", 200 * 1024}},
                               {{"out_repeat", "o"}, {"count", 200 * 1024}},
                               {{"err_repeat", "f"}, {"count", 200 * 1024}}}}});
  auto r = run_ok(options_for(fake));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.err.size(), 400u * 1024);
  EXPECT_EQ(r.out, std::string(200 * 1024, 'o'));
}

TEST(Process, CaptureIsCappedWithAMarkerOnACharacterBoundary) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario(
      "tool", {{"steps", {{{"out_repeat", "x"}, {"count", 5000}}, {{"err", "\xC3\xA9\xC3\xA9\xC3\xA9"}}}}});
  auto o = options_for(fake);
  o.capture_limit = 5;
  auto r = run_ok(o);
  EXPECT_TRUE(r.success());
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.out, "xxxxx" + truncation_marker(4995));
  EXPECT_TRUE(r.err_truncated);
  EXPECT_EQ(r.err, "\xC3\xA9\xC3\xA9" + truncation_marker(2));

  o.capture_limit = 6;
  r = run_ok(o);
  EXPECT_FALSE(r.err_truncated);
  EXPECT_EQ(r.err, "\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(Process, ATimeOutEndsTheWholeGroupAndReapsIt) {
  FakeCliOnPath fake({"tool"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  fake.set_scenario(
      "tool", {{"record", fake.record_path("tool").string()},
               {"steps", {{{"grandchild", pid_file.string()}}, {{"out", "started\n"}}, {{"hang", true}}}}});
  auto o = options_for(fake);
  o.kill_grace = 300ms;
  // The time-out counts only if it lands once the grandchild exists ("started" follows it).
  ProcessResult r;
  test::with_growing_limit(500ms, [&](std::chrono::milliseconds limit) {
    std::filesystem::remove(pid_file);
    o.timeout = limit;
    r = run_ok(o);
    return r.out == "started\n";
  });
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "started\n");
  const pid_t child = static_cast<pid_t>(fake.record("tool")["pid"].get<long>());
  EXPECT_TRUE(process_dead(child));
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dies_soon(grandchild));
}

TEST(Process, AChildIgnoringTermIsKilledAfterTheGrace) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"ignore_term", true}, {"steps", {{{"hang", true}}}}});
  auto o = options_for(fake);
  // Long enough for the child to have set its signal disposition even on a loaded machine; a TERM
  // that lands before that ends it and proves nothing about the grace.
  o.timeout = 2s;
  o.kill_grace = 200ms;
  auto r = run_ok(o);
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
}

TEST(Process, IdleTimeOutCountsFromTheLastOutput) {
  FakeCliOnPath fake({"tool"});
  Json steps = Json::array();
  for (int i = 0; i < 8; ++i) {
    steps.push_back({{"out", "tick\n"}});
    steps.push_back({{"sleep_ms", 250}});
  }
  fake.set_scenario("tool", {{"steps", steps}});
  auto o = options_for(fake);
  o.idle_timeout = 1500ms;  // shorter than the whole run, longer than any silence in it
  auto r = run_ok(o);
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_TRUE(r.success());

  fake.set_scenario("tool", {{"steps", {{{"out", "tick\n"}}, {{"hang", true}}}}});
  o.kill_grace = 200ms;
  // A limit that ends the run before the program has printed anything shows nothing.
  test::with_growing_limit(300ms, [&](std::chrono::milliseconds limit) {
    o.idle_timeout = limit;
    r = run_ok(o);
    return !r.out.empty();
  });
  EXPECT_EQ(r.end, ProcessEnd::IdleTimedOut);
  EXPECT_EQ(r.out, "tick\n");
}

TEST(Process, StopTokenCancelsTheRun) {
  FakeCliOnPath fake({"tool"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  fake.set_scenario("tool", {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  std::stop_source stop;
  auto o = options_for(fake);
  o.stop = stop.get_token();
  o.kill_grace = 300ms;
  std::thread stopper([&] {
    read_pid(pid_file);
    stop.request_stop();
  });
  auto r = run_process_blocking(o);
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ProcessEnd::Cancelled);
  EXPECT_TRUE(dies_soon(read_pid(pid_file)));
}

TEST(Process, DroppingTheAwaitingCoroutineKillsTheChild) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  FakeCliOnPath fake({"tool"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  fake.set_scenario("tool", {{"record", fake.record_path("tool").string()},
                             {"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  auto o = options_for(fake);
  // The run is dropped once its program is known to run (it has started its grandchild), not after
  // a fixed time a loaded machine may spend before the program even starts.
  auto raced = test::run_coro([](ProcessOptions o, std::filesystem::path started) -> asio::awaitable<bool> {
    auto winner = co_await (run_process(std::move(o)) || test::until_written(std::move(started)));
    co_return winner.index() == 1;
  }(o, pid_file));
  EXPECT_TRUE(raced);
  const pid_t child = static_cast<pid_t>(fake.record("tool")["pid"].get<long>());
  EXPECT_TRUE(process_dead(child));  // reaped before the race returned
  EXPECT_TRUE(dies_soon(read_pid(pid_file)));
}

// A run of a program that ends at once, raced against a timer of `delay`.
boost::asio::awaitable<void> race_quick_run(std::chrono::microseconds delay) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  ProcessOptions o;
  o.program = "/bin/true";
  o.timeout = 60s;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto run = run_process(std::move(o));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(run) || std::move(expiry);
  co_await std::move(race);
}

// Cancellations that reach runs just as they end, many at once on four threads: the run's end and
// the cancellation cross between the caller's executor and the run's strand. A cancellation
// delivered after the run ended once wrote into freed memory (the sanitizer build catches that).
TEST(Process, CancellationsCrossingTheEndOfRunsAreHarmless) {
  namespace asio = boost::asio;
  constexpr int kRuns = 60;
  asio::io_context io(4);
  std::atomic<int> ended{0};
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(asio::make_strand(io), race_quick_run(std::chrono::microseconds(100 * (i % 20))),
                   [&ended](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     ++ended;
                   });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), kRuns);
}

TEST(Process, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  FakeCliOnPath fake({"tool"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  fake.set_scenario("tool", {{"steps", {{{"grandchild", pid_file.string()}}, {{"out", "done"}}}}});
  auto o = options_for(fake);
  o.exit_drain = 200ms;
  auto r = run_ok(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "done");
  // What it left ends with the run (its sandbox), if it got to run at all.
  EXPECT_TRUE(test::eventually([&] { return test::processes_with(fake.dir().string()).empty(); }));
}

TEST(Process, StdoutLinesArriveWhileTheChildRuns) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool",
                    {{"steps", {{{"out", "one\ntwo\r\nthr"}}, {{"sleep_ms", 50}}, {{"out", "ee\nfour"}}}}});
  std::vector<std::string> lines;
  auto o = options_for(fake);
  o.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto r = run_ok(o);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(r.out, "one\ntwo\r\nthree\nfour");

  // The first line is handed over while the child still hangs: the caller can act on it.
  fake.set_scenario("tool", {{"steps", {{{"out", "{\"type\":\"started\"}\n"}}, {{"hang", true}}}}});
  std::stop_source stop;
  lines.clear();
  o.stop = stop.get_token();
  o.kill_grace = 200ms;
  o.on_stdout_line = [&](std::string_view line) {
    lines.emplace_back(line);
    stop.request_stop();
  };
  r = run_ok(o);
  EXPECT_EQ(r.end, ProcessEnd::Cancelled);
  EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"started\"}"});
}

TEST(Process, ALineHandlerThatThrowsDoesNotStallTheRun) {
  FakeCliOnPath fake({"tool"});
  fake.set_scenario("tool", {{"steps", {{{"out", "one\n"}}, {{"out_repeat", "more\n"}, {"count", 50000}}}}});
  int calls = 0;
  auto o = options_for(fake);
  o.on_stdout_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("handler bug");
  };
  auto r = run_ok(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.out.size(), 4u + 5u * 50000);
}

}  // namespace
}  // namespace qv
