/*
 * Settles the static token from a fixed order of sources and refuses to start when the token and
 * the bind address do not fit together. The order is the configuration, the caller's resolver, the
 * token file, the earlier file and, on loopback, a new token. settle_gateway_token drives this and
 * writes the outcome into the configuration it is given, leaving the work on the two files to
 * provision_local_auth_token. Files are read through one helper that reports a missing and an
 * unreadable file alike, and written through one atomic helper. listen_address stands apart: it
 * only parses the bind text and touches neither token nor configuration.
 */
#include "gateway/src/startup/gateway_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/server/auth.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

// The logger is fetched on first use, not at program load, so it comes after run_gateway has set
// logging up.
std::shared_ptr<spdlog::logger> token_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

// Brings " LocalHost " and "localhost" to the same text, for comparisons and for the refusal
// messages.
std::string normalise_bind(std::string_view bind) {
  return ascii_lower(trim_ascii(bind));
}

// The file's text when it can be read (never through a symbolic link); tightens a file others can
// read to 0600 first.
std::optional<std::string> read_token_file(const fs::path& path) {
  // A missing file, a link as the last path component and a refused permission all end as no
  // value; callers cannot tell them apart.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Checked on the open descriptor, not on the path, so the file examined, tightened and read is
  // one and the same even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // 077 covers every group and other bit: 0644 leaves 044 and is tightened, 0600 leaves 0 and is
  // not touched. When fchmod fails the token is still read and used, with a warning.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) == 0) {
      token_log()->warn("gateway token file was readable by others; tightened to 0600 path={}",
                        path.string());
    } else {
      token_log()->warn("gateway token file is readable by others and cannot be tightened path={} error={}",
                        path.string(), std::strerror(errno));
    }
  }
  std::string text;
  char buf[512];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is repeated. Other errors drop what was gathered, so half a
      // token is not returned as a whole one.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The test follows the append, so with full 512-byte reads the loop ends at 66048 bytes, and
    // what was read so far is returned.
    if (text.size() > 64 * 1024) break;  // no token is that long; read no further
  }
  ::close(fd);
  return text;
}

// The token reaches the disk only inside a file that was 0600 from its creation.
Status write_token_file(const fs::path& path, std::string_view token) {
  auto written = write_file_atomic(path, token, {.mode = 0600});
  if (!written) return fail(written.error().error());
  return {};
}

constexpr const char* kSetTokenHint =
    "Set one explicitly with `quorvessan-world credentials set quorvessan_world.gateway.auth_token -` (it "
    "reads the "
    "token from standard input).";

