// Items, one-time codes and scoped secrets of the vault API through the real binary.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/vault/vault_user_support.hpp"

namespace qv::gateway {
namespace {

using test::api_error;
using test::AuthGateway;
using test::HttpReply;
using test::VaultUser;

// Runs the item, one-time code and scoped secret routes as one signed-in user against a running
// gateway. Every test starts its own gateway and sets up alice's vault, so nothing stored or
// locked in one test is seen by another. Requests go out either through a call that expects
// success and returns the JSON, or through one that returns the raw reply for refusals. Within a
// test the steps build on each other: later expectations count on the items, secrets and lock
// state left by earlier ones. One-time codes are compared with a separate computation made here on
// OpenSSL's HMAC.
class VaultItemsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { alice_.init_vault(); }

  std::string create(const Json& item) {
    return alice_.ok("POST", "/api/vault/items", item, 201).value("id", "");
  }
  // Keeps the order of the listing, which callers compare as a whole. The query brings its own
  // "?".
  std::vector<std::string> names(const std::string& query = "") {
    std::vector<std::string> out;
    const Json listed = alice_.ok("GET", "/api/vault/items" + query);
    for (const auto& i : listed["items"]) out.push_back(i["name"]);
    return out;
  }

  AuthGateway gw_;
  // Built from gw_, so gw_ has to stay declared above it.
  VaultUser alice_{gw_, "alice"};
};

TEST_F(VaultItemsEndToEnd, CreateListReadReplaceAndDelete) {
  const std::string bank = create({{"kind", "login"},
                                   {"name", " Bank "},
                                   {"uris", {"https://bank.example"}},
                                   {"secret", {{"username", "me"}, {"password", "first"}, {"notes", "n"}}}});
  // Together the three items cover optional fields that are absent, empty and null: an absent
  // folder is listed as null, an empty one stays "", and a null scope counts as global.
  const std::string note =
      create({{"kind", "secure-note"}, {"name", "Note"}, {"scope", "entity:e1"}, {"folder", ""}});
  const std::string other =
      create({{"kind", "card"}, {"name", "Card"}, {"scope", nullptr}, {"favorite", true}});
  EXPECT_NE(bank, note);

  Json listed = alice_.ok("GET", "/api/vault/items")["items"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], " Bank ");  // stored untrimmed
  EXPECT_EQ(listed[0]["scope"], "global");
  EXPECT_TRUE(listed[0]["folder"].is_null());
  EXPECT_TRUE(listed[0]["sharedFrom"].is_null());
  EXPECT_EQ(listed[1]["folder"], "");
  EXPECT_EQ(listed[2]["favorite"], true);
  EXPECT_EQ(listed[0].dump().find("first"), std::string::npos) << "a listing never holds a secret";

