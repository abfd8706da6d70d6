#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/descendants.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/process_keeper.hpp"
#include "common/sandbox.hpp"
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
    "PATH",          "HOME",        "USER",        "LANG",       "TERM",
    "TMPDIR",        "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
    "ALL_PROXY",     "all_proxy",   "NO_PROXY",    "no_proxy",   "NODE_EXTRA_CA_CERTS",
    "SSL_CERT_FILE", "SSL_CERT_DIR"};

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
  // A program that is not there is found missing here, without anything started to find it so.
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EACCES));
    if (::access(program.c_str(), X_OK) != 0) return fail(os_error_text(errno));
    return program;
  }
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

// Whether our child `pid` exits within `limit`.
bool exits_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped by nobody else: gone
  pollfd wait{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&wait, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return r > 0;
}

// Kills and reaps a child that a run did not see to its end (the awaiting coroutine was dropped,
// or something threw), so no child outlives its run and no zombie is left. A keeper is told to end
// everything at once, and killed itself only if it does not.
struct ChildGuard {
  pid_t pid = -1;    // our child: the keeper, or the program itself when it runs uncontained
  pid_t group = -1;  // the program's process group, once it is known
  bool keeper = false;
  bool reaped = false;

  ChildGuard() = default;
  ChildGuard(ChildGuard&& other) noexcept
      : pid(std::exchange(other.pid, -1)), group(other.group), keeper(other.keeper), reaped(other.reaped) {}
  ChildGuard& operator=(ChildGuard&&) = delete;
  ~ChildGuard() {
    if (pid <= 0 || reaped) return;
    if (!keeper) {
      ::kill(-pid, SIGKILL);
    } else {
      if (group > 0) ::kill(-group, SIGKILL);
      ::kill(pid, keeper::kEndAtOnce);
      if (!exits_within(pid, std::chrono::seconds(2))) ::kill(pid, SIGKILL);
    }
    reap_started(pid);
  }
};

// A started child and our ends of its pipes; whoever takes a descriptor sets it to -1.
struct Spawned {
  ChildGuard guard;
  int out = -1;
  int err = -1;
  int in = -1;  // our end of a socket pair; -1 when stdin is /dev/null
  int pidfd = -1;
  int control = -1;    // the reading end of the keeper's reports; -1 when the child runs uncontained
  bool boxed = false;  // the child is bwrap, which answers the program's status as its own

  Spawned() = default;
  Spawned(Spawned&& other) noexcept
      : guard(std::move(other.guard)),
        out(take(other.out)),
        err(take(other.err)),
        in(take(other.in)),
        pidfd(take(other.pidfd)),
        control(take(other.control)),
        boxed(other.boxed) {}
  Spawned& operator=(Spawned&&) = delete;
  ~Spawned() {
    for (int fd : {out, err, in, pidfd, control}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static int take(int& fd) { return std::exchange(fd, -1); }
};

// Copies `fd` to a number no lower than `lowest`, close-on-exec, kept in `lifted`; -1 (errno set) when
// it cannot be.
int lift(int fd, int lowest, std::deque<FileDescriptor>& lifted) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy >= 0) lifted.emplace_back(copy);
  return copy;
}

// Where the folder `fd` is open shows in this process's file system now.
std::filesystem::path folder_path(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::filesystem::path() : p;
}

