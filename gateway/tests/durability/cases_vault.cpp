// Crash rows for the vault. A restart locks it by design, so every check unlocks it again with the
// master password first; what an unlock, an export or a share changes on disk is its audit entry.

#include <algorithm>

#include <gtest/gtest.h>

#include "gateway/tests/durability/crash_run.hpp"

namespace qv::gateway::crash {
namespace vault_rows {

// Builds the rows that test whether the effects of vault requests outlive a crash and restart. A
// row names its route and can give a setup to run beforehand, a change to send and a check to make
// afterwards. These steps share nothing but the CrashRun: r.set keeps a value under a name, later
// requests spell it $name, and checks read it with r.var or take the change's own reply from
// r.answer(). Most changes go through unlocked(), which opens the vault first. The password here
// is the one that setups, changes and checks share, so they must all keep using this constant.
constexpr const char* kMaster = R"({"masterPassword":"crash master password"})";

// A vault made and left unlocked; its recovery code is "recovery".
void vault(CrashRun& r) {
  // The recovery code appears in the reply to init, so it is kept now for the row that unlocks
  // with it later.
  r.set("recovery", r.ok("POST", "/api/vault/init", kMaster).value("recoveryCode", ""));
}

// A vault with one login item ("item").
void vault_with_item(CrashRun& r) {
  vault(r);
  // No unlock is needed before this request, because vault() has just left the vault open.
  Json made = r.ok("POST", "/api/vault/items",
                   R"({"kind":"login","name":"Crash login","secret":{"username":"me","password":"first"}})");
  // The id is known from this reply alone; later paths and bodies refer to it as $item.
  r.set("item", made.value("id", ""));
}

// Works only while kMaster is still the vault's password, so the change-password row cannot use it
// in its check. Each call also counts as an unlock in the audit log, which unlock_audited relies
// on.
void unlock(CrashRun& r) {
  r.ok("POST", "/api/vault/unlock", kMaster);
}

// A change on the vault, which every start leaves locked: unlocked first, then the request.
std::function<HttpReply(CrashRun&)> unlocked(std::string method, std::string target, std::string body = "") {
  // The strings are moved into the closure because it runs long after this function has returned.
  // The lambda is not mutable and passes them on unchanged, so it can be called more than once.
  return [method = std::move(method), target = std::move(target), body = std::move(body)](CrashRun& r) {
    unlock(r);
    // The reply handed back is that of the request under test, not that of the unlock before it,
    // so r.answer() in a check refers to the right one.
    return r.call(method, target, body);
  };
}

// Unlocks by itself, so a check that starts with it needs no unlock of its own and can read the
// audit log straight afterwards.
Json items_after(CrashRun& r) {
  unlock(r);
  return r.get("/api/vault/items")["items"];
}

// How many audit entries of `action` the (unlocked) vault holds.
size_t audited(CrashRun& r, const std::string& action) {
  // A reply without "entries" counts as an empty log and gives 0. The list is held in a variable
  // so that begin and end below belong to the same container.
  Json entries = r.get("/api/vault/audit").value("entries", Json::array());
  // count_if returns a signed number; the cast lets callers compare it with unsigned values such
  // as 1u without a sign mismatch.
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                           [&](const Json& e) { return e.value("action", "") == action; }));
}

// The unlocks so far ("unlocks"), counted before the vault is locked for an unlock row.
void locked_vault(CrashRun& r) {
  vault(r);
  // Must come before the lock below, since audited() reads from an unlocked vault. CrashRun keeps
  // text, hence to_string here and stoul in unlock_audited.
  r.set("unlocks", std::to_string(audited(r, "vault.unlocked")));
  EXPECT_EQ(r.call("POST", "/api/vault/lock").status, 204);
}

// The unlock under test and the check's own are both in the audit log.
void unlock_audited(CrashRun& r) {
  unlock(r);
  // If setup stored 1, the unlock under test makes 2 and the one on the line above makes 3, so at
  // least 1 + 2 is required. With the tested entry lost the log would hold 2 and the check would
  // fail. At least, rather than exactly, leaves room for further unlocks along the way.
  EXPECT_GE(audited(r, "vault.unlocked"), std::stoul(r.var("unlocks")) + 2);
}

