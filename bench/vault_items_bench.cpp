// Adding one item to an unlocked vault of 10 and of 4,000 items. The vault is one sealed file (one
// authenticated encryption over the whole payload), so a change reseals and rewrites all of it: the
// cost follows the vault's size by the file's design. What the benchmark keeps honest is the rest:
// the change must not also read the file back and open it again when nothing else wrote it since.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "credentials/tests/support/vault_fixture.hpp"
#include "credentials/vault.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qv::credentials;

NewItem login(const std::string& name) {
  NewItem item;
  item.name = name;
  item.uris = {"https://" + name + ".example"};
  item.secret.username = name + "@example.org";
  item.secret.password = SecretString("correct horse battery " + name);
  item.secret.notes = SecretString("a note of a few words for " + name);
  return item;
}

void BM_VaultAddItem(benchmark::State& state) {
  qv::test::TempDir dir;
  VaultOptions options;
  options.password_kdf = qv::credentials::testing::cheap_kdf();
  Vault vault(dir.path() / "vault.json", options);
  if (!vault.init("bench master password")) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<NewItem> items;
  for (int64_t i = 0; i < state.range(0); ++i) items.push_back(login("item" + std::to_string(i)));
  if (!vault.add_items(items)) {
    state.SkipWithError("add_items failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto id = vault.add_item(login("added" + std::to_string(n++)));
    if (!id) {
      state.SkipWithError(id.error().joined().c_str());
      break;
    }
    state.PauseTiming();
    (void)vault.delete_item(*id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VaultAddItem)->Arg(10)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