Result<Spawned> spawn_child(const ProcessOptions& options, const std::vector<std::string>& env) {
  auto program = resolve_program(options.program, env);
  if (!program) return fail(std::move(program.error()));
  const auto no_sandbox = options.contained ? sandbox::missing() : std::nullopt;
  const bool boxed = options.contained && !no_sandbox;
  const bool kept = options.contained && !boxed && keeper::available();
  if (options.sealed && !boxed) {
    logger("process")->warn("{} runs outside a sandbox, with the gateway's files in its reach: {}",
                            options.program, no_sandbox.value_or("it is not contained"));
  }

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
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0)
      return fail(os_error_text(errno));
    in_ours.reset(pair[0]);
    in_child.reset(pair[1]);
    ::shutdown(pair[1], SHUT_WR);
  }

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = env;
  // Kept, what is started is the keeper (this program again), which is handed the child's program,
  // arguments and environment in a file; its own environment is empty.
  FileDescriptor control_read, control_write, launch;
  std::string started_program = *program;
  if (kept) {
    std::array<int, 2> control{-1, -1};
    if (::pipe2(control.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    control_read.reset(control[0]);
    control_write.reset(control[1]);
    auto file = keeper::launch_file(*program, argv_text, env_text);
    if (!file) return fail(std::move(file.error()));
    launch.reset(*file);
  }
  // In a sandbox, the child starts in its folder as bwrap binds it from the descriptor: the folder
  // opened, whatever its path has become. A folder given by path is opened now.
  std::shared_ptr<const FileDescriptor> workdir;
  if (boxed) {
    if (options.cwd_dir) {
      workdir = options.cwd_dir;
    } else if (!options.cwd.empty()) {
      FileDescriptor opened(::open(options.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (opened.get() < 0) return fail(os_error_text(errno));
      workdir = std::make_shared<FileDescriptor>(opened.release());
    }
  }
  // The keeper finds its control pipe and the launch file just above the handed-over descriptors;
  // bwrap its working folder.
  const int first_free = 3 + static_cast<int>(options.child_fds.size());
  const int first_closed = first_free + (kept ? 2 : 0) + (workdir ? 1 : 0);
  if (kept) {
    argv_text = keeper::arguments(first_free, first_free + 1, options.kill_grace);
    env_text.clear();
    started_program = "/proc/self/exe";
  }
  if (boxed) {
    std::optional<sandbox::Writable> sealed = options.sealed;
    if (sealed) {
      for (auto& p : sandbox::program_configuration(*program, env)) sealed->paths.push_back(std::move(p));
    }
    std::optional<sandbox::Workdir> where;
    if (workdir) {
      struct stat st {};
      if (::fstat(workdir->get(), &st) != 0) return fail(os_error_text(errno));
      where = sandbox::Workdir{first_free, folder_path(workdir->get()),
                               fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                                           static_cast<unsigned long long>(st.st_ino))};
    }
    auto call = sandbox::invocation(sealed, where, options.program, env);
    std::vector<std::string> boxed_argv{call.bwrap};
    boxed_argv.insert(boxed_argv.end(), call.args.begin(), call.args.end());
    boxed_argv.push_back(*program);
    boxed_argv.insert(boxed_argv.end(), options.args.begin(), options.args.end());
    argv_text = std::move(boxed_argv);
    started_program = call.bwrap;
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  auto refuse = [&files](int code) {
    posix_spawn_file_actions_destroy(&files);
    return fail(os_error_text(code));
  };
  if (in_child.get() >= 0) {
    posix_spawn_file_actions_adddup2(&files, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&files, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&files, err_write.get(), 2);
  // The handed-over descriptors are first copied above the numbers they are given, so that putting
  // one at 3 never overwrites another that is still to be put at 4.
  std::deque<FileDescriptor> lifted;
  for (size_t i = 0; i < options.child_fds.size(); ++i) {
    const auto& given = options.child_fds[i];
    const int copy = given ? lift(given->get(), first_closed, lifted) : -1;
    if (copy < 0) return refuse(given ? errno : EBADF);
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
    const int copy = lift(options.cwd_dir->get(), first_closed, lifted);
    if (copy < 0) return refuse(errno);
    posix_spawn_file_actions_addfchdir_np(&files, copy);
  }
  if (workdir) {
    const int copy = lift(workdir->get(), first_closed, lifted);
    if (copy < 0) return refuse(errno);
    posix_spawn_file_actions_adddup2(&files, copy, first_free);
  }
  if (kept) {
    const int control_copy = lift(control_write.get(), first_closed, lifted);
    if (control_copy < 0) return refuse(errno);
    const int launch_copy = lift(launch.get(), first_closed, lifted);
    if (launch_copy < 0) return refuse(errno);
    posix_spawn_file_actions_adddup2(&files, control_copy, first_free);
    posix_spawn_file_actions_adddup2(&files, launch_copy, first_free + 1);
  }
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&files, first_closed); rc != 0)
    return refuse(rc);
  if (!options.cwd_dir && !options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&files, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with nothing blocked and the usual dispositions, whatever this process set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  {
    // Entered before anything could reap it as an orphan (descendants.hpp).
    auto& started = detail::started_children();
    std::lock_guard lock(started.mutex);
    rc = ::posix_spawn(&pid, started_program.c_str(), &files, &attr, argv.data(), envp.data());
    if (rc == 0) started.pids.insert(pid);
  }
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  Spawned spawned;
  spawned.guard.pid = pid;
  spawned.guard.keeper = kept;
  spawned.boxed = boxed;
  // Uncontained, the child leads its own group; kept, the keeper names the child's once it runs.
  if (!kept) spawned.guard.group = pid;
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return fail(os_error_text(errno));
  spawned.pidfd = pidfd;
  spawned.out = out_read.release();
  spawned.err = err_read.release();
  spawned.in = in_ours.release();
  spawned.control = control_read.release();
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
        guard(std::move(spawned.guard)),
        control(Spawned::take(spawned.control)),
        boxed(spawned.boxed),
        out(s, Spawned::take(spawned.out)),
        err(s, Spawned::take(spawned.err)),
        pidfd(s, Spawned::take(spawned.pidfd)),
        watchdog(s),
        out_capture(options.capture_limit),
        err_capture(options.capture_limit) {
    if (spawned.in >= 0) in.emplace(s, asio::local::stream_protocol(), Spawned::take(spawned.in));
  }

  asio::strand<asio::any_io_executor> strand;
  ProcessOptions options;
  ChildGuard guard;
  FileDescriptor control;  // the keeper's reports; -1 when the child runs uncontained
  bool boxed = false;      // the child is bwrap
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

  // Our child (the keeper when the run is kept), and the process group of the program it runs.
  pid_t pid() const { return guard.pid; }
  pid_t group() const { return guard.group; }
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
      ::kill(-group(), SIGKILL);
      kill_sent = true;
    } else if (boxed) {
      // bwrap would die of it and take the program along at once: the program gets its grace.
      signal_sandboxed(pid(), SIGTERM);
    } else {
      ::kill(-group(), SIGTERM);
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
  auto [ec] =
      co_await run->pidfd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
  if (ec) co_return;  // cancelled: the guard kills and reaps
  int status = 0;
  const pid_t r = reap_started(run->pid(), &status);
  run->guard.reaped = true;
  run->wait_status = r == run->pid() ? status : 0;
  // A keeper reports the status of the program it ran just before it exits; one that was killed
  // itself reports nothing, and its own status is the run's.
  if (run->control.get() >= 0) {
    keeper::Report report;
    ssize_t n;
    while ((n = ::read(run->control.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report) && report.kind == keeper::Report::Ended) {
      run->wait_status = report.value;
    }
  }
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
        ::kill(-run->group(), SIGKILL);
        run->kill_sent = true;
      } else {
        consider(kill_at);
      }
    }
    if (run->exited && run->open_outputs > 0) {
      auto drain_until = run->exited_at + o.exit_drain;
      if (run->term_sent_at && !run->kill_sent)
        drain_until = std::max(drain_until, *run->term_sent_at + o.kill_grace);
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
  // bwrap exits as a shell does: 128 and the number of the signal that ended its program.
  const bool program_signaled =
      run.boxed && WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) <= 128 + SIGRTMAX;
  if (program_signaled) {
    result.signal = WEXITSTATUS(status) - 128;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (run.forced) {
    result.end = *run.forced;
  } else {
    result.end = WIFEXITED(status) && !program_signaled ? ProcessEnd::Exited : ProcessEnd::Signaled;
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
        auto home =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::co_spawn(
            run->strand, supervise(run),
            [handler = std::move(handler), home](std::exception_ptr e, ProcessResult result) mutable {
              asio::post(home, [handler = std::move(handler), e, result = std::move(result)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(e, std::move(result));
              });
            });
      },
      use_awaitable);
}

// Waits for the keeper's word that the program runs (its process id is then the run's group) or
// could not be started (the system's error text, as when we start it ourselves). A keeper that ends
// without a word, or a wait that is cancelled, fails the start; the guard ends what was started.
asio::awaitable<Status> keeper_started(Spawned& spawned) {
  asio::posix::stream_descriptor control(co_await asio::this_coro::executor, Spawned::take(spawned.control));
  keeper::Report report;
  auto [ec, n] =
      co_await asio::async_read(control, asio::buffer(&report, sizeof report), as_tuple(use_awaitable));
  spawned.control = control.release();
  if (!ec && n == sizeof report && report.kind == keeper::Report::Started && report.value > 0) {
    spawned.guard.group = report.value;
    co_return Status{};
  }
  if (ec == asio::error::operation_aborted) co_return fail("cancelled while it was starting");
  if (!ec && n == sizeof report && report.kind == keeper::Report::NotStarted) {
    // The keeper exits right after saying so.
    reap_started(spawned.guard.pid);
    spawned.guard.reaped = true;
    co_return fail(os_error_text(report.value));
  }
  int status = 0;
  reap_started(spawned.guard.pid, &status);
  spawned.guard.reaped = true;
  ProcessResult ended;
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  co_return fail("its keeper ended before it started it ({})", ended.status_text());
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

std::string truncation_marker(size_t dropped) {
  return fmt::format("\n[output truncated: {} more bytes]", dropped);
}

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
  if (spawned->control >= 0) {
    auto started = co_await keeper_started(*spawned);
    if (!started) co_return fail(std::move(started.error()).context("could not start " + options.program));
  }
  if (options.on_start) options.on_start(spawned->guard.group);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<Run>(strand, std::move(*spawned), std::move(options));
  const bool boxed = run->boxed;
  const std::string program = run->options.program;
  auto supervision = supervised(std::move(run));
  ProcessResult result = co_await std::move(supervision);
  // The sandbox could not be made (its folder changed meanwhile, say): the program never ran.
  if (boxed && result.end == ProcessEnd::Exited && (result.exit_code == 1 || result.exit_code == 126) &&
      result.out.empty() && result.err.starts_with(sandbox::kRefusalPrefix)) {
    const std::string said(trim_ascii(std::string_view(result.err).substr(sandbox::kRefusalPrefix.size())));
    co_return fail(Error("its sandbox could not be made: " + said).context("could not start " + program));
  }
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