  // Scope filters: exact "all", empty and absent list everything; a blank is the global scope.
  EXPECT_EQ(names("?scope=all").size(), 3u);
  EXPECT_EQ(names("?scope=").size(), 3u);
  EXPECT_EQ(names("?scope=%20"), (std::vector<std::string>{" Bank ", "Card"}));
  EXPECT_EQ(names("?scope=entity:e1"), std::vector<std::string>{"Note"});
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open. The word "all" is matched by exact case.
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/items?scope=ALL")).rfind("unknown scope \"ALL\"", 0),
            0u);
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/items?scope=entity:")), "scope name must not be empty");

  // The note was created without a secret, which reads back as an empty object rather than an
  // error.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/items/" + note), Json::object());
  // Replacing keeps only what the body holds, plus the history of the replaced password.
  EXPECT_EQ(alice_.call("PUT", "/api/vault/items/" + bank, Json{{"password", "second"}}).status, 204);
  Json secret = alice_.ok("GET", "/api/vault/items/" + bank);
  EXPECT_EQ(secret["password"], "second");
  EXPECT_FALSE(secret.contains("username"));
  ASSERT_EQ(secret["passwordHistory"].size(), 1u);
  EXPECT_EQ(secret["passwordHistory"][0]["password"], "first");
  // Sending the same password again adds no history entry, and the empty passwordHistory in the
  // body does not erase the one already kept.
  EXPECT_EQ(alice_
                .call("PUT", "/api/vault/items/" + bank,
                      Json{{"password", "second"}, {"passwordHistory", Json::array()}})
                .status,
            204);
  EXPECT_EQ(alice_.ok("GET", "/api/vault/items/" + bank)["passwordHistory"].size(), 1u);
  // A body that names none of the secret's fields keeps the secret (and says where a name changes);
  // the empty secret still clears it.
  const std::string notes_item =
      create({{"kind", "login"}, {"name", "Keep"}, {"secret", {{"username", "u"}, {"password", "p"}}}});
  const Json kept_before = alice_.ok("GET", "/api/vault/items/" + notes_item);
  HttpReply renamed = alice_.call("PUT", "/api/vault/items/" + notes_item, Json{{"name", "x"}});
  EXPECT_EQ(renamed.status, 422) << renamed.body;
  EXPECT_NE(api_error(renamed).find("/metadata"), std::string::npos) << renamed.body;
  // The whole secret is compared, so the refused request must not have changed it in part either.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/items/" + notes_item), kept_before);
  EXPECT_EQ(alice_.call("PUT", "/api/vault/items/" + notes_item, Json::object()).status, 204);
  EXPECT_FALSE(alice_.ok("GET", "/api/vault/items/" + notes_item).contains("username"));
  EXPECT_EQ(alice_.call("DELETE", "/api/vault/items/" + notes_item).status, 204);

  // Metadata: a folder set, then cleared by null, left alone when absent.
  const std::string meta = "/api/vault/items/" + bank + "/metadata";
  EXPECT_EQ(alice_.call("PUT", meta, Json{{"folder", "Money"}, {"favorite", true}}).status, 204);
  EXPECT_EQ(alice_.call("PUT", meta, Json{{"name", "Bank 2"}}).status, 204);
  // The second update named only the item, so the folder from the first one must still be there.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/items")["items"][0]["folder"], "Money");
  EXPECT_EQ(alice_.call("PUT", meta, Json{{"folder", nullptr}}).status, 204);
  listed = alice_.ok("GET", "/api/vault/items")["items"];
  EXPECT_TRUE(listed[0]["folder"].is_null());
  EXPECT_EQ(listed[0]["name"], "Bank 2");
  EXPECT_EQ(listed[0]["favorite"], true);
  EXPECT_EQ(api_error(alice_.call("PUT", meta, Json{{"name", "  "}})), "item name must not be empty");
  // The blank name was refused by its own message on an item that exists; here the missing item is
  // reported first.
  EXPECT_EQ(alice_.call("PUT", "/api/vault/items/nope/metadata", Json{{"name", "  "}}).status, 404);

  // Moving, then deleting.
  EXPECT_EQ(alice_.call("PUT", "/api/vault/items/" + other + "/scope", Json{{"scope", "project:p"}}).status,
            204);
  EXPECT_EQ(names("?scope=project:p"), std::vector<std::string>{"Card"});
  Json audit = alice_.ok("GET", "/api/vault/audit")["entries"];
  // The audit lists the newest entry first, so index 0 is the move just made.
  EXPECT_EQ(audit[0]["action"], "item.moved");
  EXPECT_EQ(audit[0]["detail"], "Card \u2192 project:p");
  EXPECT_EQ(alice_.call("DELETE", "/api/vault/items/" + note).status, 204);
  HttpReply gone = alice_.call("GET", "/api/vault/items/" + note);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(api_error(gone), "item not found: " + note);
  // Deleting an item a second time is 404, unlike a scoped secret, where deleting something absent
  // answers 204.
  EXPECT_EQ(alice_.call("DELETE", "/api/vault/items/" + note).status, 404);
  EXPECT_EQ(names(), (std::vector<std::string>{"Bank 2", "Card"}));
}

