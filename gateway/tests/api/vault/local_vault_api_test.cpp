/*
 * Drives the local vault route in process, through a router and with no gateway started, against a
 * mirror root taken from an environment variable. One request has to create the folder layout and
 * report its paths; a second, on the same router, meets a root that cannot be created. The
 * variable is process-wide, so its earlier value is put back at the end.
 */
#include "gateway/src/api/vault/local_vault_api.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "gateway/tests/api/api_test_support.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

TEST(LocalVaultApiTest, CreatesTheDefaultLayoutAndDescribesIt) {
  BlockingPools pools;
  fs::path base = fs::temp_directory_path() / ("qv-vault-test-" + random_hex(6));
  fs::path root = base / "mirror";
  const char* old = std::getenv("QUORVESSAN_WORLD_VAULT_ROOT");
  // Copied because the pointer from getenv may not outlive the setenv calls below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUORVESSAN_WORLD_VAULT_ROOT", ("  " + root.string() + " ").c_str(), 1);

  Router router;
  api::ApiRouter api(router);
  api::register_local_vault_routes(api, ServerState{}.with_blocking_pools(pools));
  auto r = test::call(router, test::account_in("acme"), "GET", "/api/local-vault");
  ASSERT_EQ(r.status, 200);
  // The caller's account is in "acme", yet the expected workspace folder is "default".
  fs::path ws = root / "workspaces" / "default";
  // The variable was set with spaces around the path; the expected root has none, so the route
  // must trim it.
  Json expected = {{"root", root.string()},
                   {"exists", true},
                   {"canonicalDatabase", "sqlite"},
                   {"mirrorFormat", "markdown"},
                   {"workspace", ws.string()},
                   {"chats", (ws / "chats").string()},
                   {"entities", (ws / "entities").string()},
                   {"notes", (ws / "inbox" / "notes").string()},
                   {"environments", (ws / "environments").string()}};
  EXPECT_EQ(test::body_json(r), expected);
  EXPECT_TRUE(fs::is_directory(ws / "inbox" / "notes"));

  // A root that cannot be made still answers 200, with exists false.
  fs::create_directories(base);
  // A regular file as parent makes directory creation fail whatever the user's permissions, even
  // for root.
  std::ofstream(base / "file") << "x";
  ::setenv("QUORVESSAN_WORLD_VAULT_ROOT", (base / "file" / "mirror").c_str(), 1);
  // Routes are not registered again, so this passes only if the variable is read on each request.
  auto blocked = test::call(router, test::account_in("acme"), "GET", "/api/local-vault");
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(test::body_json(blocked)["exists"], false);

  if (saved) {
    ::setenv("QUORVESSAN_WORLD_VAULT_ROOT", saved->c_str(), 1);
  } else {
    ::unsetenv("QUORVESSAN_WORLD_VAULT_ROOT");
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace qv::gateway
