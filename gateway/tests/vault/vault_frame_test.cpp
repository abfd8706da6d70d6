// The vault API's frame in-process: its refusals, its error mapping and its key decoding.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/result.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/api/vault/vault_api.hpp"
#include "gateway/src/vault/vault_manager.hpp"
#include "gateway/tests/support/dispatch.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
namespace vault_api = api::vault_api;

// Exercises the vault routes, their error mapping and their key decoding by handing requests
// straight to a router. Each routing test builds its own Router and sends requests through one
// helper, which adds a JSON content type only when there is a body and signs the caller in as
// "alice" by default. An absent principal leaves the request without auth, while an empty one
// signs in a caller with no name, and the routes answer the two differently. The status test alone
// wires in a real manager, over a temporary folder; the last two tests call the mapping and
// decoding functions directly.
Response send(const Router& router, const std::string& method, const std::string& target,
              const std::string& body, std::optional<std::string> principal = "alice") {
  Request req = test::make_request(method, target, body);
  if (!body.empty()) req.headers.add("Content-Type", "application/json");
  if (principal) req.auth = AuthContext{*principal, "default", AuthKind::Static};
  return test::dispatch(router, req);
}

TEST(VaultFrame, WithoutAManagerEveryRouteWhoseBodyParsedAnswers503) {
  Router router;
  vault_api::vault_routes(router, ServerState::initial("sqlite"));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each body here has to parse and name its required fields, because the extractors run before
  // the missing manager is noticed; a malformed body would answer 400 or 422 and hide the 503.
  const std::vector<Case> cases = {
      {"GET", "/api/vault/status", ""},
      {"POST", "/api/vault/init", R"({"masterPassword":"pw"})"},
      {"POST", "/api/vault/unlock", R"({"masterPassword":"pw"})"},
      {"POST", "/api/vault/unlock/key", R"({"methodId":"m","key":"k"})"},
      {"POST", "/api/vault/unlock/recovery", R"({"recoveryCode":"c"})"},
      {"POST", "/api/vault/lock", ""},
      {"POST", "/api/vault/change-password", R"({"currentPassword":"a","newPassword":"b"})"},
      {"GET", "/api/vault/unlock-methods", ""},
      {"DELETE", "/api/vault/unlock-methods/x", ""},
      {"POST", "/api/vault/recovery-code", ""},
      {"GET", "/api/vault/audit", ""},
      {"GET", "/api/vault/health", ""},
  };
  for (const auto& c : cases) {
    Response r = send(router, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target;
    EXPECT_EQ(r.body, R"({"error":"vault is not configured"})") << c.target;
    EXPECT_EQ(r.content_type, "application/json");
  }
  // The extractors come first, manager or not.
  EXPECT_EQ(send(router, "POST", "/api/vault/unlock", "{").status, 400);
  // Valid JSON without masterPassword is 422, while the broken JSON above is 400.
  EXPECT_EQ(send(router, "POST", "/api/vault/unlock", R"({"other":1})").status, 422);
  // Built by hand because send would add the Content-Type header, and its absence is what gives
  // the 415.
  Request plain = test::make_request("POST", "/api/vault/init", R"({"masterPassword":"pw"})");
  plain.auth = AuthContext{"alice", "default", AuthKind::Static};
  EXPECT_EQ(test::dispatch(router, plain).status, 415);
  // The random key touches no vault.
  EXPECT_EQ(send(router, "GET", "/api/vault/random-key", "").status, 200);
  // The route needs its caller; an empty principal names no vault.
  EXPECT_EQ(send(router, "GET", "/api/vault/status", "", std::nullopt).status, 500);
  // The empty string is a present optional, so auth is set and the request gets past the caller
  // check that answered 500 above.
  Response nameless = send(router, "GET", "/api/vault/status", "", "");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(nameless.body, R"({"error":"the vault needs a signed-in principal"})");
}

TEST(VaultFrame, BodiesOverTheRouteLimitAnswer413) {
  Router router;
  vault_api::vault_routes(router, ServerState::initial("sqlite"));
  // The JSON around the letters adds 21 bytes, so the body is just over kSmallBody rather than far
  // beyond it.
  const std::string big = R"({"masterPassword":")" + std::string(vault_api::kSmallBody, 'a') + R"("})";
  // By its declared length, before the body is read.
  Request declared = test::make_request("POST", "/api/vault/unlock", "");
  declared.auth = AuthContext{"alice", "default", AuthKind::Static};
  declared.headers.add("Content-Type", "application/json");
  // The request carries no body at all, so the 413 can come only from this header.
  declared.headers.add("Content-Length", std::to_string(big.size()));
  EXPECT_EQ(test::dispatch(router, declared).status, 413);
  // By its size, when no length was declared (a chunked body).
  EXPECT_EQ(send(router, "POST", "/api/vault/unlock", big).status, 413);
}

TEST(VaultFrame, StatusOfAVaultWhoseMethodsCannotBeRead) {
  char tmpl[] = "/tmp/qv-vault-frame-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so tmpl must be a writable array and dir
  // may be built from it only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto manager = std::make_shared<VaultManager>(dir);
  fs::create_directories(dir);
  // Bytes that may be a format-1 file (only its password tells): no method list, and still a status.
  std::string noise;
  // The % binds before the +, so the bytes run from 0x80 to 0xDF: i = 14 gives 98 % 96 = 2, hence
  // 0x82. With no ASCII byte among them the file cannot be read as JSON.
  for (int i = 0; i < 64; ++i) noise += static_cast<char>(0x80 + i * 7 % 96);
  // The file is named after the default principal of send. The temporary stream closes at the end
  // of the statement, so the bytes are on file before the request reads them.
  std::ofstream(dir / "alice.json") << noise;
  Router router;
  vault_api::vault_routes(router, ServerState::initial("sqlite").with_vault_manager(manager));
  Response r = send(router, "GET", "/api/vault/status", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"initialized":true,"unlocked":false,"idleTimeoutSeconds":900,"unlockMethods":[]})");
  // Too few bytes for any format: damaged, and said so with what to do.
  std::ofstream(dir / "alice.json", std::ios::trunc) << "not a vault";
  // The same manager now gives another answer, so status has to look at the file again on each
  // request rather than keep what it found the first time.
  r = send(router, "GET", "/api/vault/status", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("is damaged: it holds 11 bytes"), std::string::npos) << r.body;
  fs::remove_all(dir);
}

