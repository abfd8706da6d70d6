#pragma once
// Which static bearer token the gateway accepts, whether it may listen on the configured address at
// all, and the address it then listens on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"

namespace qv::gateway {

// The loopback rule is `is_loopback_bind` of gateway/src/server/auth.hpp, shared with the frame.

// `gateway_auth_token` in the folder of the configuration file ("." when the path has none).
std::filesystem::path gateway_token_path(std::string_view config_path);

// The local token: the trimmed content of the token file when it is readable and not blank (a file
// that others may read is first tightened to 0600, with a warning); otherwise a new token of 64
// lower-case hex digits (two random UUIDs) written atomically: a temporary file created with mode
// 0600 beside it, written, synced, renamed over the old one, folder synced. The token is never
// logged. Fails with the system error when the file cannot be written.
Result<std::string> provision_local_auth_token(std::string_view config_path);

// Settles `config.auth_token` and applies the bind rules. `resolve` is asked only when the
// configuration carries no token (its answer, or nothing). A loopback gateway without a token gets
// the local token file's; a non-loopback one must have a token, and a static token there needs
// static principals. Refusals and a token file that cannot be written are returned, with the texts
// the operator sees.
Status settle_gateway_token(config::AppConfig& config, std::string_view config_path,
                            const std::function<std::optional<std::string>()>& resolve);

// The address the listener binds: 127.0.0.1 for "localhost" and for an empty bind (any case, blanks
// around), else the configured text, which must be an IP literal (an IPv6 one with or without
// brackets). `display` is "host:port" ("[v6]:port"). Fails with "Invalid bind address <bind>:<port>".
struct ListenAddress {
  std::string host;     // for the listener: the IP literal without brackets
  std::uint16_t port = 0;
  std::string display;  // for the log
};
Result<ListenAddress> listen_address(std::string_view bind, std::uint16_t port);

}  // namespace qv::gateway
