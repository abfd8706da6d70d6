#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/descendants.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace qv {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::as_tuple;
using asio::use_awaitable;

// Besides the basics, the way out of this machine: a child behind the same proxy and trusting the
// same certificate authorities as the gateway can reach what the gateway reaches. None of these
// carries a secret of the gateway's own.
constexpr std::string_view kDefaultNames[] = {
    "PATH",        "HOME",        "USER",      "LANG",      "TERM",     "TMPDIR",
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY",    "no_proxy",    "NODE_EXTRA_CA_CERTS",    "SSL_CERT_FILE",          "SSL_CERT_DIR"};

bool name_matches(std::string_view name, std::string_view pattern) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

std::string os_error_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where a bare program name is found, as execvp would search, but on the child's PATH: the child
// runs what its own environment would run.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto own = env_value(env, "PATH")) {
    path = *own;
  } else if (const char* ours = std::getenv("PATH")) {
    path = ours;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(os_error_text(ENOENT));
}

// Waits for a child this helper started and takes it off the list of started children; answers
// waitpid's answer.
pid_t reap_started(pid_t pid, int* status_out = nullptr) {
  auto& started = detail::started_children();
  std::lock_guard lock(started.mutex);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  started.pids.erase(pid);
  if (status_out) *status_out = status;
  return r;
}

// Kills and reaps a child that a run did not see to its end (the awaiting coroutine was dropped,
// or something threw), so no child outlives its run and no zombie is left.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  ~ChildGuard() {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    reap_started(pid);
  }
};

