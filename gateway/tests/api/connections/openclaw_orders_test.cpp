// OpenClaw orders in-process, over a credential store the test can make fail: an order over a
// connection that holds a secret is checked against it, and while the store cannot give the secret
// back no order is taken at all (503), whatever header it carries; a connection without a secret
// takes orders as before, failing store or not.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/openclaw_orders_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"

namespace qv::gateway {
namespace openclaw_orders_test {

using test::operator_caller;

// The keychain of a desktop session that can be locked under the gateway's feet.
class LockableStore final : public credentials::KeyringStore {
 public:
  // The backend is shared, not copied: a value written straight to it is visible through inner_,
  // so the fixture can plant a secret without going through this class.
  explicit LockableStore(std::shared_ptr<credentials::MemoryKeyringBackend> backend)
      : KeyringStore(std::string(credentials::kKeyringService)), inner_(std::move(backend)) {}
  // Only reads fail while the flag is set; set() and remove() still reach inner_. The flag is read
  // on each call, so unlocking makes the same stored value readable again.
  Result<credentials::SecretString> get(std::string_view key) const override {
    if (locked) return fail("the keychain is locked");
    return inner_.get(key);
  }
  Status set(std::string_view key, const credentials::SecretString& value) override {
    return inner_.set(key, value);
  }
  Status remove(std::string_view key) override { return inner_.remove(key); }

  // Public so that a test can flip it between two orders on one store; atomic so that a flip and a
  // read on different threads are not a data race.
  std::atomic<bool> locked{false};

 private:
  credentials::MemoryKeyringStore inner_;
};

// Both kinds of connection are the same but for secret_ref, so a difference in the replies can
// come only from that field or the id. The record holds a reference, never the secret value.
EntityConnection openclaw(std::string id, bool holds_secret) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = "ent";
  c.kind = "api_service";
  c.provider = "openclaw";
  c.label = "OpenClaw";
  c.status = "connected";
  c.config = Json::object();
  if (holds_secret) c.secret_ref = connection_secret_ref(c.id);
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

class OpenClawOrdersTest : public ::testing::Test {
 protected:
  // The world and the secret are in place, and state_ points at the world, before the routes are
  // registered over them. Each test gets its own fixture, so no task or lock carries over.
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "ent";
      e.name = "Ent";
      e.status = "active";
      e.owner = "default";
      v = {e};
    });
    world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
      v = {openclaw("oc-secret", true), openclaw("oc-open", false)};
    });
    // Written under the id "oc-secret", the one used for the connection above. Rename one without
    // the other and the order with the right header no longer finds its secret.
    backend_->set(std::string(credentials::kKeyringService), "entity.connection.oc-secret",
                  credentials::SecretString(std::string_view("oc-shared-77")));
    state_.control_state = world_;
    api::ApiRouter api(router_);
    api::register_openclaw_orders_routes(api, state_, api::ConnectionKeyring{store_});
  }

  // An empty secret sends no header at all, so the "" cases cover a missing header, not an empty
  // one.
  Response order(const std::string& connection, const std::string& order_id, const std::string& secret) {
    Request req =
        test::make_request("POST", "/api/entities/ent/connections/" + connection + "/openclaw/orders",
                           Json{{"orderId", order_id}}.dump());
    req.headers.set("Content-Type", "application/json");
    if (!secret.empty()) req.headers.set(std::string(api::kOpenClawSecretHeader), secret);
    const AuthContext caller = operator_caller();
    req.auth = caller;
    req.workspace = WorkspaceCtx{caller.workspace_id, caller.principal};
    return test::dispatch(router_, req);
  }
  size_t tasks() const {
    return world_->tasks.read([](const std::vector<Task>& v) { return v.size(); });
  }

  std::shared_ptr<ControlState> world_;
  // Must stay declared before store_, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<credentials::MemoryKeyringBackend> backend_ =
      std::make_shared<credentials::MemoryKeyringBackend>();
  std::shared_ptr<LockableStore> store_ = std::make_shared<LockableStore>(backend_);
  ServerState state_;
  Router router_;
};

TEST_F(OpenClawOrdersTest, AnOrderIsNeverTakenUncheckedOverAConnectionThatHoldsASecret) {
  struct Case {
    const char* connection;
    bool locked;
    const char* header;
    int status;
  };
  // The right header gets 503 while locked and 200 once unlocked, so the refusal depends on the
  // store and not on the header. "oc-shared-78" differs from the stored value in its last
  // character only.
  const std::vector<Case> cases = {
      {"oc-secret", true, "", 503},
      {"oc-secret", true, "oc-shared-77", 503},
      {"oc-secret", true, "wrong", 503},
      {"oc-secret", false, "", 403},
      {"oc-secret", false, "oc-shared-78", 403},
      {"oc-open", true, "", 200},
      {"oc-secret", false, "oc-shared-77", 200},
  };
  // Numbers the orders O-1 to O-7, so no case repeats an earlier order id and the task count
  // depends on the status alone.
  int n = 0;
  size_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.connection) + (c.locked ? " locked" : " open") + " header=" + c.header);
    store_->locked = c.locked;
    const size_t before = tasks();
    Response r = order(c.connection, "O-" + std::to_string(++n), c.header);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The text ties the 503 to the unreadable secret, not to some other cause of the same status.
    if (c.status == 503) {
      EXPECT_NE(r.body.find("cannot be read from the credential store"), std::string::npos) << r.body;
    }
    if (c.status == 200) ++made;
    // Checked after each order, so a refusal that still left a task behind is caught at its own
    // case.
    EXPECT_EQ(tasks(), before + (c.status == 200 ? 1 : 0));
  }
  // Two cases expect 200, so the world must end with exactly two tasks, having started with none.
  EXPECT_EQ(tasks(), made);
}

}  // namespace openclaw_orders_test
}  // namespace qv::gateway
