/*
 * Runs WebAuthn registration and sign-in as two-step ceremonies, leaving the cryptographic checks
 * to `webauthn`. A start sweeps out stale entries, builds a challenge state and the client options
 * from it, and files the state with the user id under a fresh id. The matching finish takes that
 * entry out of its shard, checks its age and passes the state to the verifier. Registrations and
 * sign-ins sit in separate sharded maps, so an id of one kind is unknown to the other. Shard
 * mutexes cover map access only, never the verification.
 */
#include "gateway/src/identity/passkey_service.hpp"

#include <openssl/rand.h>

#include "common/ids.hpp"

namespace qv::gateway::identity {
namespace {

// Drops dashes and braces wherever they stand, then wants exactly 32 hex digits of either case;
// anything else gives none.
std::optional<std::string> uuid_bytes(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    hex += c;
  }
  // Must come before the length check: with its prefix a URN would leave 41 characters, not 32.
  if (text.starts_with("urn:uuid:")) return uuid_bytes(text.substr(9));
  if (hex.size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string random_handle() {
  std::string out(16, '\0');
  // Ends the process rather than carry on with a handle that is not random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 16) != 1) std::abort();
  // Sets the version 4 and variant bits of a UUID: 0xFF would become 0x4F here and 0xBF in byte 8.
  out[6] = static_cast<char>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<char>((out[8] & 0x3F) | 0x80);
  return out;
}

}  // namespace

Result<std::shared_ptr<PasskeyService>> PasskeyService::create(std::string_view rp_id,
                                                               std::string_view rp_origin,
                                                               std::shared_ptr<Clock> clock) {
  auto rp = webauthn::make_relying_party(rp_id, rp_origin);
  if (!rp) return fail(rp.error());
  return std::make_shared<PasskeyService>(std::move(*rp), std::move(clock));
}

PasskeyService::PasskeyService(webauthn::RelyingParty rp, std::shared_ptr<Clock> clock)
    : rp_(std::move(rp)), clock_(std::move(clock)) {}

int64_t PasskeyService::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

// Keeps the same limit as the finishes: an entry aged 300 s stays, one aged 301 s goes. It locks
// every shard in turn and the mutexes are not recursive, so a caller must not hold a shard lock.
void PasskeyService::sweep() {
  const int64_t cutoff = now_seconds() - kLifetimeSeconds;
  const auto prune = [cutoff](auto& map) {
    for (auto& shard : map.shards) {
      std::lock_guard lock(shard.mutex);
      std::erase_if(shard.entries, [cutoff](const auto& kv) { return kv.second.created < cutoff; });
    }
  };
  prune(registrations_);
  prune(authentications_);
}

Result<std::pair<std::string, Json>> PasskeyService::start_register(
    const std::string& user_id, const std::string& user_name,
    const std::vector<webauthn::Credential>& existing) {
  sweep();
  std::string handle = uuid_bytes(user_id).value_or(random_handle());
  webauthn::RegistrationState state = webauthn::start_registration(std::move(handle), existing);
  // Built while `state` is still whole; it is moved into the map below.
  Json options = webauthn::creation_options(rp_, state, user_name);
  std::string id = new_uuid_simple();
  auto& shard = registrations_.shard_for(id);
  {
    std::lock_guard lock(shard.mutex);
    shard.entries[id] =
        Entry<RegistrationCeremony>{RegistrationCeremony{std::move(state), user_id}, now_seconds()};
  }
  return std::make_pair(std::move(id), std::move(options));
}

Result<webauthn::Credential> PasskeyService::finish_register(const std::string& state_id,
                                                             const std::string& user_id,
                                                             const webauthn::RegistrationResponse& response) {
  std::optional<Entry<RegistrationCeremony>> entry;
  {
    auto& shard = registrations_.shard_for(state_id);
    std::lock_guard lock(shard.mutex);
    // Extracting under the lock gives the entry to a single caller: of two racing finishes the
    // second finds nothing, so one challenge cannot be answered twice.
    auto node = shard.entries.extract(state_id);
    if (!node.empty()) entry = std::move(node.mapped());
  }
  if (!entry) return fail("unknown or expired registration state");
  // Needed besides the sweep, which runs only at a start and so can leave an old entry in place.
  if (now_seconds() - entry->created > kLifetimeSeconds) return fail("registration challenge expired");
  if (entry->value.user_id != user_id) return fail("registration was started by another account");
  auto credential = webauthn::finish_registration(rp_, response, entry->value.state);
  if (!credential) return fail("finish registration: " + credential.error().joined());
  return credential;
}

Result<std::pair<std::string, Json>> PasskeyService::start_auth(const std::string& user_id,
                                                                std::vector<webauthn::Credential> allowed) {
  sweep();
  webauthn::AuthenticationState state = webauthn::start_authentication(std::move(allowed));
  Json options = webauthn::request_options(rp_, state);
  std::string id = new_uuid_simple();
  auto& shard = authentications_.shard_for(id);
  {
    std::lock_guard lock(shard.mutex);
    shard.entries[id] = Entry<AuthCeremony>{AuthCeremony{std::move(state), user_id}, now_seconds()};
  }
  return std::make_pair(std::move(id), std::move(options));
}

// Unlike `finish_register` it has no user id to compare; the caller learns the account from the
// stored entry.
Result<std::pair<std::string, webauthn::AuthenticationResult>> PasskeyService::finish_auth(
    const std::string& state_id, const webauthn::AssertionResponse& response) {
  std::optional<Entry<AuthCeremony>> entry;
  {
    auto& shard = authentications_.shard_for(state_id);
    std::lock_guard lock(shard.mutex);
    auto node = shard.entries.extract(state_id);
    if (!node.empty()) entry = std::move(node.mapped());
  }
  if (!entry) return fail("unknown or expired authentication state");
  if (now_seconds() - entry->created > kLifetimeSeconds) return fail("authentication challenge expired");
  auto result = webauthn::finish_authentication(rp_, response, entry->value.state);
  if (!result) return fail("finish authentication: " + result.error().joined());
  return std::make_pair(std::move(entry->value.user_id), std::move(*result));
}

}  // namespace qv::gateway::identity