// Our ends of a started child's pipes; whoever takes one sets it to -1.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;  // our end of a socket pair; -1 when stdin is /dev/null
  int pidfd = -1;

  Spawned() = default;
  Spawned(Spawned&& other) noexcept { *this = std::move(other); }
  Spawned& operator=(Spawned&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(out, other.out);
    std::swap(err, other.err);
    std::swap(in, other.in);
    std::swap(pidfd, other.pidfd);
    return *this;
  }
  ~Spawned() {
    for (int fd : {out, err, in, pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static int take(int& fd) { return std::exchange(fd, -1); }
};

Result<Spawned> spawn_child(const ProcessOptions& options, const std::vector<std::string>& env) {
  auto program = resolve_program(options.program, env);
  if (!program) return fail(std::move(program.error()));

  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Standard input is a socket so that writing to a child that stopped reading fails with EPIPE
  // (sent with MSG_NOSIGNAL) instead of raising SIGPIPE in the gateway.
  FileDescriptor in_ours, in_child;
  if (options.stdin_bytes) {
    std::array<int, 2> pair{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return fail(os_error_text(errno));
    in_ours.reset(pair[0]);
    in_child.reset(pair[1]);
    ::shutdown(pair[1], SHUT_WR);
  }

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (in_child.get() >= 0) {
    posix_spawn_file_actions_adddup2(&files, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&files, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&files, err_write.get(), 2);
  // The handed-over descriptors are first copied above the numbers they are given, so that putting
  // one at 3 never overwrites another that is still to be put at 4.
  const int first_closed = 3 + static_cast<int>(options.child_fds.size());
  std::deque<FileDescriptor> lifted;
  for (size_t i = 0; i < options.child_fds.size(); ++i) {
    const auto& given = options.child_fds[i];
    const int copy = given ? ::fcntl(given->get(), F_DUPFD_CLOEXEC, first_closed) : -1;
    if (copy < 0) {
      const int code = given ? errno : EBADF;
      posix_spawn_file_actions_destroy(&files);
      return fail(os_error_text(code));
    }
    lifted.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&files, copy, 3 + static_cast<int>(i));
  }
  // Nothing else of ours reaches the child, whether or not whoever opened it asked for
  // close-on-exec: a listening socket, a database file or another child's pipe held by a program
  // that outlives us would keep our port bound and those pipes open. glibc does this with
  // close_range, and walks /proc/self/fd where that is missing; a child it cannot do this for is
  // not started.
  // Lifted like them (a handed-over one may be put at its number), and used before the descriptors
  // are closed.
  if (options.cwd_dir) {
    const int copy = ::fcntl(options.cwd_dir->get(), F_DUPFD_CLOEXEC, first_closed);
    if (copy < 0) {
      const int code = errno;
      posix_spawn_file_actions_destroy(&files);
      return fail(os_error_text(code));
    }
    lifted.emplace_back(copy);
    posix_spawn_file_actions_addfchdir_np(&files, copy);
  }
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&files, first_closed); rc != 0) {
    posix_spawn_file_actions_destroy(&files);
    return fail(os_error_text(rc));
  }
  if (!options.cwd_dir && !options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with nothing blocked and the usual dispositions, whatever this process set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  {
    // Entered before anything could reap it as an orphan (descendants.hpp).
    auto& started = detail::started_children();
    std::lock_guard lock(started.mutex);
    rc = ::posix_spawn(&pid, program->c_str(), &files, &attr, argv.data(), envp.data());
    if (rc == 0) started.pids.insert(pid);
  }
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  Spawned spawned;
  spawned.pid = pid;
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    ChildGuard kill_it{pid};
    return fail(os_error_text(code));
  }
  spawned.pidfd = pidfd;
  spawned.out = out_read.release();
  spawned.err = err_read.release();
  spawned.in = in_ours.release();
  return Result<Spawned>(std::move(spawned));
}

// One output's bytes up to the limit, and a count of what was dropped after it. A few bytes past
// the limit are kept so that the cut can tell whether it falls inside a character.
class Capture {
 public:
  explicit Capture(size_t limit) : limit_(limit) {}
  void add(const char* data, size_t n) {
    const size_t keep_max = limit_ + 3;
    const size_t room = keep_max > kept_.size() ? keep_max - kept_.size() : 0;
    const size_t take = n < room ? n : room;
    kept_.append(data, take);
    dropped_ += n - take;
  }
  // The text: lossy UTF-8, cut on a character boundary and marked when anything was dropped.
  std::string finish(bool& truncated) {
    truncated = kept_.size() + dropped_ > limit_;
    if (!truncated) return lossy_utf8(kept_);
    const std::string_view whole = utf8_prefix(kept_, limit_);
    return lossy_utf8(whole) + truncation_marker(dropped_ + kept_.size() - whole.size());
  }

 private:
  size_t limit_;
  std::string kept_;
  size_t dropped_ = 0;
};

// The state of one run. Every coroutine touching it runs on `strand`.
struct Run {
  Run(asio::strand<asio::any_io_executor> s, Spawned spawned, ProcessOptions opts)
      : strand(s),
        options(std::move(opts)),
        out(s, Spawned::take(spawned.out)),
        err(s, Spawned::take(spawned.err)),
        pidfd(s, Spawned::take(spawned.pidfd)),
        watchdog(s),
        out_capture(options.capture_limit),
        err_capture(options.capture_limit) {
    guard.pid = spawned.pid;
    if (spawned.in >= 0) in.emplace(s, asio::local::stream_protocol(), Spawned::take(spawned.in));
  }

  asio::strand<asio::any_io_executor> strand;
  ProcessOptions options;
  ChildGuard guard;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::local::stream_protocol::socket> in;
  asio::steady_timer watchdog;
  Capture out_capture;
  Capture err_capture;
  std::string partial_line;

  Clock::time_point started = Clock::now();
  Clock::time_point last_output = started;
  int open_outputs = 2;
  bool exited = false;
  Clock::time_point exited_at{};
  int wait_status = 0;
  std::optional<ProcessEnd> forced;
  std::optional<Clock::time_point> term_sent_at;
  bool kill_sent = false;
  bool stop_requested = false;

  pid_t pid() const { return guard.pid; }
  bool finished() const { return exited && open_outputs == 0; }
  // Makes the watchdog look again now.
  void poke() { watchdog.cancel(); }

  void emit_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    options.on_stdout_line(lossy_utf8(line));
  }

  void take_stdout_lines(const char* data, size_t n) {
    partial_line.append(data, n);
    size_t start = 0;
    for (size_t nl = partial_line.find('\n'); nl != std::string::npos; nl = partial_line.find('\n', start)) {
      emit_line(std::string_view(partial_line).substr(start, nl - start));
      start = nl + 1;
    }
    partial_line.erase(0, start);
    // A line with no end in sight is handed over in pieces rather than held without bound.
    if (partial_line.size() >= options.capture_limit) {
      emit_line(partial_line);
      partial_line.clear();
    }
  }

  void force_end(ProcessEnd why) {
    forced = why;
    term_sent_at = Clock::now();
    if (options.kill_grace.count() <= 0) {
      ::kill(-pid(), SIGKILL);
      kill_sent = true;
    } else {
      ::kill(-pid(), SIGTERM);
    }
  }
};

