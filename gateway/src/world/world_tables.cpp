/*
 * Ties the world's row-by-row collections to their tables. At start-up each collection is either
 * loaded from its table or used to fill it, and the table's mark decides which when there are no
 * rows. After that, the journal is attached so that a request for a commit becomes a coroutine on
 * the executor, which settles the journal if the commit fails.
 */
#include "gateway/src/world/world_tables.hpp"

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/world_table_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// One collection from its table, or its table filled from the collection (see hydrate_world_tables).
asio::awaitable<Status> hydrate_one(DurableCollection& collection, WorldTableStore& store) {
  const std::string table = collection.table();
  auto marked = co_await store.is_marked(table);
  if (!marked) co_return tl::unexpected(std::move(marked.error()));
  auto rows = co_await store.list(table);
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  // Both conditions count: a marked table with no rows is a collection that was emptied, so it is
  // loaded as empty and old seeds do not come back.
  if (!*marked && rows->empty()) {
    std::vector<RowChange> now = collection.rows_to_write();
    if (!now.empty()) state_log()->info("{} moves into its table count={}", table, now.size());
    co_return co_await store.fill_and_mark(table, std::move(now));
  }
  const DurableCollection::Loaded loaded = collection.load_rows(*rows);
  if (!loaded.unreadable.empty()) {
    state_log()->warn("{} rows do not read; they are left in their table count={} first_id={} error={}",
                      table, loaded.unreadable.size(), loaded.unreadable.front(), loaded.first_error);
  }
  // Rows without a mark are already loaded above, so the empty list hands over nothing to write
  // and only the mark is added.
  if (!*marked) co_return co_await store.fill_and_mark(table, {});
  co_return Status{};
}

}  // namespace

std::vector<std::string> world_table_names() {
  // A throwaway world supplies the names, which are copied into strings before it goes.
  ControlState probe;
  std::vector<std::string> names;
  for (DurableCollection* c : probe.durable_collections()) names.emplace_back(c->table());
  return names;
}

asio::awaitable<Status> hydrate_world_tables(ControlState& world, WorldTableStore& store) {
  Status first;
  for (DurableCollection* c : world.durable_collections()) {
    Status s = co_await hydrate_one(*c, store);
    // A failure does not stop the loop: if the second and third of three collections fail, all
    // three are tried and the second's error is answered.
    if (!s && first) first = std::move(s);
  }
  co_return first;
}

void attach_world_journal(ControlState& world, std::shared_ptr<WorldTableStore> store,
                          asio::any_io_executor executor) {
  // The callback and the spawned commit keep this raw pointer, so the world must outlive both.
  RowJournal* journal = &world.journal;
  world.journal.attach(store, [journal, executor] {
    // Posted, never run at once: the writer that asks holds its collection's lock.
    asio::post(executor, [journal, executor] {
      asio::co_spawn(
          executor,
          [journal]() -> asio::awaitable<void> {
            Status s = co_await journal->commit_all();
            if (s) co_return;
            // Nobody waits for these changes: they are taken back, as a request's would be.
            state_log()->warn("world rows could not be committed; the changes are taken back error={}",
                              s.error().joined());
            co_await journal->settle();
          },
          asio::detached);
    });
  });
}

}  // namespace qv::gateway
