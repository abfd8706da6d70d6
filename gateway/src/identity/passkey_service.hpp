#pragma once
// The passkey ceremonies of one gateway process: a start hands out options and a state id, the
// matching finish verifies the client's answer against that state. Pending states live only in
// memory, at most five minutes, and each is consumed by the first finish that names it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/identity/webauthn.hpp"

namespace qv::gateway::identity {

class PasskeyService {
 public:
  static constexpr int64_t kLifetimeSeconds = 300;

  // Errors: "invalid PASSKEY_RP_ORIGIN: …", "webauthn builder: …".
  static Result<std::shared_ptr<PasskeyService>> create(std::string_view rp_id, std::string_view rp_origin,
                                                        std::shared_ptr<Clock> clock = system_clock());

  const webauthn::RelyingParty& relying_party() const { return rp_; }

  // (state id, {"publicKey": creation options}). The user handle is the user id's 16 UUID bytes, or
  // random bytes when the id is no UUID. `existing` become the exclusion list.
  Result<std::pair<std::string, Json>> start_register(const std::string& user_id,
                                                      const std::string& user_name,
                                                      const std::vector<webauthn::Credential>& existing);
  // The new credential; the state is consumed whatever the outcome, also when `user_id` is not the
  // account that started the ceremony.
  Result<webauthn::Credential> finish_register(const std::string& state_id, const std::string& user_id,
                                               const webauthn::RegistrationResponse& response);

  // (state id, {"publicKey": request options}) allowing exactly `allowed`.
  Result<std::pair<std::string, Json>> start_auth(const std::string& user_id,
                                                  std::vector<webauthn::Credential> allowed);
  // (the user id given at start, the result); the state is consumed whatever the outcome.
  Result<std::pair<std::string, webauthn::AuthenticationResult>> finish_auth(
      const std::string& state_id, const webauthn::AssertionResponse& response);

  PasskeyService(webauthn::RelyingParty rp, std::shared_ptr<Clock> clock);

 private:
  template <class V>
  struct Entry {
    V value;
    int64_t created = 0;
  };
  struct RegistrationCeremony {
    webauthn::RegistrationState state;
    std::string user_id;
  };
  struct AuthCeremony {
    webauthn::AuthenticationState state;
    std::string user_id;
  };
  template <class V>
  struct ShardedMap {
    struct Shard {
      std::mutex mutex;
      std::unordered_map<std::string, Entry<V>> entries;
    };
    std::array<Shard, 16> shards;
    Shard& shard_for(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }
  };

  int64_t now_seconds() const;
  void sweep();

  webauthn::RelyingParty rp_;
  std::shared_ptr<Clock> clock_;
  ShardedMap<RegistrationCeremony> registrations_;
  ShardedMap<AuthCeremony> authentications_;
};

}  // namespace qv::gateway::identity