asio::awaitable<void> pump(std::shared_ptr<Run> run, bool is_stdout) {
  auto& desc = is_stdout ? run->out : run->err;
  auto& capture = is_stdout ? run->out_capture : run->err_capture;
  std::array<char, 16384> buffer;
  while (desc.is_open()) {
    auto [ec, n] = co_await desc.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (n > 0) {
      capture.add(buffer.data(), n);
      run->last_output = Clock::now();
      if (is_stdout && run->options.on_stdout_line) {
        try {
          run->take_stdout_lines(buffer.data(), n);
        } catch (...) {
          // A caller whose line handler fails still gets the run drained, captured and reaped.
          run->options.on_stdout_line = nullptr;
        }
      }
    }
    if (ec) break;
  }
  if (is_stdout && run->options.on_stdout_line && !run->partial_line.empty()) {
    try {
      run->emit_line(run->partial_line);
    } catch (...) {
      run->options.on_stdout_line = nullptr;
    }
    run->partial_line.clear();
  }
  boost::system::error_code ignored;
  desc.close(ignored);
  --run->open_outputs;
  run->poke();
}

asio::awaitable<void> feed_stdin(std::shared_ptr<Run> run) {
  const std::optional<std::string>& input = run->options.stdin_bytes;
  if (!run->in || !input) co_return;
  const std::string& bytes = *input;
  co_await asio::async_write(*run->in, asio::buffer(bytes), as_tuple(use_awaitable));
  boost::system::error_code ignored;
  run->in->close(ignored);
}

asio::awaitable<void> await_exit(std::shared_ptr<Run> run) {
  auto [ec] = co_await run->pidfd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
  if (ec) co_return;  // cancelled: the guard kills and reaps
  int status = 0;
  const pid_t r = reap_started(run->pid(), &status);
  run->guard.reaped = true;
  run->wait_status = r == run->pid() ? status : 0;
  run->exited = true;
  run->exited_at = Clock::now();
  boost::system::error_code ignored;
  run->pidfd.close(ignored);
  // Input nobody will read any more must not hold the run open.
  if (run->in) run->in->close(ignored);
  run->poke();
}

asio::awaitable<void> watch(std::shared_ptr<Run> run) {
  const auto& o = run->options;
  while (!run->finished()) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    const bool group_may_live = !run->exited || run->open_outputs > 0;
    if (!run->exited && !run->forced) {
      if (run->stop_requested) {
        run->force_end(ProcessEnd::Cancelled);
      } else if (o.timeout && now >= run->started + *o.timeout) {
        run->force_end(ProcessEnd::TimedOut);
      } else if (o.idle_timeout && now >= run->last_output + *o.idle_timeout) {
        run->force_end(ProcessEnd::IdleTimedOut);
      }
    }
    if (run->term_sent_at && !run->kill_sent && group_may_live) {
      const auto kill_at = *run->term_sent_at + o.kill_grace;
      if (now >= kill_at) {
        ::kill(-run->pid(), SIGKILL);
        run->kill_sent = true;
      } else {
        consider(kill_at);
      }
    }
    if (run->exited && run->open_outputs > 0) {
      auto drain_until = run->exited_at + o.exit_drain;
      if (run->term_sent_at && !run->kill_sent) drain_until = std::max(drain_until, *run->term_sent_at + o.kill_grace);
      if (now >= drain_until) {
        // Grandchildren still hold the pipes: stop listening to them.
        boost::system::error_code ignored;
        run->out.cancel(ignored);
        run->err.cancel(ignored);
        run->out.close(ignored);
        run->err.close(ignored);
      } else {
        consider(drain_until);
      }
    }
    if (!run->exited && !run->forced) {
      if (o.timeout) consider(run->started + *o.timeout);
      if (o.idle_timeout) consider(run->last_output + *o.idle_timeout);
    }
    if (run->finished()) break;
    run->watchdog.expires_at(next.value_or(Clock::time_point::max()));
    co_await run->watchdog.async_wait(as_tuple(use_awaitable));
  }
}

