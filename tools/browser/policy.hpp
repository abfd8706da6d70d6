#pragma once
// What a browser tab may load. One check judges both the address an agent asks a tab to open and
// every request the tab makes on its own (sub-resources, redirects, popups, workers, WebSocket
// handshakes); the interceptor holds the lists in force and the log of what was refused.
//
// Beyond the domain lists, two rules hold for every request whatever the lists say:
// - file:// is refused unless the file lies below one of the configured roots;
// - http(s) hosts are judged by the address they resolve to (loopback, private, link-local,
//   unspecified and IPv4-mapped forms refused), with a switch only tests turn on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/address_guard.hpp"
#include "common/json/value.hpp"
#include "tools/tool.hpp"

namespace qv::tools::browser {

// A failure of the browser tool: an upper-case code beginning with "BROWSER_" and a sentence.
struct ErrorPair {
  std::string code;
  std::string message;
  bool operator==(const ErrorPair&) const = default;
};

using DomainList = std::vector<std::string>;

// The normalised URL `url` may be opened as, judged by scheme and host name against the lists.
// No side effects. Addresses and file roots are judged separately (`NavigationGuard`).
tl::expected<std::string, ErrorPair> check_navigation_url(const std::optional<DomainList>& allowed,
                                                          const DomainList& denied, std::string_view url);

// True when an entry of `list` (trimmed, lower-cased, non-blank) equals `host` or is a parent domain
// of it.
bool host_allowed(std::string_view host, const DomainList& list);

// The rules that do not depend on the lists.
struct NavigationGuard {
  // file:// URLs are allowed only below these folders (compared in canonical form); none: never.
  std::vector<std::filesystem::path> file_roots;
  // Which resolved addresses an http(s) request may reach. Loopback only for tests' fixtures.
  AddressGuardOptions addresses;
};

// Whether the file:// URL `url` names a file below one of `roots` ("..", links and percent-escapes
// resolved first). Any other URL answers false.
bool file_url_allowed(std::string_view url, const std::vector<std::filesystem::path>& roots);

// The host of an http(s) URL (without brackets for IPv6), or none.
std::optional<std::string> url_host(std::string_view url);

// The numeric addresses `host` resolves to (a numeric host is its own answer); none when the name
// does not resolve.
boost::asio::awaitable<std::optional<std::vector<std::string>>> resolve_host(std::string host, uint16_t port);
// Whether every one of `addresses` may be reached under `options` (none at all: no).
bool all_addresses_allowed(const AddressGuardOptions& options, const std::vector<std::string>& addresses,
                           uint16_t port);
// `resolve_host`, kept only when `all_addresses_allowed`. Whoever connects afterwards dials these
// addresses and no others, so a name that answers differently the next time it is looked up
// reaches nothing new.
boost::asio::awaitable<std::optional<std::vector<std::string>>> permitted_addresses(
    std::string host, uint16_t port, AddressGuardOptions options);
// Whether `permitted_addresses` finds the host reachable.
boost::asio::awaitable<bool> host_addresses_allowed(std::string host, uint16_t port,
                                                    AddressGuardOptions options);

struct BlockedLog {
  static constexpr size_t kMaxUrls = 25;
  std::vector<std::string> urls;  // distinct, in first-blocked order
  uint64_t total = 0;
};

// Shared between a browser tool and the tasks that answer its tabs' paused requests.
class Interceptor {
 public:
  explicit Interceptor(NavigationGuard guard = {}) : guard_(std::move(guard)) {}

  void set_policy(std::optional<DomainList> allowed, DomainList denied);
  // The list check plus the file-root rule; the address rule is `addresses_allowed`.
  bool allows(std::string_view url) const;
  // For an http(s) or ws(s) URL, whether its host resolves only to reachable addresses; true for
  // other schemes (they are judged by `allows`).
  boost::asio::awaitable<bool> addresses_allowed(std::string url) const;
  // `allows` then `addresses_allowed`.
  boost::asio::awaitable<bool> permits(std::string url) const;
  // How a connection for an http(s) or ws(s) URL is judged: refused by the lists or the address
  // rule, or admitted with the judged addresses (the only ones it may dial), or unresolved when its
  // name has no address (nothing to dial, nothing refused). Any other scheme is refused.
  struct Admission {
    enum class Verdict { Admitted, Refused, Unresolved } verdict = Verdict::Refused;
    std::vector<std::string> addresses;
  };
  boost::asio::awaitable<Admission> admit(std::string url) const;

  void record_block(std::string_view url);
  // The log so far; an empty one is left behind.
  BlockedLog take_blocked();

  const NavigationGuard& guard() const { return guard_; }

 private:
  NavigationGuard guard_;
  mutable std::shared_mutex policy_mutex_;
  std::optional<DomainList> allowed_;
  DomainList denied_;
  std::mutex log_mutex_;
  BlockedLog log_;
};

// Sets "blocked" (and "blocked_count" when some URLs were not listed) on an object value.
void attach_blocked(Json& value, BlockedLog log);

// The tool's error object with the blocked keys added.
ToolResult blocked_error_result(std::string_view code, std::string_view message, BlockedLog log);

ToolResult ok_result(const Json& value);
ToolResult error_result(std::string_view code, std::string_view message);
ToolResult error_result(const ErrorPair& e);
std::string compact(const Json& value);

// The string member `key` when its trimmed text is not blank (returned untrimmed).
tl::expected<std::string, ErrorPair> required_str(const Json& args, std::string_view key,
                                                  std::string_view action);
ErrorPair no_page_error();

// The variable's value trimmed; none when unset, not UTF-8, or blank.
std::optional<std::string> env_non_empty(const char* name);

// The `_policy` member of a call's arguments, as the host adds it.
struct BrowserPolicyOverride {
  std::optional<DomainList> allowed_domains;
  DomainList denied_domains;
  std::optional<std::string> screenshot_dir;
};

// None when the value cannot be read (wrong types, a null deny list).
//
// A repeated key would make the override unreadable too, but a parsed value holds each key once
// (the parser keeps the last), so no reader of a value can see one. It is sound all the same:
// the only `_policy` a browser tool reads is the host's, built as a value; a `_policy` a model or a
// client wrote, however often and with whatever keys, is removed once its text is parsed (the
// runtime agents' policy provider and `mcp-browser`) or replaced (in-process runs).
std::optional<BrowserPolicyOverride> read_policy_override(const Json& value);

struct EffectiveDomains {
  std::optional<DomainList> allowed;
  DomainList denied;
};
EffectiveDomains effective_domains(const std::optional<DomainList>& allowed, const DomainList& denied,
                                   const std::optional<BrowserPolicyOverride>& override_);

}  // namespace qv::tools::browser
