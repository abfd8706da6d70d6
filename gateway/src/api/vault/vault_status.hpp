#pragma once
// The state of a caller's vault as the vault API reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "credentials/vault_file.hpp"
#include "gateway/src/api/vault/vault_api.hpp"

namespace qv::gateway::api::vault_api {

struct StatusResponse {
  bool initialized = false;
  bool unlocked = false;
  std::optional<uint64_t> locksInSeconds;  // absent while locked
  uint64_t idleTimeoutSeconds = 0;
  // Empty when the file does not exist or its method list cannot be read.
  std::vector<credentials::UnlockMethodInfo> unlockMethods;
};

// The status followed by the new vault's first recovery code: the one place it is ever shown.
struct InitResponse {
  bool initialized = false;
  bool unlocked = false;
  std::optional<uint64_t> locksInSeconds;
  uint64_t idleTimeoutSeconds = 0;
  std::vector<credentials::UnlockMethodInfo> unlockMethods;
  std::string recoveryCode;

  static InitResponse of(StatusResponse status, std::string recovery_code);
};

// The caller's status; 503 without a vault manager. Locks a vault idle for the limit first (through
// the manager's handle) without restarting its idle clock. Reads the file on the blocking pool.
boost::asio::awaitable<Extracted<StatusResponse>> status_for(const VaultCall& call);

}  // namespace qv::gateway::api::vault_api

QV_JSON_CODEC(qv::gateway::api::vault_api::StatusResponse);
QV_JSON_CODEC(qv::gateway::api::vault_api::InitResponse);
