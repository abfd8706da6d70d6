#pragma once
// Web Push to browsers: a message encrypted for one subscription (aes128gcm content encoding with
// the subscription's P-256 key and auth secret) and the VAPID authorization (an ES256-signed token
// naming the push service's origin) that identifies this gateway to the push service.
//
// A browser subscription is stored as a push device whose platform is "web" and whose push token is
// the subscription's JSON: {"endpoint": "...", "keys": {"p256dh": "...", "auth": "..."}}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::gateway::webpush {

struct Subscription {
  std::string endpoint;
  std::string p256dh;  // the browser's public key: 65 bytes, uncompressed point
  std::string auth;    // the browser's auth secret: 16 bytes
};

// The subscription in a push token; an error names what is missing or malformed.
Result<Subscription> parse_subscription(std::string_view token);

// The gateway's VAPID key pair, from the base64url form of its 32-byte private key.
class VapidKey {
 public:
  static Result<VapidKey> from_private(std::string_view private_key_b64url);
  // The uncompressed public point, base64url (what browsers subscribe with).
  const std::string& public_key_b64url() const { return public_b64_; }
  // "vapid t=<jwt>, k=<public key>": the token names `endpoint`'s origin as its audience, expires
  // twelve hours after `now` and carries `subject` (a mailto: or https: contact).
  Result<std::string> authorization(std::string_view endpoint, std::string_view subject, Timestamp now) const;
  const std::string& private_raw() const { return private_; }

 private:
  std::string private_;  // 32 bytes
  std::string public_b64_;
};

// The aes128gcm body of `plaintext` for the subscription: salt, record size 4096, the sender's public
// key, then the single encrypted record. `sender_private` and `salt` are fresh random values unless
// given (tests pass the published example's).
Result<std::string> encrypt(const Subscription& to, std::string_view plaintext,
                            std::optional<std::string> sender_private = std::nullopt,
                            std::optional<std::string> salt = std::nullopt);

}  // namespace qv::gateway::webpush
