#include "gateway/src/world/world_tables.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/logger.h>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/world_table_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

template <class F>
void for_each_durable(ControlState& w, F&& f) {
  f(w.llm_providers);
  f(w.llm_models);
  f(w.orchestration_rules);
  f(w.agent_messages);
  f(w.agent_groups);
  f(w.agents);
  f(w.director_states);
  f(w.routing_task_kind_overrides);
  f(w.routing_model_tier_overrides);
  f(w.entity_connections);
  f(w.entity_connection_sessions);
  f(w.entity_connection_events);
  f(w.entity_files);
  f(w.external_agent_runs);
  f(w.mission_metrics);
}

template <class T>
asio::awaitable<Status> hydrate_list(DurableList<T>& list, WorldTableStore& store) {
  const std::string table = list.table();
  auto marked = co_await store.is_marked(table);
  if (!marked) co_return tl::unexpected(std::move(marked.error()));
  auto rows = co_await store.list(table);
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  if (!*marked && rows->empty()) {
    std::vector<RowChange> now = list.rows_to_write();
    if (!now.empty()) state_log()->info("{} moves into its table count={}", table, now.size());
    co_return co_await store.fill_and_mark(table, std::move(now));
  }
  std::vector<T> records;
  std::vector<int64_t> seqs;
  records.reserve(rows->size());
  seqs.reserve(rows->size());
  size_t unreadable = 0;
  for (const auto& row : *rows) {
    auto record = json::from_json<T>(row.data);
    if (!record) {
      if (unreadable++ == 0) {
        state_log()->warn("{} row does not read; it is left in its table id={} error={}", table, row.id,
                          record.error().message());
      }
      continue;
    }
    records.push_back(std::move(*record));
    seqs.push_back(row.seq);
  }
  if (unreadable > 1) state_log()->warn("{} rows that do not read count={}", table, unreadable);
  list.load(std::move(records), std::move(seqs));
  if (!*marked) co_return co_await store.fill_and_mark(table, {});
  co_return Status{};
}

template <class V>
asio::awaitable<Status> hydrate_map(DurableMap<V>& map, WorldTableStore& store) {
  const std::string table = map.table();
  auto marked = co_await store.is_marked(table);
  if (!marked) co_return tl::unexpected(std::move(marked.error()));
  auto rows = co_await store.list(table);
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  if (!*marked && rows->empty()) {
    std::vector<RowChange> now = map.rows_to_write();
    if (!now.empty()) state_log()->info("{} moves into its table count={}", table, now.size());
    co_return co_await store.fill_and_mark(table, std::move(now));
  }
  typename DurableMap<V>::Map values;
  for (const auto& row : *rows) {
    auto value = json::from_json<V>(row.data);
    if (!value) {
      state_log()->warn("{} row does not read; it is left in its table id={} error={}", table, row.id,
                        value.error().message());
      continue;
    }
    values.insert_or_assign(row.id, std::move(*value));
  }
  map.load(std::move(values));
  if (!*marked) co_return co_await store.fill_and_mark(table, {});
  co_return Status{};
}

template <class T>
asio::awaitable<Status> hydrate_one(DurableList<T>& list, WorldTableStore& store) {
  co_return co_await hydrate_list(list, store);
}
template <class V>
asio::awaitable<Status> hydrate_one(DurableMap<V>& map, WorldTableStore& store) {
  co_return co_await hydrate_map(map, store);
}

}  // namespace

std::vector<std::string> world_table_names() {
  ControlState probe;
  std::vector<std::string> names;
  for_each_durable(probe, [&](auto& member) { names.emplace_back(member.table()); });
  return names;
}

asio::awaitable<Status> hydrate_world_tables(ControlState& world, WorldTableStore& store) {
  std::vector<asio::awaitable<Status>> steps;
  for_each_durable(world, [&](auto& member) { steps.push_back(hydrate_one(member, store)); });
  Status first;
  for (auto& step : steps) {
    Status s = co_await std::move(step);
    if (!s && first) first = std::move(s);
  }
  co_return first;
}

void attach_world_journal(ControlState& world, std::shared_ptr<WorldTableStore> store,
                          asio::any_io_executor executor) {
  RowJournal* journal = &world.journal;
  world.journal.attach(store, [journal, executor] {
    asio::co_spawn(
        executor,
        [journal]() -> asio::awaitable<void> {
          Status s = co_await journal->commit_all();
          if (!s) state_log()->warn("world rows could not be committed; the next commit tries again error={}", s.error().joined());
        },
        asio::detached);
  });
}

}  // namespace qv::gateway