TEST(VaultFrame, ErrorMapping) {
  struct Case {
    std::string message;
    int status;
  };
  // The status follows from the wording. The third message holds both "not found" and "locked",
  // and 404 wins; the fourth shows that the word "Locked" alone does not make a 423.
  const std::vector<Case> cases = {
      {"item not found: x", 404},
      {"Vault is locked; call unlock() first", 423},
      {"not found while locked", 404},
      {"Locked out", 400},
      {"master password must not be empty", 400},
  };
  for (const auto& c : cases) {
    Error e = Error("root cause").context(c.message);
    Response r = vault_api::vault_err(e);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, R"({"error":")" + c.message + R"("})");  // the top-level text alone
  }
  // A vault file the disk would not take is the server's trouble, said in words, never a 400.
  const struct {
    std::string os_error;
    std::string cause;
  } disk[] = {{"No space left on device (os error 28)", "no space left on the disk"},
              {"Read-only file system (os error 30)", "the data folder cannot be written to"},
              {"Input/output error (os error 5)", "the disk refused the write"}};
  // All three errors share one context, so the cause in the answer can only be chosen from the OS
  // text beneath it. Neither that text nor the path of the file may reach the client.
  for (const auto& d : disk) {
    Response r = vault_api::vault_err(
        Error(d.os_error).context("write temporary vault \"/home/v/vaults/u.json.tmp\""));
    EXPECT_EQ(r.status, 503) << d.os_error;
    EXPECT_NE(r.body.find("The vault could not be saved: " + d.cause), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("os error"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("/home/v/vaults"), std::string::npos) << r.body;
  }
}

TEST(VaultFrame, KeyDecoding) {
  const std::string key44 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Blanks, line ends and tabs around a pasted key are dropped before decoding.
  auto key = vault_api::decode_key(" \n" + key44 + "\t");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes()[31], 31);
  struct Case {
    std::string text;
    std::string error;
  };
  // 32 bytes are 256 bits, but 43 Base64 characters carry 258, so the last two bits must be zero
  // and one "=" must follow. The 24-character text is valid Base64 for 16 bytes, and the empty one
  // for none, so both fail on length instead.
  const std::vector<Case> cases = {
      {key44.substr(0, 43), "key must be base64"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "key must be base64"},  // non-zero trailing bits
      {"not base64 at all", "key must be base64"},
      {"AAECAwQFBgcICQoLDA0ODw==", "key must be 32 bytes"},
      {"", "key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto bad = vault_api::decode_key(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().body, R"({"error":")" + c.error + R"("})") << c.text;
  }
}

}  // namespace
}  // namespace qv::gateway
