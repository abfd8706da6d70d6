#pragma once
// The vault API through the real binary: a gateway with a fresh HOME, called with its static token
// (principal "bearer") unless another token is given.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "common/json/value.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"

namespace qv::gateway::test {

struct VaultReply {
  int status = 0;
  std::string body;
  // When the client may try again, for a refusal that names a wait (Retry-After, whole seconds, never
  // less than what is left), counted from when the answer was read; then, for any other answer.
  std::chrono::steady_clock::time_point retry_at;
  // The body as JSON; null when it is not JSON (plain-text refusals, empty answers).
  Json json() const {
    if (body.empty()) return Json();
    try {
      return Json::parse(body);
    } catch (...) {
      return Json();
    }
  }
  std::string error() const {
    Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string();
  }
};

class VaultGateway {
 public:
  explicit VaultGateway(GatewayOptions options = {})
      : auth_(std::move(options)), token_(auth_.static_token()) {}

  // One vault request; `bearer` empty: the static token.
  VaultReply call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& bearer = "") {
    HttpReply r = auth_.call(method, target, body, bearer.empty() ? token_ : bearer);
    const auto wait = std::chrono::seconds(std::stoi("0" + r.header("Retry-After")));
    return VaultReply{r.status, r.body, std::chrono::steady_clock::now() + wait};
  }
  VaultReply post(const std::string& target, const Json& body, const std::string& bearer = "") {
    return call("POST", target, body.dump(), bearer);
  }

  std::filesystem::path vault_dir() { return auth_.process().home() / ".quorvessan-world" / "vaults"; }
  AuthGateway& auth() { return auth_; }
  GatewayProcess& process() { return auth_.process(); }

 private:
  AuthGateway auth_;
  std::string token_;
};

}  // namespace qv::gateway::test
