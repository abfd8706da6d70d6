/*
 * Runs one bounded check, a shell command or a web GET, and turns whatever way it ends into a
 * CheckResult whose logs say what happened. Both runners clamp the limit first and start from a
 * result that has not passed, so an early return is a failed check. entity_roots and path_within
 * serve the choice of a folder; run_shell works in the folder it is handed and consults neither.
 */
#include "gateway/src/engine/verification_runner.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/address_guard.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/state/verification_run.hpp"

namespace qv::gateway::verification {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultLimitSecs = 120;
constexpr uint64_t kMaxLimitSecs = 300;
// Per output stream. The stored logs keep 16,000 bytes; reading much more than that only costs
// memory, and a command that floods its output must not take the gateway's.
constexpr size_t kCaptureLimit = 256 * 1024;
constexpr int kMaxRedirects = 10;

bool web_scheme(std::string_view url) {
  const std::string lowered = ascii_lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

}  // namespace

std::optional<CheckKind> parse_check_kind(std::string_view text) {
  const std::string word = ascii_lower(trim_ascii(text));
  if (word == "test" || word == "shell" || word == "command") return CheckKind::Shell;
  if (word == "url" || word == "browser") return CheckKind::Url;
  return std::nullopt;
}

uint64_t effective_limit_secs(std::optional<uint64_t> requested) {
  // Absent gives 120, 0 gives 1 and 900 gives 300.
  return std::clamp<uint64_t>(requested.value_or(kDefaultLimitSecs), 1, kMaxLimitSecs);
}

boost::asio::awaitable<CheckResult> run_shell(std::string command, std::shared_ptr<const FileDescriptor> cwd,
                                              uint64_t limit_secs) {
  // Clamped here as well, so the time-out message names the limit that was really in force.
  const uint64_t limit = effective_limit_secs(limit_secs);
  ProcessOptions options;
  options.program = "sh";
  // The command is a single argument, which leaves quotes, pipes and variables to the shell.
  options.args = {"-c", std::move(command)};
  options.cwd_dir = std::move(cwd);
  options.timeout = std::chrono::seconds(limit);
  options.capture_limit = kCaptureLimit;
  // The check reaches its folder and nothing of the gateway's.
  options.sealed.emplace();
  auto ran = co_await run_process(std::move(options));

  CheckResult result;
  // An error here means that no command ran, so `code` stays empty and the launch error becomes
  // the log.
  if (!ran) {
    result.logs = fmt::format("failed to launch command: {}", ran.error().joined());
    co_return result;
  }
  // These ends return before the output is used: the logs then hold the limit and not what the
  // command had printed.
  if (ran->end == ProcessEnd::TimedOut || ran->end == ProcessEnd::IdleTimedOut ||
      ran->end == ProcessEnd::Cancelled) {
    result.logs = fmt::format("command timed out after {}s", limit);
    co_return result;
  }
  result.passed = ran->success();
  // Another kind of end leaves `code` empty, so it cannot be mistaken for an exit with 0.
  if (ran->end == ProcessEnd::Exited) result.code = ran->exit_code;
  result.logs = shell_check_logs(ran->out, ran->err);
  co_return result;
}

boost::asio::awaitable<CheckResult> run_url_check(HttpClient& client, std::string url, uint64_t limit_secs,
                                                  UrlCheckOptions options) {
  const uint64_t limit = effective_limit_secs(limit_secs);
  CheckResult result;
  // Refused before a request is built, so nothing is sent.
  if (!web_scheme(url)) {
    result.logs = fmt::format("GET {} failed: only http and https addresses are checked", url);
    co_return result;
  }
  HttpLimits limits;
  limits.total_timeout = std::chrono::seconds(limit);
  // The connect limit is only ever lowered: a long check keeps the client's own value when that is
  // shorter.
  limits.connect_timeout =
      std::min<std::chrono::milliseconds>(limits.connect_timeout, std::chrono::seconds(limit));
  // The body is not looked at: keep a little and stop the transfer there.
  limits.max_body_bytes = 64 * 1024;
  limits.truncate_at_max_body = true;
  limits.max_redirects = kMaxRedirects;
  // The first address was tested above, but a redirect target comes from the server and has to
  // pass the same test.
  limits.redirect_check = [](std::string_view target) -> Status {
    if (!web_scheme(target)) return fail("redirect to a non-web address refused: {}", target);
    return Status{};
  };
  AddressGuardOptions guard;
  guard.allow_loopback = options.allow_loopback;
  limits.address_policy = address_guard(std::move(guard));

  HttpRequest request;
  request.method = "GET";
  // Copied and not moved, because the log lines below still need the address.
  request.url = url;
  auto answer = co_await client.send(std::move(request), std::move(limits));
  if (!answer) {
    result.logs = fmt::format("GET {} failed: {}", url, answer.error().joined());
    co_return result;
  }
  // A 404 fails the check but is still an answer, so its status is recorded in `code`.
  result.passed = answer->status >= 200 && answer->status <= 399;
  result.code = answer->status;
  result.logs = fmt::format("GET {} -> {}", url, http_status_text(answer->status));
  co_return result;
}

std::vector<fs::path> entity_roots(const Entity& entity) {
  std::vector<fs::path> roots;
  for (const auto& setting : {entity.local_path, entity.default_workspace_root, entity.setup.repo_path}) {
    auto existing = existing_local_path(setting);
    if (!existing) continue;
    std::error_code ec;
    // Resolving links lets two settings that reach the same folder by different routes count as
    // one. A setting that cannot be resolved is skipped, so the list may be empty.
    fs::path canonical = fs::canonical(*existing, ec);
    if (ec) continue;
    if (std::find(roots.begin(), roots.end(), canonical) == roots.end())
      roots.push_back(std::move(canonical));
  }
  return roots;
}

// The comparison resolves nothing, which is why both paths must be canonical: "/srv/app/../etc"
// would match the root "/srv/app" component by component.
bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root reads as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    // A path shorter than the root ends here: "/srv" is not within "/srv/app".
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace qv::gateway::verification