std::optional<std::string> token_in(const fs::path& path) {
  if (auto text = read_token_file(path)) {
    // Trimming drops the newline an editor or a shell leaves: "abc\n" gives "abc". A file of
    // blanks only counts as holding no token.
    std::string token(trim_ascii(*text));
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

}  // namespace

fs::path gateway_token_path(const fs::path& data_folder) {
  return data_folder / "gateway_auth_token";
}

Result<std::string> provision_local_auth_token(const fs::path& token_file, const fs::path& earlier) {
  // A token already in the file wins over the earlier one and nothing is written, so restarts keep
  // the same token.
  if (auto token = token_in(token_file)) return *token;
  // The token clients already hold keeps working; the copy left in the old place goes.
  std::error_code ec;
  // When the configuration file lies in the data folder both paths name one file. Moving it onto
  // itself would end with the removal of the file just written, hence the comparison of resolved
  // paths.
  if (!earlier.empty() && fs::weakly_canonical(earlier, ec) != fs::weakly_canonical(token_file, ec)) {
    if (auto moved = token_in(earlier)) {
      // Written first and removed afterwards, so a failed write leaves the earlier copy in place.
      // A failed removal does not stop the start: the next one finds token_file first.
      if (auto s = write_token_file(token_file, *moved); !s) return fail(std::move(s.error()));
      fs::remove(earlier, ec);
      token_log()->info("gateway token moved from {} to {}", earlier.string(), token_file.string());
      return *moved;
    }
  }
  std::string token = new_uuid_simple() + new_uuid_simple();
  if (auto s = write_token_file(token_file, token); !s) return fail(std::move(s.error()));
  return token;
}

Status settle_gateway_token(config::AppConfig& config, const fs::path& token_file,
                            const std::function<std::optional<ConfiguredToken>()>& resolve,
                            const fs::path& earlier) {
  if (!config.auth_token && resolve) {
    auto resolved = resolve();
    if (resolved && !trim_ascii(resolved->value).empty()) {
      // Set before the file is tried, so a failure to copy the token below only warns and this
      // start still uses it.
      config.auth_token = std::string(trim_ascii(resolved->value));
      // An older wizard kept the token in the credential store: it moves into the file the README and
      // the first-run page name, once, when that file has none yet.
      if (resolved->forget && !token_in(token_file)) {
        // The store's entry is removed only once the file holds the token; a failed write
        // therefore leaves the entry where it was.
        if (auto s = write_token_file(token_file, *config.auth_token); !s) {
          token_log()->warn("the gateway token of the credential store could not be written to {}: {}",
                            token_file.string(), s.error().message());
        } else if (auto forgotten = resolved->forget(); !forgotten) {
          token_log()->warn(
              "gateway token copied from the credential store to {}; the store's entry {} could not be "
              "removed: {}",
              token_file.string(), credentials::kGatewayTokenEntry, forgotten.error().joined());
        } else {
          token_log()->info("gateway token moved from the credential store (entry {}) to {}",
                            credentials::kGatewayTokenEntry, token_file.string());
        }
      }
    }
  }
  const auto normalised = normalise_bind(config.bind);
  const bool loopback = is_loopback_bind(config.bind);
  // The token file counts on any bind: it is the gateway's token wherever the first start made it.
  if (!config.auth_token && !loopback && (token_in(token_file) || (!earlier.empty() && token_in(earlier)))) {
    // The condition first requires that one of the files yields a token, because provisioning
    // alone would make a new one where none exists.
    auto token = provision_local_auth_token(token_file, earlier);
    if (!token) {
      return fail("Failed to read the gateway auth token file {}: {}. {}", token_file.string(),
                  token.error().message(), kSetTokenHint);
    }
    config.auth_token = std::move(*token);
  }
  if (config.auth_token) {
    if (loopback || config.static_principals) return {};
    return fail(
        "Refusing to start: gateway is bound to non-loopback address `{}` with a static auth token. That "
        "token "
        "authenticates as a service principal with no account behind it, and "
        "`<secret>.<workspace>.<principal>` "
        "would impersonate any principal in any workspace. If that is intended, set `static_principals = "
        "true` "
        "under `[gateway.auth]` (or QUORVESSAN_WORLD_STATIC_PRINCIPALS=1). Otherwise bind to 127.0.0.1 and "
        "have "
        "users sign in with their own accounts.",
        normalised);
  }
  if (!loopback) {
    return fail(
        "Refusing to start: gateway is bound to non-loopback address `{}` with no auth token configured — "
        "the anonymous fallback would leave the API open to the network. No token was found in "
        "GATEWAY_AUTH_TOKEN, in the credential store's entry {} or in the file {}. Fix one of: start it "
        "once bound to 127.0.0.1 (which writes that file), set a token (`quorvessan-world credentials set "
        "quorvessan_world.gateway.auth_token -`) or bind to 127.0.0.1. (Own-auth session logins work "
        "regardless.)",
        normalised, credentials::kGatewayTokenEntry, token_file.string());
  }
  // Only a loopback bind without a token gets this far, which is why a new token may be made here.
  auto token = provision_local_auth_token(token_file, earlier);
  if (!token) {
    return fail("Failed to provision a local gateway auth token: {}. {}", token.error().message(),
                kSetTokenHint);
  }
  config.auth_token = std::move(*token);
  token_log()->info(
      "No gateway auth token configured; using auto-generated local token (kept in {}). Loopback-only.",
      token_file.string());
  return {};
}

Result<ListenAddress> listen_address(std::string_view bind, std::uint16_t port) {
  const auto normalised = normalise_bind(bind);
  std::string host =
      (normalised.empty() || normalised == "localhost") ? std::string("127.0.0.1") : std::string(bind);
  // make_address takes an IPv6 literal without brackets: "[::1]" has 5 characters, and substr(1,
  // 3) leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  // Names are not looked up, so a host name other than localhost fails here.
  if (ec) {
    return fail(Error(ec.message()).context(fmt::format("Invalid bind address {}:{}", bind, port)));
  }
  ListenAddress out;
  // Taken from the parsed address, so the text may differ from the configured one:
  // "0:0:0:0:0:0:0:1" becomes "::1", displayed with port 8080 as "[::1]:8080".
  out.host = address.to_string();
  out.port = port;
  out.display =
      address.is_v6() ? fmt::format("[{}]:{}", out.host, port) : fmt::format("{}:{}", out.host, port);
  return out;
}

}  // namespace qv::gateway
