/*
 * Starts a gateway as a child process with a temporary folder for its logs, and watches it through
 * those logs, its /proc entries and waitpid. Construction only spawns; start() also waits until a
 * log line names the listening port. Every look at whether the child has ended goes through
 * reap(), which records the exit status once and marks the pid as no longer ours to signal.
 * Whichever object still holds an unreaped child kills its whole process group on destruction,
 * then removes the folder.
 */
#include "gateway/tests/support/gateway_process.hpp"

#include "gateway/tests/support/home_database.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "gateway/src/config/template.hpp"
#include "testing/waits.hpp"

extern char** environ;

namespace qv::gateway::test {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Variables of the test's own environment that would make the child depend on the machine it runs on.
bool inherited(std::string_view entry) {
  // Entries ending in '=' match one exact name, while the last has none and so drops every
  // variable that begins with it.
  static constexpr std::string_view kDropped[] = {
      "HOME=",          "SPDLOG_LEVEL=",   "GATEWAY_AUTH_TOKEN=", "XDG_CONFIG_HOME=",
      "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME=",     "QUORVESSAN_WORLD_"};
  for (auto prefix : kDropped) {
    if (entry.starts_with(prefix)) return false;
  }
  return true;
}

// Takes the port from the first "listening on" line: one ending in "host:8080" gives 8080. No
// answer means "not yet" to the caller, which reads the log again.
std::optional<std::uint16_t> find_port(const std::string& log) {
  static constexpr std::string_view kMarker = "listening on ";
  auto at = log.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  auto eol = log.find('\n', at);
  if (eol == std::string::npos) return std::nullopt;  // the line is still being written
  std::string_view line(log.data() + at, eol - at);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // The last colon is the one before the port; a scheme or an IPv6 address may hold earlier ones.
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned long port = 0;
  try {
    // Throws when no digit follows the colon or the number is too large; trailing text after the
    // digits is ignored.
    port = std::stoul(std::string(line.substr(colon + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// Returns once the child is spawned, without waiting for it to listen. A home given in the options
// is used in place and is not removed by the destructor unless it lies under root_; the default
// one lives there and goes with it.
GatewayProcess::GatewayProcess(GatewayOptions options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-gateway-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  root_ = tmpl;
  if (options.home.empty()) {
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
  } else {
    home_ = options.home;
  }

  const std::string program =
      options.program.empty() ? std::string(world_binary()) : options.program.string();
  std::vector<std::string> argv_strings{program};
  if (options.ephemeral_port) {
    argv_strings.push_back("--port");
    argv_strings.push_back("0");
  }
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  if (options.open_files_limit) {
    // util-linux's prlimit sets the limit on itself and then becomes the gateway (same pid), so the
    // limit holds from the gateway's first instruction.
    const std::string limit = std::to_string(*options.open_files_limit);
    // This goes in front of the program, so argv[0] is now prlimit, which posix_spawnp looks up on
    // the PATH.
    argv_strings.insert(argv_strings.begin(), {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (inherited(*e)) env_strings.emplace_back(*e);
  }
  env_strings.push_back("HOME=" + home_.string());
  env_strings.push_back("NO_COLOR=1");  // plain captured logs
  // A home a test put on a database server (see use_database_engine) starts the gateway there.
  if (auto url = server_database_url(home_)) {
    // The inherited entry must go first: with two entries of one name, a getenv in the child would
    // commonly find the earlier one.
    std::erase_if(env_strings, [](const std::string& s) { return s.starts_with("SURREAL_URL="); });
    env_strings.push_back("SURREAL_URL=" + *url);
  }
  // Applied last, so a test's own values win over everything set above, HOME and the database
  // address included.
  for (const auto& [name, value] : options.env) {
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name + "="); });
    env_strings.push_back(name + "=" + value);
  }

  // The pointers lead into the strings themselves, so neither vector may change between here and
  // the spawn. The closing null is how the child finds the end of each list.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&files, 1, (root_ / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files, 2, (root_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  // Its own process group, so that it can be killed with everything it starts; and default signal
  // handling whatever the test runner set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered after the child's own pid, which is what makes kill(-pid_)
  // reach the child and its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the group, mask and default signals set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawnp(&pid_, argv[0], &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno. The folder is removed here
  // because a constructor that throws never gets its destructor run.
  if (rc != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // From here on the destructor has a child to kill and collect.
  reaped_ = false;
}

// A process whose descriptor folder cannot be opened counts as 0 instead of throwing.
int GatewayProcess::open_descriptors() const {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

int GatewayProcess::open_sockets() const {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    // Socket links read like "socket:[123]". A descriptor closed since it was listed yields an
    // empty path and is not counted.
    if (std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

long GatewayProcess::resident_kib() const {
  // Read whole at once: a stream's read of a process that just ended throws (ESRCH).
  std::istringstream in(qv::read_file("/proc/" + std::to_string(pid_) + "/status").value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    // In "VmRSS:   1234 kB", stol skips the leading blanks and stops before the unit, giving 1234.
    // A process that has ended has no such line and gets -1.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// How a start that never listened ended, first: a runner that shows only part of a failure's text
// still shows why, before the whole of both logs.
std::string GatewayProcess::why_not_listening() {
  // The call to running() must come first, since it is what collects the exit status used in the
  // other branch.
  std::string out = running() ? "the gateway did not start listening: still running at the deadline"
                              : "the gateway did not start listening: it exited with status " +
                                    std::to_string(exit_status_);
  std::string notable;
  for (const std::string& log : {stdout_text(), stderr_text()}) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      // "rror" catches both "Error" and "error" in lines that carry no level.
      if (line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos ||
          line.find("rror") != std::string::npos) {
        if (line.find("Missing `") == std::string::npos) notable += "  " + line + "\n";
      }
    }
  }
  if (!notable.empty()) out += "\nits warnings and errors:\n" + notable;
  return out + "\n" + output();
}

GatewayProcess GatewayProcess::start(GatewayOptions options) {
  GatewayProcess p(std::move(options));
  // The logs are copied into the exception before it leaves, since unwinding destroys p, and its
  // folder with it.
  if (!p.wait_listening()) throw std::runtime_error(p.why_not_listening());
  return p;
}

GatewayProcess::GatewayProcess(GatewayProcess&& other) noexcept
    : root_(std::move(other.root_)),
      home_(std::move(other.home_)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      exit_status_(other.exit_status_),
      port_(other.port_) {
  // A moved-from path may still hold text, so it is cleared by hand; with reaped_ set as well, the
  // old object's destructor neither kills the child nor deletes the folder the new one now owns.
  other.root_.clear();
  other.reaped_ = true;
}

GatewayProcess::~GatewayProcess() {
  // Once the child is collected its pid may be given to another process, so only an unreaped one
  // is signalled.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

// Collects the child at most once, as waitpid can give its status only once; later calls answer
// true from the flag. Exit code 3 is kept as 3, death by SIGKILL (9) becomes 137, and a failed
// waitpid becomes -1. Without blocking, a child still running gives false.
bool GatewayProcess::reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    exit_status_ = -1;
  } else if (WIFEXITED(status)) {
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_status_ = 128 + WTERMSIG(status);
  }
  return true;
}

bool GatewayProcess::running() {
  return !reap(false);
}

std::optional<std::uint16_t> GatewayProcess::wait_listening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Logs may go to either stream.
    for (const char* name : {"stdout.log", "stderr.log"}) {
      // The logs are read before the process is checked, so a gateway that printed its port and
      // then ended still has the port reported.
      if (auto port = find_port(read_file(root_ / name))) {
        port_ = *port;
        return port_;
      }
    }
    if (!running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

int GatewayProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // Only the gateway gets this signal, so it can end its own children; the whole group is killed
  // only if the timeout in wait_exit passes.
  if (!reaped_) ::kill(pid_, signal);
  return wait_exit(timeout);
}

// Tries to collect before looking at the clock, so even a zero timeout gives the status of a child
// that has already ended. At the deadline it kills the group and answers -1, though exit_status_
// then holds the kill's 137.
int GatewayProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      reap(true);
      return -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return exit_status_;
}

std::string GatewayProcess::stdout_text() const {
  return read_file(root_ / "stdout.log");
}

std::string GatewayProcess::stderr_text() const {
  return read_file(root_ / "stderr.log");
}

std::string GatewayProcess::output() const {
  return "--- stdout ---\n" + stdout_text() + "--- stderr ---\n" + stderr_text();
}

// Counts across both logs together, without overlaps: one match in each meets a `times` of 2. The
// text must not be empty, since the search advances by its length.
bool GatewayProcess::wait_for_output(std::string_view text, int times,
                                     std::chrono::milliseconds timeout) const {
  return qv::test::eventually(
      [&] {
        int seen = 0;
        for (const std::string& log : {stdout_text(), stderr_text()}) {
          for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++seen;
        }
        return seen >= times;
      },
      timeout);
}

// Leaves an existing configuration untouched. Otherwise it writes the template with two settings
// switched on, and throws if the template no longer holds them in commented form.
void configure_claude_for_root(const std::filesystem::path& home) {
  const auto folder = home / ".quorvessan-world";
  const auto file = folder / "quorvessan_world.toml";
  if (std::filesystem::exists(file)) return;
  std::string text(config::kConfigTemplate);
  for (const std::string key : {"claude_root_permission_mode", "claude_root_allowed_tools"}) {
    const auto at = text.find("# " + key + " = ");
    if (at == std::string::npos) throw std::runtime_error("the template has no commented " + key);
    // Drops just the "# ", so "# key = value" becomes "key = value" with the template's own value.
    text.erase(at, 2);
  }
  std::filesystem::create_directories(folder);
  std::ofstream(file, std::ios::binary) << text;
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace qv::gateway::test