ProcessResult finish(Run& run) {
  ProcessResult result;
  const int status = run.wait_status;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (run.forced) {
    result.end = *run.forced;
  } else {
    result.end = WIFEXITED(status) ? ProcessEnd::Exited : ProcessEnd::Signaled;
  }
  result.out = run.out_capture.finish(result.out_truncated);
  result.err = run.err_capture.finish(result.err_truncated);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started);
  return result;
}

asio::awaitable<ProcessResult> supervise(std::shared_ptr<Run> run) {
  using namespace asio::experimental;
  // A stop request may come from any thread; it reaches the run through its strand.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (run->options.stop.stop_possible()) {
    on_stop.emplace(run->options.stop, std::function<void()>([weak = std::weak_ptr<Run>(run)] {
                      if (auto r = weak.lock()) {
                        asio::post(r->strand, [r] {
                          r->stop_requested = true;
                          r->poke();
                        });
                      }
                    }));
  }
  co_await make_parallel_group(asio::co_spawn(run->strand, pump(run, true), asio::deferred),
                               asio::co_spawn(run->strand, pump(run, false), asio::deferred),
                               asio::co_spawn(run->strand, feed_stdin(run), asio::deferred),
                               asio::co_spawn(run->strand, await_exit(run), asio::deferred),
                               asio::co_spawn(run->strand, watch(run), asio::deferred))
      .async_wait(wait_for_all(), use_awaitable);
  co_return finish(*run);
}

// `supervise` on the run's strand, its result handed back on the awaiting coroutine's executor. A
// cancellation of the awaiting coroutine becomes a stop request, as a stop token's does, so the
// group is ended and reaped before the wait returns. Not `co_spawn(strand, ..., use_awaitable)`:
// Asio (1.81) forwards the caller's cancellation to another executor through a bare pointer into a
// handler that the caller frees once the run has ended and it moves on, so a cancellation that
// crosses the run's end is delivered into freed memory. Not a coroutine itself: callers keep the
// returned awaitable in a variable first.
asio::awaitable<ProcessResult> supervised(std::shared_ptr<Run> run) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, ProcessResult)>(
      [run](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Run>(run)](asio::cancellation_type) {
            if (auto r = weak.lock()) {
              asio::post(r->strand, [r] {
                r->stop_requested = true;
                r->poke();
              });
            }
          });
        }
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::co_spawn(run->strand, supervise(run),
                       [handler = std::move(handler), home](std::exception_ptr e, ProcessResult result) mutable {
                         asio::post(home, [handler = std::move(handler), e, result = std::move(result)]() mutable {
                           asio::get_associated_cancellation_slot(handler).clear();
                           std::move(handler)(e, std::move(result));
                         });
                       });
      },
      use_awaitable);
}

}  // namespace

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> scrubbed_environment(std::initializer_list<std::string_view> extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto name = entry.substr(0, eq);
    bool allowed = false;
    for (auto n : kDefaultNames) allowed = allowed || name == n;
    for (auto p : extra) allowed = allowed || name_matches(name, p);
    if (allowed) out.emplace_back(entry);
  }
  return out;
}

std::string truncation_marker(size_t dropped) { return fmt::format("\n[output truncated: {} more bytes]", dropped); }

std::string ProcessResult::status_text() const {
  if (signal != 0) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", exit_code);
}

asio::awaitable<Result<ProcessResult>> run_process(ProcessOptions options) {
  std::vector<std::string> env = options.env ? *options.env : scrubbed_environment();
  auto spawned = spawn_child(options, env);
  options.child_fds.clear();
  if (!spawned) co_return fail(std::move(spawned.error()).context("could not start " + options.program));
  if (options.on_start) options.on_start(spawned->pid);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<Run>(strand, std::move(*spawned), std::move(options));
  auto supervision = supervised(std::move(run));
  ProcessResult result = co_await std::move(supervision);
  co_return result;
}

Result<ProcessResult> run_process_blocking(ProcessOptions options) {
  asio::io_context io;
  std::optional<Result<ProcessResult>> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, run_process(std::move(options)), [&](std::exception_ptr e, Result<ProcessResult> r) {
    if (e) {
      thrown = e;
    } else {
      out.emplace(std::move(r));
    }
  });
  io.run();
  if (!out) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("running a child process failed"));
    }
    return fail("running a child process failed");
  }
  return std::move(*out);
}

}  // namespace qv
