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

// `gateway_auth_token` in the data folder (~/.quorvessan-world), wherever the configuration file is:
// a secret belongs in the folder only its owner may open, not beside a file that may be kept
// anywhere (a shared folder, a repository).
std::filesystem::path gateway_token_path(const std::filesystem::path& data_folder);

// The local token kept in `token_file`: the trimmed content of the file when it is readable and not
// blank (a file that others may read is first tightened to 0600, with a warning); else the token of
// `earlier` (where an older gateway kept it), moved into `token_file` and removed there; otherwise a
// new token of 64 lower-case hex digits (two random UUIDs). Written atomically: a temporary file
// created with mode 0600 beside it, written, synced, renamed over the old one, folder synced. The
// token is never logged. Fails with the system error when the file cannot be written.
Result<std::string> provision_local_auth_token(const std::filesystem::path& token_file,
                                               const std::filesystem::path& earlier = {});

// A token the configuration did not carry: from the environment, or from the credential store, whose
// entry `forget` removes (null for a token that cannot move, as the environment's).
struct ConfiguredToken {
  std::string value;
  std::function<Status()> forget;
};

// Settles `config.auth_token` and applies the bind rules. `resolve` is asked only when the
// configuration carries no token (its answer, or nothing); a token it took from the credential store
// is written to `token_file` when that holds none, and then removed from the store (logged). Without
// a token the file's counts on any bind (provision_local_auth_token with `token_file` and `earlier`);
// only a loopback gateway makes a new one. A non-loopback gateway must have a token, and a static
// token there needs static principals. Refusals (naming where a token was looked for) and a token file
// that cannot be written are returned, with the texts the operator sees.
Status settle_gateway_token(config::AppConfig& config, const std::filesystem::path& token_file,
                            const std::function<std::optional<ConfiguredToken>()>& resolve,
                            const std::filesystem::path& earlier = {});

// The address the listener binds: 127.0.0.1 for "localhost" and for an empty bind (any case, blanks
// around), else the configured text, which must be an IP literal (an IPv6 one with or without
// brackets). `display` is "host:port" ("[v6]:port"). Fails with "Invalid bind address <bind>:<port>".
struct ListenAddress {
  std::string host;  // for the listener: the IP literal without brackets
  std::uint16_t port = 0;
  std::string display;  // for the log
};
Result<ListenAddress> listen_address(std::string_view bind, std::uint16_t port);

}  // namespace qv::gateway