TEST_F(VaultItemsEndToEnd, RefusalsComeInTheirOrder) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;  // the ApiError message; nullptr for a plain-text refusal
  };
  // A body that does not fit the expected shape (unknown or missing kind, a field given twice) is
  // a 422 in plain text, while a well-formed body with an unacceptable value is a 400 with a
  // message. A query parameter given twice is a 400 in plain text. Only the 404 case needs the
  // vault's contents, and the locked pass depends on that.
  const Case cases[] = {
      {"POST", "/api/vault/items", R"({"kind":"login","name":"   "})", 400, "name is required"},
      {"POST", "/api/vault/items", R"({"kind":"password","name":"x"})", 422, nullptr},
      {"POST", "/api/vault/items", R"({"name":"x"})", 422, nullptr},
      {"POST", "/api/vault/items", R"({"kind":"login","name":"x","name":"y"})", 422, nullptr},
      {"POST", "/api/vault/items", R"({"kind":"login","name":"x","scope":"project:a/b"})", 400,
       "scope name may not contain '/'; use letters, digits, '.', '_' or '-'"},
      {"GET", "/api/vault/items?scope=a&scope=b", "", 400, nullptr},
      {"PUT", "/api/vault/items/x/scope", R"({"scope":"Entity:a"})", 400,
       "unknown scope \"Entity:a\"; expected \"global\", \"entity:<id>\" or \"project:<name>\""},
      {"GET", "/api/vault/items/none/totp", "", 404, "item not found: none"},
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      HttpReply r = alice_.call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << when << " " << c.method << " " << c.target << " " << c.body << ": "
                                    << r.body;
      // The message is compared only once the status fits, so an unexpected answer is reported by
      // its status and body alone.
      if (c.error && r.status == c.status) {
        EXPECT_EQ(api_error(r), c.error) << when << " " << c.target;
      }
    }
  };
  check("unlocked");
  // Checks of the request itself still come first while the vault is locked; the rest is 423.
  alice_.lock();
  for (const auto& c : cases) {
    HttpReply r = alice_.call(c.method, c.target, c.body);
    // The 404 marks the case that has to look inside the vault. A new case that does so but
    // expects another status would need its own branch here.
    if (c.status == 404) {
      EXPECT_EQ(r.status, 423);
      EXPECT_EQ(api_error(r), "vault is locked");
    } else {
      EXPECT_EQ(r.status, c.status) << "locked " << c.target << " " << c.body;
    }
  }
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/items")), "vault is locked");
  // A body that is too large for an item is refused before anything is read.
  alice_.unlock();
  // The notes alone are 2 * 1024 * 1024 = 2097152 characters. The vault was unlocked again first,
  // so the refusal is about size and not the lock.
  Json big{
      {"kind", "secure-note"}, {"name", "big"}, {"secret", {{"notes", std::string(2 * 1024 * 1024, 'x')}}}};
  EXPECT_EQ(alice_.call("POST", "/api/vault/items", big).status, 413);
}

// ---- one-time codes ----

