// Which GitHub token a source fetch may carry: the secret of the first connected GitHub connection of
// the named entity (when the caller sees it) or of any entity of the caller's workspace (personal
// spaces never), read through the credential resolver by the connection's id.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/keyring.hpp"
#include "gateway/src/api/entities/onboarding_lane.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace source_token_test {

// The entity is personal exactly when a user is given, so the flag and the user id cannot
// disagree. An owner of nullopt leaves the entity without a workspace of its own.
Entity entity(std::string id, std::optional<std::string> owner,
              std::optional<std::string> personal_user = {}) {
  Entity e;
  e.id = std::move(id);
  // Reads e.id and not id, because id has been moved from by now.
  e.name = e.id;
  e.status = "Active";
  e.owner = std::move(owner);
  e.is_personal = personal_user.has_value();
  e.personal_user_id = std::move(personal_user);
  return e;
}

// With with_secret false the connection has no secret_ref, as if nobody had stored a token for it.
// The reference is built from c.id since the parameter has already been moved away.
EntityConnection connection(std::string id, std::string entity_id, std::string provider, std::string status,
                            bool with_secret = true) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = std::move(entity_id);
  c.kind = "api_service";
  c.provider = std::move(provider);
  c.status = std::move(status);
  if (with_secret) c.secret_ref = connection_secret_ref(c.id);
  return c;
}

TEST(GithubTokenForSourceIngest, OnlyConnectionsTheCallerMayUse) {
  auto world = std::make_shared<ControlState>();
  world->entities.write([](std::vector<Entity>& v) {
    v = {entity("mine", std::nullopt), entity("theirs", "acme"), entity("alices", "default", "alice")};
  });
  world->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    v = {connection("c-personal", "alices", "github", "connected"),
         connection("c-case", "mine", "github", "Connected"),
         connection("c-nosecret", "mine", "github", "connected", false),
         connection("c-mail", "mine", "sendgrid", "connected"),
         connection("c-mine", "mine", "GitHub", "connected"),
         connection("c-theirs", "theirs", "github", "connected")};
  });
  // The test writes through one store and the resolver reads through another. Both stand on this
  // backend, which is how the tokens reach the resolver.
  auto backend = std::make_shared<credentials::MemoryKeyringBackend>();
  credentials::MemoryKeyringStore store(backend);
  for (const char* id : {"c-personal", "c-case", "c-mail", "c-mine", "c-theirs"}) {
    ASSERT_TRUE(store.set(credentials::entity_connection_entry(id),
                          credentials::SecretString(std::string("tok-") + id)));
  }
  CredentialResolver keys(std::make_shared<credentials::MemoryKeyringStore>(backend));
  ServerState state;
  state.control_state = world;

  auto token = [&](std::string workspace, std::string actor, std::optional<std::string> entity_id) {
    return qv::test::run_coro(api::github_token_for_source_ingest(state, keys, std::move(workspace),
                                                                  std::move(actor), std::move(entity_id)));
  };
  // The entity "mine" has no owner and counts for the "default" workspace.
  EXPECT_EQ(token("default", "alice", std::nullopt), "tok-c-mine");
  EXPECT_EQ(token("acme", "bob", std::nullopt), "tok-c-theirs");
  // A named entity the caller cannot see gives no token, and the search does not fall back to
  // c-mine, which the same workspace could use.
  EXPECT_EQ(token("default", "anonymous", std::string("theirs")), std::nullopt);
  // The personal space's token is given when its own user names the space. The search without an
  // entity passes it over even for that user, and bob gets nothing by naming it.
  EXPECT_EQ(token("default", "alice", std::string("alices")), "tok-c-personal");
  EXPECT_EQ(token("default", "bob", std::string("alices")), std::nullopt);
  EXPECT_EQ(token("other", "x", std::nullopt), std::nullopt);
}

}  // namespace source_token_test
}  // namespace qv::gateway
