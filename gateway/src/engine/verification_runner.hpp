#pragma once
// The two checks a verification run performs: a shell command in a folder, and a GET of a web
// address. Both are bounded in time (1 to 300 seconds) and report (passed, code, logs); neither
// fails as a call: a launch failure, a time-out or a refused address is a failed check.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/files.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::verification {

enum class CheckKind { Shell, Url };

// "test", "shell", "command" -> Shell; "url", "browser" -> Url; trimmed, any letter case.
std::optional<CheckKind> parse_check_kind(std::string_view text);

// The time limit a check runs under: `requested` (120 when absent) clamped to 1..300 seconds.
uint64_t effective_limit_secs(std::optional<uint64_t> requested);

struct CheckResult {
  bool passed = false;
  std::optional<int64_t> code;  // exit code of a command that exited, HTTP status of an answer
  std::string logs;
};

// Runs `sh -c command` in its own process group with the child-process helper's scrubbed
// environment, in the opened folder `cwd` when given (the gateway's own working folder without). At
// the limit the whole group (the command's children too) is ended. Output is capped while it is
// read, long before the stored logs are cut.
boost::asio::awaitable<CheckResult> run_shell(std::string command, std::shared_ptr<const FileDescriptor> cwd,
                                              uint64_t limit_secs);

struct UrlCheckOptions {
  // Lets the check reach addresses of this machine: only for tests whose fake server listens on
  // 127.0.0.1. Private, link-local and other reserved addresses stay refused.
  bool allow_loopback = false;
};

// One GET of `url` (http or https only, redirects followed only to http or https, every address
// dialled checked by the address guard). Passed for a final status 200..399; the body is not kept.
boost::asio::awaitable<CheckResult> run_url_check(HttpClient& client, std::string url, uint64_t limit_secs,
                                                  UrlCheckOptions options);

// Where a shell check may run for `entity`: the canonical forms of its existing `localPath`,
// `defaultWorkspaceRoot` and setup `repoPath`, duplicates dropped.
std::vector<std::filesystem::path> entity_roots(const Entity& entity);

// Whether canonical `path` is `root` or lies under it, compared by whole path components (so
// "/srv/app-old" is not inside "/srv/app").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qv::gateway::verification