std::string base32(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Only the lowest `bits` bits of the buffer are still to be written. At most 4 are left over
  // when the next 8 arrive, so 12 at a time are enough; older bits above them are masked away or
  // shifted out, which is well defined for an unsigned type.
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // For "12", the bits 00110001 give 00110 = 6, "G", and leave 001. With 00110010 behind them,
    // 00100 = 4 gives "E" and 11001 = 25 gives "Z", leaving a single 0.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right, and no "=" is added. 20 bytes are 160 bits
  // and fit 32 characters exactly; 32 bytes are 256 bits, which leave one bit over for a 52nd
  // character.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// RFC 4226's truncation over the RFC 6238 counter, written from the RFCs for this test.
std::string hotp(const std::string& key, const EVP_MD* md, uint64_t counter, int digits) {
  unsigned char msg[8];
  // Writes the counter as 8 bytes, highest first, by filling from the end. Counter 1 becomes seven
  // zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most,
  // inside even the 20 bytes of a SHA-1 MAC.
  const int offset = mac[len - 1] & 0x0f;
  // Masking the top bit leaves a 31-bit number, so the result does not depend on how a sign bit
  // would be treated.
  const uint32_t binary = (uint32_t{mac[offset]} & 0x7f) << 24 | uint32_t{mac[offset + 1]} << 16 |
                          uint32_t{mac[offset + 2]} << 8 | uint32_t{mac[offset + 3]};
  // Holds up to 9 digits: ten to the ninth fits in 32 bits, ten to the tenth does not.
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(binary % mod);
  // to_string drops leading zeros, which belong to the code: 7 with 6 digits must be "000007". The
  // remainder is below the modulus, so the subtraction cannot go under zero.
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST_F(VaultItemsEndToEnd, OneTimeCodesFollowTheRfc6238VectorsOfEachAlgorithm) {
  const std::string seed20 = "12345678901234567890";
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::string key;
    const char* vector_at_59;  // RFC 6238, appendix B
    int digits;
    uint64_t period;
  };
  // The seed is as long as the hash output, as the published vectors need: 20 bytes, 20 + 12 = 32,
  // and 3 * 20 + 4 = 64. The last row has no vector and covers 6 digits with a 60 second period
  // instead.
  const Case cases[] = {
      {"SHA1", EVP_sha1(), seed20, "94287082", 8, 30},
      {"SHA256", EVP_sha256(), seed20 + "123456789012", "46119246", 8, 30},
      {"SHA512", EVP_sha512(), seed20 + seed20 + seed20 + "1234", "90693936", 8, 30},
      {"SHA1", EVP_sha1(), seed20, nullptr, 6, 60},
  };
  for (const auto& c : cases) {
    if (c.vector_at_59) {
      // 59 / 30 is 1 in whole numbers, the time step of the vector. The helper is held to the
      // published code first, so that a later mismatch points at the gateway.
      ASSERT_EQ(hotp(c.key, c.md, 59 / 30, 8), c.vector_at_59) << "the test's own HOTP";
    }
    // The label writes the "@" as %40, and the account in the answer is expected decoded.
    const std::string uri = "otpauth://totp/Example:alice%40example.com?secret=" + base32(c.key) +
                            "&issuer=Example&algorithm=" + c.name + "&digits=" + std::to_string(c.digits) +
                            "&period=" + std::to_string(c.period);
    const std::string id = create({{"kind", "login"}, {"name", c.name}, {"secret", {{"totpSecret", uri}}}});
    // Asked again when a period boundary falls between the clock readings around the request.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t before = unix_now();
      Json code = alice_.ok("GET", "/api/vault/items/" + id + "/totp");
      const uint64_t after = unix_now();
      // With a period of 30, readings of 59 and 60 fall in steps 1 and 2, and the code could
      // belong to either, so the answer is dropped and asked for again.
      if (before / c.period != after / c.period) continue;
      EXPECT_EQ(code["code"], hotp(c.key, c.md, before / c.period, c.digits)) << c.name;
      EXPECT_EQ(code["period"], c.period);
      const uint64_t remaining = code["secondsRemaining"];
      // The countdown starts at the full period on a boundary and ends at 1; it does not show 0.
      EXPECT_GE(remaining, 1u);
      EXPECT_LE(remaining, c.period);
      EXPECT_EQ(code["issuer"], "Example");
      EXPECT_EQ(code["account"], "alice@example.com");
      break;
    }
  }

  // A bare Base32 secret, in lower case with blanks and hyphens, is SHA-1 / 6 digits / 30 s.
  std::string loose;
  const std::string upper = base32(seed20);
  // A hyphen goes before every fourth character and a blank before every eighth instead, so the
  // secret begins "gezd-gnbv ".
  for (size_t i = 0; i < upper.size(); ++i) {
    if (i > 0 && i % 4 == 0) loose += i % 8 == 0 ? " " : "-";
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    loose += static_cast<char>(std::tolower(static_cast<unsigned char>(upper[i])));
  }
  const std::string bare = create({{"kind", "login"}, {"name", "bare"}, {"secret", {{"totpSecret", loose}}}});
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t before = unix_now();
    Json code = alice_.ok("GET", "/api/vault/items/" + bare + "/totp");
    if (before / 30 != unix_now() / 30) continue;
    EXPECT_EQ(code["code"], hotp(seed20, EVP_sha1(), before / 30, 6));
    // A bare secret has no URI to take an issuer or account from, so both are null rather than
    // empty strings.
    EXPECT_TRUE(code["issuer"].is_null());
    EXPECT_TRUE(code["account"].is_null());
    break;
  }

  struct Refusal {
    Json secret;
    std::string error;
  };
  // Each of these is accepted when the item is created and refused only when a code is asked for.
  // A blank secret counts as none, and the algorithm is named in upper case whatever the URI
  // wrote.
  const Refusal refused[] = {
      {Json::object(), "this item has no TOTP secret"},
      {{{"totpSecret", "   "}}, "this item has no TOTP secret"},
      {{{"totpSecret", "otpauth://totp/x?secret=GEZDGNBV&algorithm=md5"}}, "unsupported TOTP algorithm: MD5"},
      {{{"totpSecret", "otpauth://totp/x?secret=GEZDGNBV&period=0"}}, "TOTP period must be non-zero"},
      {{{"totpSecret", "otpauth://totp/x?issuer=a"}}, "otpauth URI has no secret"},
  };
  for (const auto& r : refused) {
    const std::string id = create({{"kind", "login"}, {"name", "bad"}, {"secret", r.secret}});
    HttpReply reply = alice_.call("GET", "/api/vault/items/" + id + "/totp");
    EXPECT_EQ(reply.status, 400) << r.secret;
    EXPECT_EQ(api_error(reply), r.error);
  }
}

// ---- scoped secrets ----