// A key unlock method ("method", its key "key").
void vault_with_key_method(CrashRun& r) {
  vault(r);
  Json random = r.get("/api/vault/random-key");
  // The same key is registered below and sent again as $key when the vault is unlocked with it, so
  // both must come from this one reply; asking for another random key would not match.
  r.set("key", random.value("keyB64", ""));
  Json added =
      r.ok("POST", "/api/vault/unlock-methods",
           Json{{"kind", "passkey"},
                {"label", "Crash laptop"},
                {"key", random.value("keyB64", "")},
                {"params", {{"prfSaltB64", random.value("saltB64", "")}, {"credentialIdB64", "Y3JlZA=="}}}}
               .dump());
  r.set("method", added.value("id", ""));
}

// Does not unlock, and neither do the two checks that call it, so they read the list of methods
// from the vault as the restart left it.
bool method_listed(CrashRun& r, const std::string& id) {
  return lists(r.get("/api/vault/unlock-methods")["methods"], "id", id);
}

// This vault's own public key ("public_key") and a share of the item to it ("envelope").
void shared_item(CrashRun& r) {
  vault_with_item(r);
  // Has to be stored before the share is requested, because the body below names it as
  // $public_key. Sharing to the vault's own key lets the same vault accept the envelope later.
  r.set("public_key", r.get("/api/vault/public-key").value("publicKey", ""));
  Json envelope =
      r.ok("POST", "/api/vault/share", R"({"itemId":"$item","recipientPublicKey":"$public_key"})");
  // The whole reply is kept as JSON text, since the accept row sends $envelope as its entire body.
  r.set("envelope", envelope.dump());
}

}  // namespace vault_rows

