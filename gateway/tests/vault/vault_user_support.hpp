#pragma once
// Vault routes through the real binary as signed-in accounts: each `VaultUser` registers an account of
// its own (so its own principal and vault) and calls the API with that account's token.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"

namespace qv::gateway::test {

inline constexpr const char* kMasterPassword = "master password of the test";

class VaultUser {
 public:
  VaultUser(AuthGateway& gw, const std::string& name) : gw_(gw) {
    Json account = gw.register_user(name, "correct horse battery");
    token_ = account.value("token", std::string());
    principal_ = account.value("userId", std::string());
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return gw_.call(method, target, body, token_);
  }
  HttpReply call(const std::string& method, const std::string& target, const Json& body) {
    return call(method, target, body.dump());
  }
  // The answer's JSON after checking its status.
  Json ok(const std::string& method, const std::string& target, const Json& body = Json(), int status = 200) {
    HttpReply r = body.is_null() ? call(method, target) : call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return r.body.empty() || r.status != status ? Json() : Json::parse(r.body);
  }
  // Sets the vault up (it is left unlocked) and answers the recovery code.
  std::string init_vault() {
    return ok("POST", "/api/vault/init", Json{{"masterPassword", kMasterPassword}}).value("recoveryCode", "");
  }
  void lock() { EXPECT_EQ(call("POST", "/api/vault/lock").status, 204); }
  void unlock() { ok("POST", "/api/vault/unlock", Json{{"masterPassword", kMasterPassword}}); }

  const std::string& principal() const { return principal_; }
  const std::string& token() const { return token_; }

 private:
  AuthGateway& gw_;
  std::string token_;
  std::string principal_;
};

// The `error` of an ApiError answer, or the status and body when the answer is something else.
inline std::string api_error(const HttpReply& r) {
  try {
    return Json::parse(r.body).at("error").get<std::string>();
  } catch (const std::exception&) {
    return "(" + std::to_string(r.status) + ") " + r.body;
  }
}

}  // namespace qv::gateway::test