TEST_F(VaultItemsEndToEnd, ScopedSecretsResolveThroughTheEntityThenTheGlobalScope) {
  // An empty scope leaves the field out of the body, which stores the secret as global. Setting
  // the same key again in one scope replaces its value, as the second SHARED of entity:a shows.
  auto set = [&](const std::string& scope, const std::string& key, const std::string& value) {
    Json body{{"key", key}, {"value", value}};
    if (!scope.empty()) body["scope"] = scope;
    HttpReply r = alice_.call("POST", "/api/vault/secrets", body);
    EXPECT_EQ(r.status, 204) << r.body;
  };
  set("project:p", "TOKEN", "p");
  set("entity:b", "ONLY_B", "b");
  set("", "API_KEY", "global key");
  set("", "SHARED", "global");
  set("entity:a", "SHARED", "entity a");
  set("entity:a", "SHARED", "entity a, second");

  // Exact scope only without resolve; the entity first, then global, with it.
  EXPECT_EQ(alice_.call("GET", "/api/vault/secrets/API_KEY?scope=entity:a").status, 404);
  Json resolved = alice_.ok("GET", "/api/vault/secrets/API_KEY?scope=entity:a&resolve=true");
  // The scope in the answer is the one asked for, not the global one where the value was found.
  EXPECT_EQ(resolved, (Json{{"key", "API_KEY"}, {"value", "global key"}, {"scope", "entity:a"}}));
  EXPECT_EQ(alice_.ok("GET", "/api/vault/secrets/SHARED?scope=entity:a&resolve=true")["value"],
            "entity a, second");
  // The scope is trimmed and "global" is matched in any case here, so the blanks and capitals
  // still find the global value.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/secrets/SHARED?scope=%20GLOBAL%20")["value"], "global");
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/secrets/NOPE?resolve=true")), "Key not found: NOPE");
  EXPECT_EQ(alice_.call("GET", "/api/vault/secrets/SHARED?resolve=yes").status, 400);

  // Two global secrets and one of entity:a make two variables, because the entity's SHARED covers
  // the global one. Secrets of entity:b and project:p stay out.
  EXPECT_EQ(
      alice_.ok("GET", "/api/vault/env?scope=entity:a"),
      (Json{{"scope", "entity:a"}, {"env", {{"API_KEY", "global key"}, {"SHARED", "entity a, second"}}}}));
  EXPECT_EQ(alice_.ok("GET", "/api/vault/env")["env"].size(), 2u);
  // Unlike env, the key listing does not merge: the global API_KEY is missing although the entity
  // can resolve it.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/secrets?scope=entity:a"),
            (Json{{"scope", "entity:a"}, {"keys", {"SHARED"}}}));

  Json scopes = alice_.ok("GET", "/api/vault/scopes")["scopes"];
  ASSERT_EQ(scopes.size(), 4u);
  // Global comes first although a project secret was stored before it. Its count is 2, API_KEY and
  // SHARED, since SHARED of entity:a is counted under its own scope.
  EXPECT_EQ(scopes[0], (Json{{"scope", "global"}, {"label", "Global"}, {"keyCount", 2}}));
  EXPECT_EQ(scopes[1]["scope"], "entity:a");
  EXPECT_EQ(scopes[1]["label"], "Entity \u00b7 a");
  EXPECT_EQ(scopes[2]["scope"], "entity:b");
  EXPECT_EQ(scopes[3]["scope"], "project:p");

  // Names are checked on writes only; deleting something absent is no failure.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/secrets", Json{{"key", "A-B"}, {"value", "x"}})),
            "environment variable name may not contain '-'");
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/secrets", Json{{"key", "1A"}, {"value", "x"}})),
            "environment variable name must not start with a digit");
  EXPECT_EQ(alice_.call("POST", "/api/vault/secrets", Json{{"key", "A"}}).status, 422);
  EXPECT_EQ(alice_.call("DELETE", "/api/vault/secrets/NOPE?scope=entity:zz").status, 204);
  EXPECT_EQ(alice_.call("DELETE", "/api/vault/secrets/ONLY_B?scope=entity:b").status, 204);
  // ONLY_B was the last secret of entity:b, so that scope drops out of the list and four become
  // three.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/scopes")["scopes"].size(), 3u);

  // Items count per scope, apart from secrets.
  create({{"kind", "login"}, {"name", "x"}, {"scope", "entity:a"}});
  create({{"kind", "login"}, {"name", "y"}, {"scope", "entity:a"}});
  create({{"kind", "login"}, {"name", "z"}});
  // entity:b and project:p do not appear, as no item was ever put there; the secrets of the listed
  // scopes do not raise itemCount.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/item-scopes"),
            (Json{{"scopes",
                   {{{"scope", "global"}, {"label", "Global"}, {"itemCount", 1}},
                    {{"scope", "entity:a"}, {"label", "Entity \u00b7 a"}, {"itemCount", 2}}}}}));

  // A bad scope is refused before the lock is looked at.
  alice_.lock();
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/env?scope=entity:")), "scope name must not be empty");
  // The same route with a well-formed scope gets as far as the lock, which shows the order of the
  // two checks.
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/env?scope=entity:a")), "vault is locked");
}

}  // namespace
}  // namespace qv::gateway