// Appends to the rows it is given and leaves those already there alone. The lambdas written here
// capture nothing, so the rows stay usable after this call returns. Fields must be written in the
// order CrashCase declares them, as designated initializers demand, and a field left out keeps its
// default.
void vault_cases(std::vector<CrashCase>& rows) {
  using namespace vault_rows;

  // ---- setting up and the ways in ----
  rows.push_back({.route = "POST /api/vault/init",
                  .change = send("POST", "/api/vault/init", kMaster),
                  .check = [](CrashRun& r) {
                    EXPECT_EQ(r.get("/api/vault/status")["initialized"], true);
                    // Goes beyond the status flag: the password given at init has to open the
                    // vault after the restart as well.
                    unlock(r);
                  }});
  // Uses send() rather than unlocked(), whose own unlock would add an audit entry and open the
  // vault before the request under test.
  rows.push_back({.route = "POST /api/vault/unlock",
                  .setup = locked_vault,
                  .change = send("POST", "/api/vault/unlock", kMaster),
                  .check = unlock_audited});
  rows.push_back({.route = "POST /api/vault/unlock/key",
                  .setup =
                      [](CrashRun& r) {
                        // locked_vault cannot serve here, because the key method has to be added
                        // while the vault is open. Its count and lock are therefore repeated after
                        // that step, in the same order.
                        vault_with_key_method(r);
                        r.set("unlocks", std::to_string(audited(r, "vault.unlocked")));
                        EXPECT_EQ(r.call("POST", "/api/vault/lock").status, 204);
                      },
                  .change = send("POST", "/api/vault/unlock/key", R"({"methodId":"$method","key":"$key"})"),
                  .check =
                      [](CrashRun& r) {
                        unlock_audited(r);
                        // Setup registers the method without using it, so the presence of
                        // "lastUsedAt" shows that the key unlock was recorded on the method as
                        // well as in the audit log. The time itself is not compared.
                        EXPECT_TRUE(
                            find_item(r.get("/api/vault/unlock-methods")["methods"], "id", r.var("method"))
                                .contains("lastUsedAt"));
                      }});
  // The check unlocks with kMaster, so this row also expects the master password to go on working
  // after the recovery code was used.
  rows.push_back({.route = "POST /api/vault/unlock/recovery",
                  .setup = locked_vault,
                  .change = send("POST", "/api/vault/unlock/recovery", R"({"recoveryCode":"$recovery"})"),
                  .check = unlock_audited});
  rows.push_back(nothing_durable("POST /api/vault/lock",
                                 "forgets the vault's key held in memory; the vault starts locked anyway"));
  rows.push_back(
      {.route = "POST /api/vault/change-password",
       .setup = vault,
       .change =
           unlocked("POST", "/api/vault/change-password",
                    R"({"currentPassword":"crash master password","newPassword":"changed master password"})"),
       .check = [](CrashRun& r) {
         // Sends the new password directly, because unlock() would still send the old one. r.call
         // is used so that the status can be compared.
         EXPECT_EQ(
             r.call("POST", "/api/vault/unlock", R"({"masterPassword":"changed master password"})").status,
             200);
       }});
  rows.push_back({.route = "POST /api/vault/unlock-methods",
                  .setup = vault,
                  .change =
                      [](CrashRun& r) {
                        // Written out instead of using unlocked(), which takes its body when the
                        // row is built; this body needs a key and salt fetched at run time.
                        unlock(r);
                        Json random = r.get("/api/vault/random-key");
                        return r.call("POST", "/api/vault/unlock-methods",
                                      Json{{"kind", "passkey"},
                                           {"label", "Crash laptop"},
                                           {"key", random.value("keyB64", "")},
                                           {"params", {{"prfSaltB64", random.value("saltB64", "")}}}}
                                          .dump());
                      },
                  .check = [](CrashRun& r) { EXPECT_TRUE(method_listed(r, r.answer().value("id", ""))); }});
  rows.push_back({.route = "DELETE /api/vault/unlock-methods/{id}",
                  .setup = vault_with_key_method,
                  .change = unlocked("DELETE", "/api/vault/unlock-methods/$method"),
                  .check = [](CrashRun& r) { EXPECT_FALSE(method_listed(r, r.var("method"))); }});
  rows.push_back({.route = "POST /api/vault/recovery-code",
                  .setup = vault,
                  .change = unlocked("POST", "/api/vault/recovery-code"),
                  .check = [](CrashRun& r) {
                    // The code comes from the reply to the change and not from $recovery, which
                    // holds the one issued at init. A 200 shows that the newly issued code was the
                    // one kept.
                    EXPECT_EQ(r.call("POST", "/api/vault/unlock/recovery",
                                     Json{{"recoveryCode", r.answer().value("recoveryCode", "")}}.dump())
                                  .status,
                              200);
                  }});

  // ---- items and secrets ----
  rows.push_back(
      {.route = "POST /api/vault/items",
       .setup = vault,
       .change =
           unlocked("POST", "/api/vault/items",
                    R"({"kind":"login","name":"Crash login","secret":{"username":"me","password":"first"}})"),
       .check = [](CrashRun& r) { EXPECT_TRUE(lists(items_after(r), "id", r.answer()["id"])); }});
  // Setup stored the password "first", so reading "second" after the restart shows that the update
  // itself was kept. The body carries the secret's fields directly, without the "secret" wrapper
  // used when creating an item.
  rows.push_back(
      {.route = "PUT /api/vault/items/{id}",
       .setup = vault_with_item,
       .change = unlocked("PUT", "/api/vault/items/$item", R"({"username":"me","password":"second"})"),
       .check = [](CrashRun& r) {
         unlock(r);
         EXPECT_EQ(r.get("/api/vault/items/$item").value("password", ""), "second");
       }});
  rows.push_back({.route = "DELETE /api/vault/items/{id}",
                  .setup = vault_with_item,
                  .change = unlocked("DELETE", "/api/vault/items/$item"),
                  .check = [](CrashRun& r) { EXPECT_FALSE(lists(items_after(r), "id", r.var("item"))); }});
  rows.push_back(
      {.route = "PUT /api/vault/items/{id}/metadata",
       .setup = vault_with_item,
       .change = unlocked("PUT", "/api/vault/items/$item/metadata", R"({"name":"Renamed crash login"})"),
       .check = [](CrashRun& r) {
         // The item is looked up by id, since its name is the very thing that changed from "Crash
         // login".
         EXPECT_EQ(find_item(items_after(r), "id", r.var("item"))["name"], "Renamed crash login");
       }});
  rows.push_back({.route = "PUT /api/vault/items/{id}/scope",
                  .setup = vault_with_item,
                  .change = unlocked("PUT", "/api/vault/items/$item/scope", R"({"scope":"project:crash"})"),
                  .check = [](CrashRun& r) {
                    EXPECT_EQ(find_item(items_after(r), "id", r.var("item"))["scope"], "project:crash");
                  }});
  rows.push_back({.route = "POST /api/vault/secrets",
                  .setup = vault,
                  .change = unlocked("POST", "/api/vault/secrets", R"({"key":"CRASH_TOKEN","value":"kept"})"),
                  .check = [](CrashRun& r) {
                    unlock(r);
                    EXPECT_EQ(r.get("/api/vault/secrets/CRASH_TOKEN").value("value", ""), "kept");
                  }});
  rows.push_back({.route = "DELETE /api/vault/secrets/{key}",
                  .setup =
                      [](CrashRun& r) {
                        vault(r);
                        // Stores the secret first so that the delete has something to remove;
                        // vault() left the vault open, so no unlock is needed.
                        r.ok("POST", "/api/vault/secrets", R"({"key":"CRASH_TOKEN","value":"kept"})");
                      },
                  .change = unlocked("DELETE", "/api/vault/secrets/CRASH_TOKEN"),
                  .check =
                      [](CrashRun& r) {
                        unlock(r);
                        // The vault is unlocked first so that the answer concerns the key and not
                        // the lock. r.call is used because a 404 is the expected result here.
                        EXPECT_EQ(r.call("GET", "/api/vault/secrets/CRASH_TOKEN").status, 404);
                      }});
  rows.push_back(nothing_durable("POST /api/vault/password-strength", "scores a password; keeps nothing"));
  rows.push_back(
      nothing_durable("POST /api/vault/generate", "generates a password and answers it; keeps nothing"));

  // ---- import, export and sharing ----
  rows.push_back({.route = "POST /api/vault/import/csv",
                  .setup = vault,
                  .change = unlocked(
                      "POST", "/api/vault/import/csv",
                      Json{{"csv",
                            "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                            "login_password,login_totp\n,,login,Crash Mail,,,,https://mail.example,me,pw,\n"},
                           {"commit", true}}
                          .dump()),
                  .check = [](CrashRun& r) { EXPECT_TRUE(lists(items_after(r), "name", "Crash Mail")); }});
  rows.push_back(
      {.route = "POST /api/vault/export",
       .setup = vault_with_item,
       .change = unlocked("POST", "/api/vault/export", R"({"passphrase":"crash export passphrase"})"),
       .check = [](CrashRun& r) {
         unlock(r);
         // Setup makes no export, so the one entry must come from the change. The unlock above is
         // needed before the log can be read.
         EXPECT_EQ(audited(r, "vault.exported"), 1u);
       }});
  rows.push_back({.route = "POST /api/vault/import",
                  .setup =
                      [](CrashRun& r) {
                        vault_with_item(r);
                        Json backup =
                            r.ok("POST", "/api/vault/export", R"({"passphrase":"crash export passphrase"})");
                        // Kept as JSON text because the import body writes $backup without quotes,
                        // which puts it in as an object and not as a string.
                        r.set("backup", backup.dump());
                      },
                  .change = unlocked("POST", "/api/vault/import",
                                     R"({"passphrase":"crash export passphrase","backup":$backup})"),
                  .check =
                      [](CrashRun& r) {
                        // The item from setup is still there and the import adds its copy, so 1 +
                        // 1 gives 2. This line must stay before the audit check, because
                        // items_after is what unlocks the vault.
                        EXPECT_EQ(items_after(r).size(), 2u);
                        EXPECT_EQ(audited(r, "vault.imported"), 1u);
                      }});
  rows.push_back({.route = "POST /api/vault/share",
                  .setup =
                      [](CrashRun& r) {
                        vault_with_item(r);
                        // Stops short of shared_item on purpose of the count below: that setup
                        // already creates a share, which would make two "share.created" entries
                        // where the check expects one.
                        r.set("public_key", r.get("/api/vault/public-key").value("publicKey", ""));
                      },
                  .change = unlocked("POST", "/api/vault/share",
                                     R"({"itemId":"$item","recipientPublicKey":"$public_key"})"),
                  .check =
                      [](CrashRun& r) {
                        unlock(r);
                        EXPECT_EQ(audited(r, "share.created"), 1u);
                      }});
  // The envelope comes from this vault's own item, so the original is listed too. The check
  // therefore looks for the id in the accept reply and not for the item's name.
  rows.push_back({.route = "POST /api/vault/share/accept",
                  .setup = shared_item,
                  .change = unlocked("POST", "/api/vault/share/accept", "$envelope"),
                  .check = [](CrashRun& r) { EXPECT_TRUE(lists(items_after(r), "id", r.answer()["id"])); }});
}

}  // namespace qv::gateway::crash
