#include "common/process_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/crypto.hpp"
#include "common/descendants.hpp"
#include "common/process.hpp"

namespace qv {
namespace keeper {
namespace {

// The parent-death signal: a thread of the starter that ends sends it as well, so it only says to
// look whether the starter itself is gone.
constexpr int kStarterGone = SIGUSR1;
// The keeper's exit status when it was started by hand, or wrongly.
constexpr int kMisused = 2;

std::string errno_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Who started a keeper, as its arguments carry it: the same user with the same HOME (only one
// gateway runs on a HOME) is us. A digest, so that a process listing shows no folder.
std::string owner_tag() {
  const char* home = std::getenv("HOME");
  return sha256_hex(home ? home : "").substr(0, 16);
}

void report(int control, Report::Kind kind, int32_t value) {
  const Report r{kind, value};
  // A starter that is gone reads nothing: the write fails (SIGPIPE is blocked) and that is all.
  while (::write(control, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The NUL-ended strings of the launch file.
std::optional<std::vector<std::string>> read_launch(int fd) {
  std::string data;
  char buffer[65536];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    const size_t nul = data.find('\0', start);
    if (nul == std::string::npos) return std::nullopt;
    out.push_back(data.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The reasons a keeper ends what it keeps.
enum class Ending { ChildExited, AskedGently, AskedAtOnce, StarterGone };

bool child_exited(pid_t child) {
  siginfo_t info{};
  // Left a zombie: its number, and so its process group's, is not handed to anyone else until
  // everything else is over.
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// Reaps the orphans that came to us and ended, while the child runs.
void reap_others(pid_t child) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        info.si_pid == child) {
      return;
    }
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

[[noreturn]] void keep(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "%s is for this program's own use\n", std::string(kArgument).c_str());
    ::_exit(kMisused);
  }
  const auto control = parse_number<int>(argv[2]);
  const auto launch = parse_number<int>(argv[3]);
  const auto starter = parse_number<pid_t>(argv[4]);
  const auto grace_ms = parse_number<long>(argv[5]);
  if (!control || !launch || !starter || !grace_ms || *control < 3 || *launch != *control + 1 ||
      ::fcntl(*control, F_SETFD, FD_CLOEXEC) != 0) {
    ::_exit(kMisused);
  }

  // Every signal that tells the keeper something is taken in turn by sigwaitinfo below, never by a
  // handler; SIGPIPE only says the starter stopped listening.
  sigset_t taken;
  sigemptyset(&taken);
  for (int s : {SIGCHLD, kStarterGone, kEndGently, kEndAtOnce, SIGHUP, SIGQUIT, SIGPIPE})
    sigaddset(&taken, s);
  ::sigprocmask(SIG_BLOCK, &taken, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_PDEATHSIG, kStarterGone, 0, 0, 0) != 0) {
    report(*control, Report::NotStarted, errno);
    ::_exit(kMisused);
  }
  // The starter may have died before the signal was asked for: then nobody waits for the child.
  if (::getppid() != *starter) ::_exit(0);

  auto strings = read_launch(*launch);
  ::close(*launch);
  if (!strings || strings->size() < 2) {
    report(*control, Report::NotStarted, EINVAL);
    ::_exit(kMisused);
  }
  const std::string program = (*strings)[0];
  const auto count = parse_number<size_t>((*strings)[1]);
  if (!count || *count + 2 > strings->size()) {
    report(*control, Report::NotStarted, EINVAL);
    ::_exit(kMisused);
  }
  std::vector<std::string> child_argv(strings->begin() + 2, strings->begin() + 2 + static_cast<long>(*count));
  std::vector<std::string> child_env(strings->begin() + 2 + static_cast<long>(*count), strings->end());
  auto child_argv_c = c_strings(child_argv);
  auto child_env_c = c_strings(child_env);

  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report(*control, Report::NotStarted, errno);
    ::_exit(0);
  }
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    report(*control, Report::NotStarted, errno);
    ::_exit(0);
  }
  if (child == 0) {
    ::setpgid(0, 0);
    // Killed with the keeper, should anything kill it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), child_argv_c.data(), child_env_c.data());
    const int code = errno;
    (void)!::write(exec_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    ::waitpid(child, nullptr, 0);
    report(*control, Report::NotStarted, exec_error);
    ::_exit(0);
  }
  {
    // Not an orphan to reap on the way: its status is the one to report.
    auto& started = detail::started_children();
    std::lock_guard lock(started.mutex);
    started.pids.insert(child);
  }
  report(*control, Report::Started, child);

  // What was the child's (its standard streams, the descriptors handed to it, its folder) is the
  // child's alone: a pipe ends when the child and what it started close it, not when we do.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  if (*control > 3) ::close_range(3, static_cast<unsigned>(*control - 1), 0);
  ::close_range(static_cast<unsigned>(*control + 1), ~0U, 0);
  (void)!::chdir("/");

  Ending ending = Ending::ChildExited;
  while (true) {
    if (child_exited(child)) {
      ending = Ending::ChildExited;
      break;
    }
    reap_others(child);
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&taken, &info);
    if (signal == kStarterGone && ::getppid() != *starter) {
      ending = Ending::StarterGone;
      break;
    }
    if (signal == kEndAtOnce) {
      ending = Ending::AskedAtOnce;
      break;
    }
    if (signal == kEndGently || signal == SIGHUP || signal == SIGQUIT) {
      ending = Ending::AskedGently;
      break;
    }
  }
  // Everything beneath the keeper, the child first if it still runs; then the child's status.
  end_descendants(ending == Ending::AskedAtOnce ? std::chrono::milliseconds(0)
                                                : std::chrono::milliseconds(*grace_ms));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  report(*control, Report::Ended, status);
  ::_exit(0);
}

// Runs before main() and before the program's own static objects are made (priority 101, the first
// one a program may use): a keeper never gets to them. glibc hands the program's arguments to these.
__attribute__((constructor(101))) void keep_if_asked(int argc, char** argv, char**) {
  if (argc >= 2 && argv && argv[1] && kArgument == argv[1]) keep(argc, argv);
}

}  // namespace

bool available() {
  static const bool can = ::access("/proc/self/exe", X_OK) == 0;
  return can;
}

Result<int> launch_file(const std::string& program, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::string data;
  auto add = [&data](const std::string& s) {
    data.append(s.c_str());
    data.push_back('\0');
  };
  add(program);
  add(std::to_string(argv.size()));
  for (const auto& a : argv) add(a);
  for (const auto& e : env) add(e);
  FileDescriptor file(::memfd_create("quorvessan-launch", MFD_CLOEXEC));
  if (file.get() < 0) return fail(errno_text(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return file.release();
}

std::vector<std::string> arguments(int control_fd, int launch_fd, std::chrono::milliseconds grace) {
  return {std::string(kName),
          std::string(kArgument),
          std::to_string(control_fd),
          std::to_string(launch_fd),
          std::to_string(::getpid()),
          std::to_string(std::max<long>(0, static_cast<long>(grace.count()))),
          owner_tag()};
}

namespace {

// A keeper as a process listing shows it.
struct Seen {
  pid_t pid = 0;
  pid_t starter = 0;  // the process that started it
  pid_t parent = 0;   // its parent now: another than `starter` once the starter is gone
  bool ours = false;  // started under our user and our HOME
};

std::vector<Seen> keepers() {
  std::vector<Seen> out;
  const std::string own = owner_tag();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* d = ::readdir(dir)) {
    const auto pid = parse_number<pid_t>(d->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string base = "/proc/" + std::string(d->d_name);
    auto cmdline = read_file(base + "/cmdline");
    if (!cmdline) continue;
    std::vector<std::string_view> args;
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      args.push_back(rest.substr(0, nul));
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    if (args.size() != 7 || args[1] != kArgument) continue;
    const auto starter = parse_number<pid_t>(args[4]);
    auto stat_text = read_file(base + "/stat");
    if (!starter || !stat_text) continue;
    // The fields after the name start at its last ")"; the parent is the second of them.
    const size_t close = stat_text->rfind(')');
    if (close == std::string::npos || close + 4 > stat_text->size()) continue;
    std::string_view fields = std::string_view(*stat_text).substr(close + 4);
    const auto parent = parse_number<pid_t>(fields.substr(0, fields.find(' ')));
    if (!parent) continue;
    struct stat st {};
    const bool same_user = ::stat(base.c_str(), &st) == 0 && st.st_uid == ::geteuid();
    out.push_back({*pid, *starter, *parent, same_user && args[6] == own});
  }
  ::closedir(dir);
  return out;
}

}  // namespace
}  // namespace keeper

size_t end_abandoned_runs() {
  size_t ended = 0;
  for (const auto& k : keeper::keepers()) {
    // A starter that still lives is still its parent: a freed number that a newcomer took never is.
    if (!k.ours || k.parent == k.starter) continue;
    ended += kill_process_tree(k.pid);
  }
  return ended;
}

}  // namespace qv
