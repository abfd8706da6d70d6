// Password login through the account store on a SQLite file: a wrong password for an existing
// account, an unknown user name, and the right password. The three should cost about the same (one
// Argon2 verification each), so that timing does not tell which names exist.

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qv;
using namespace qv::gateway;

struct Fixture {
  qv::test::TempDir dir;
  BlockingPools pools;
  std::shared_ptr<identity::AuthStore> store;

  Fixture() {
    auto db = memory::open_database("file://" + (dir.path() / "db").string(), pools.io());
    if (!db) throw std::runtime_error(db.error().joined());
    store = std::make_shared<identity::AuthStore>(*db, pools.cpu());
    if (!qv::test::run_coro(store->init_schema())) throw std::runtime_error("schema");
    auto made = qv::test::run_coro(
        store->register_account("alice", "correct horse battery", std::nullopt, std::nullopt));
    if (!made) throw std::runtime_error(made.error().joined());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void login(benchmark::State& state, const char* name, const char* password, bool expect_ok) {
  auto& store = *fixture().store;
  for (auto _ : state) {
    auto in = qv::test::run_coro(store.login(name, password));
    if (static_cast<bool>(in) != expect_ok) state.SkipWithError("unexpected login outcome");
  }
}

void BM_LoginWrongPassword(benchmark::State& state) {
  login(state, "alice", "wrong password", false);
}
void BM_LoginUnknownUser(benchmark::State& state) {
  login(state, "nobody", "wrong password", false);
}
void BM_LoginRightPassword(benchmark::State& state) {
  login(state, "alice", "correct horse battery", true);
}

BENCHMARK(BM_LoginWrongPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoginUnknownUser)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoginRightPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
