#include "gateway/src/ops/remote_access.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qv::gateway::ops {
namespace {

// A status listing of a large tailnet is a few hundred kilobytes; anything far beyond is not a
// Tailscale we understand, and reading it unbounded would let a broken command exhaust memory.
constexpr std::size_t kOutputLimit = 8 * 1024 * 1024;

struct CommandOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs `program` (looked up on PATH when it has no '/') with `args`. An error when it cannot start
// (the system's message), outgrows kOutputLimit or runs past `limit` (its whole group is then ended).
Result<CommandOutput> start_command(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  // Only what a command-line program needs to find its files and speak the operator's language: the
  // gateway's own secrets (token, relay id, database login, vault) never reach a child.
  options.env =
      scrubbed_environment({"LOGNAME", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ", "XDG_RUNTIME_DIR"});
  options.timeout = limit;
  options.kill_grace = std::chrono::milliseconds(500);
  options.capture_limit = kOutputLimit;
  auto run = run_process_blocking(std::move(options));
  if (!run) {
    const auto causes = run.error().causes();
    return fail("{}", causes.empty() ? run.error().message() : causes.back());
  }
  if (run->out_truncated || run->err_truncated) return fail("{} {}: output too large", program, args.front());
  if (run->end != ProcessEnd::Exited && run->end != ProcessEnd::Signaled) {
    return fail("{} {}: did not finish in time", program, args.front());
  }
  return CommandOutput{run->end == ProcessEnd::Exited ? run->exit_code : -1, std::move(run->out),
                       std::move(run->err)};
}

// The same where any failure only means "no answer".
std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  auto run = start_command(program, args, limit);
  if (!run) return std::nullopt;
  return std::move(*run);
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
std::optional<std::string> lan_url(std::uint16_t port, const std::string& probe_address) {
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
  if (::inet_pton(AF_INET, probe_address.c_str(), &remote.sin_addr) != 1) return std::nullopt;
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

// Only an address the gateway listens on is worth showing a phone.
std::optional<std::string> listening_lan_url(std::uint16_t port, const RemoteProbeOptions& options) {
  std::string bind = ascii_lower(trim_ascii(options.bind));
  if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') bind = bind.substr(1, bind.size() - 2);
  if (bind.empty() || bind == "localhost") return std::nullopt;
  const std::string digits = std::to_string(port);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, bind.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    if ((host >> 24) == 127) return std::nullopt;
    if (host == 0) return lan_url(port, options.lan_probe_address);
    return "http://" + bind + ":" + digits;
  }
  if (::inet_pton(AF_INET6, bind.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return lan_url(port, options.lan_probe_address);
    return "http://[" + bind + "]:" + digits;
  }
  return std::nullopt;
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

RemoteStatus remote_status(std::uint16_t port, const RemoteProbeOptions& options) {
  const auto time_limit = options.time_limit;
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
  status.lanUrl = listening_lan_url(port, options);
  status.relayUrl = relay_url();
  status.recommendedUrl = status.relayUrl   ? status.relayUrl
                          : status.serveUrl ? status.serveUrl
                                            : status.lanUrl;
  return status;
}

RemoteProbeOptions probe_options_from_env() {
  RemoteProbeOptions options;
  const std::string address(trim_ascii(env_text("QUORVESSAN_WORLD_LAN_PROBE_ADDRESS").value_or("")));
  if (!address.empty()) options.lan_probe_address = address;
  return options;
}

Result<RemoteStatus> run_setup(std::uint16_t port, const RemoteProbeOptions& options) {
  const auto limit = options.time_limit;
  auto command = find_tailscale(limit);
  if (!command) {
    return fail(
        "Tailscale is not installed. Install it from https://tailscale.com/download, sign in, then re-run "
        "`quorvessan-world remote setup`.");
  }
  auto report = tailscale_status_json(*command, limit);
  if (!report || !backend_running(*report)) {
    return fail(
        "Tailscale is installed but not connected. Open Tailscale and sign in, then re-run `quorvessan-world "
        "remote setup`.");
  }
  if (!serve_proxies_port(*command, port, limit)) {
    const std::string digits = std::to_string(port);
    auto current = start_command(*command, {"serve", "--bg", digits}, limit);
    if (!current) return fail(std::move(current.error()));
    if (current->exit_code != 0) {
      // Older Tailscale releases only know the long form of the command.
      auto older =
          start_command(*command, {"serve", "--bg", "https", "/", "http://127.0.0.1:" + digits}, limit);
      if (!older) return fail(std::move(older.error()));
      if (older->exit_code != 0) {
        return fail("tailscale serve failed: {}", trim_ascii(lossy_utf8(older->err)));
      }
    }
  }
  return remote_status(port, options);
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
