#include "gateway/src/ops/remote_access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace qv::gateway::ops {
namespace {

using Clock = std::chrono::steady_clock;

// A status listing of a large tailnet is a few hundred kilobytes; anything far beyond is not a
// Tailscale we understand, and reading it unbounded would let a broken command exhaust memory.
constexpr std::size_t kOutputLimit = 8 * 1024 * 1024;

// Only what a command-line program needs to find its files and speak the operator's language: the
// gateway's own secrets (token, relay id, database login, vault) never reach a child.
bool passed_to_child(std::string_view entry) {
  static constexpr std::string_view kAllowed[] = {"PATH=", "HOME=",     "USER=",        "LOGNAME=",
                                                  "LANG=", "LC_ALL=",   "LC_CTYPE=",    "LC_MESSAGES=",
                                                  "TZ=",   "TMPDIR=",   "XDG_RUNTIME_DIR="};
  for (auto prefix : kAllowed) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

struct CommandOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Reaps `pid`; true with its status once it ended, false when `deadline` passed first.
bool reap_by(pid_t pid, Clock::time_point deadline, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;  // nothing left to wait for
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs `program` (looked up on PATH when it has no '/') with `args`, no shell, in its own process
// group, both pipes drained together. None when it cannot start, outgrows kOutputLimit or runs past
// `limit` (its whole group is then killed).
std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
  FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
  FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (passed_to_child(*e)) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&files, err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool on_path = program.find('/') == std::string::npos;
  int rc = on_path ? ::posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  out_write.reset();
  err_write.reset();

  const auto deadline = Clock::now() + limit;
  CommandOutput result;
  bool out_open = true, err_open = true, overflow = false;
  char buffer[16384];
  while ((out_open || err_open) && !overflow) {
    int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) break;
    std::array<pollfd, 2> fds{pollfd{out_open ? out_read.get() : -1, POLLIN, 0},
                              pollfd{err_open ? err_read.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      sink.append(buffer, static_cast<std::size_t>(n));
      if (sink.size() > kOutputLimit) overflow = true;
    }
  }

  int status = 0;
  const bool finished = !out_open && !err_open && !overflow && reap_by(pid, deadline, status);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    reap_by(pid, Clock::time_point::max(), status);
    return std::nullopt;
  }
  result.exit_code = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// The first candidate that answers `version` successfully, as tried.
std::optional<std::string> find_tailscale(std::chrono::milliseconds limit) {
  static const std::array<std::string, 4> kCandidates = {
      "tailscale", "/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
      "/opt/homebrew/bin/tailscale"};
  for (const auto& candidate : kCandidates) {
    auto run = run_command(candidate, {"version"}, limit);
    if (run && run->exit_code == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<Json> tailscale_status_json(const std::string& command, std::chrono::milliseconds limit) {
  auto run = run_command(command, {"status", "--json"}, limit);
  if (!run || run->exit_code != 0) return std::nullopt;
  Json parsed = Json::parse(run->out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool backend_running(const Json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("BackendState");
  return it != status.end() && it->is_string() && ascii_iequals(it->get_ref<const std::string&>(), "running");
}

std::optional<std::string> tailnet_name(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  auto self = status.find("Self");
  if (self == status.end() || !self->is_object()) return std::nullopt;
  auto dns = self->find("DNSName");
  if (dns == self->end() || !dns->is_string()) return std::nullopt;
  std::string name = dns->get<std::string>();
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

// Whether `text` names `host:port` with nothing more to the port ("127.0.0.1:80" is not in
// "127.0.0.1:8080").
bool mentions_address(std::string_view text, std::string_view host_port) {
  for (auto at = text.find(host_port); at != std::string_view::npos; at = text.find(host_port, at + 1)) {
    auto end = at + host_port.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

bool serve_proxies_port(const std::string& command, std::uint16_t port, std::chrono::milliseconds limit) {
  auto run = run_command(command, {"serve", "status"}, limit);
  if (!run || run->exit_code != 0) return false;
  const std::string text = lossy_utf8(run->out);
  const std::string digits = std::to_string(port);
  return mentions_address(text, "127.0.0.1:" + digits) || mentions_address(text, "localhost:" + digits);
}

// The address the system would send from to reach the internet: connecting a UDP socket only picks
// the route, it sends nothing.
std::optional<std::string> lan_url(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  FileDescriptor socket_fd(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr) != 1) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  const std::uint32_t host = ntohl(local.sin_addr.s_addr);
  if ((host >> 24) == 127 || host == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return "http://" + std::string(text) + ":" + std::to_string(port);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> relay_url() {
  std::string url(trim_ascii(env_text("QUORVESSAN_WORLD_RELAY_URL").value_or("")));
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string gateway_id(trim_ascii(env_text("QUORVESSAN_WORLD_RELAY_GATEWAY_ID").value_or("")));
  if (url.empty() || gateway_id.empty()) return std::nullopt;
  std::string base = url;
  if (base.starts_with("wss://")) {
    base = "https://" + base.substr(6);
  } else if (base.starts_with("ws://")) {
    base = "http://" + base.substr(5);
  }
  if (base.ends_with("/link")) base.resize(base.size() - 5);
  return base + "/g/" + gateway_id;
}

}  // namespace

RemoteStatus remote_status(std::uint16_t port, std::chrono::milliseconds time_limit) {
  RemoteStatus status;
  std::optional<std::string> name;
  if (auto command = find_tailscale(time_limit)) {
    status.tailscaleInstalled = true;
    if (auto report = tailscale_status_json(*command, time_limit)) {
      status.tailscaleRunning = backend_running(*report);
      name = tailnet_name(*report);
    }
    if (name && status.tailscaleRunning && serve_proxies_port(*command, port, time_limit)) {
      status.serveUrl = "https://" + *name;
    }
  }
  status.tailscaleDnsName = name;
  status.lanUrl = lan_url(port);
  status.relayUrl = relay_url();
  status.recommendedUrl = status.relayUrl ? status.relayUrl : status.serveUrl ? status.serveUrl : status.lanUrl;
  return status;
}

Json pair_payload(std::string url, std::string workspace) {
  Json payload = Json::object();
  payload["url"] = std::move(url);
  payload["workspace"] = std::move(workspace);
  payload["v"] = 1;
  return payload;
}

}  // namespace qv::gateway::ops

template <>
struct qv::json::RecordFields<qv::gateway::ops::RemoteStatus> {
  using T = qv::gateway::ops::RemoteStatus;
  static constexpr std::string_view name = "RemoteStatus";
  static constexpr auto fields = std::make_tuple(
      nullable("relayUrl", &T::relayUrl), required("tailscaleInstalled", &T::tailscaleInstalled),
      required("tailscaleRunning", &T::tailscaleRunning), nullable("tailscaleDnsName", &T::tailscaleDnsName),
      nullable("serveUrl", &T::serveUrl), nullable("lanUrl", &T::lanUrl),
      nullable("recommendedUrl", &T::recommendedUrl));
};

QV_JSON_RECORD_CODEC(qv::gateway::ops::RemoteStatus)
