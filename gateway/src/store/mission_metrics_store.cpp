/*
 * Saves named counters to a database table and reads them back. A save runs one upsert per counter
 * inside a single transaction, with each unsigned count clamped to the signed column; a load casts
 * the counts back and passes over rows it cannot represent. The table has to exist first, so
 * `init_schema` goes before the other two.
 */
#include "gateway/src/store/mission_metrics_store.hpp"

#include <limits>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr const char* kUpsertMissionMetrics =
    "INSERT INTO mission_metrics (name, count) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET count = "
    "excluded.count";

// SQL integers are signed: counts past 2^63-1 are stored there (they only ever grow one by one).
int64_t stored_count(uint64_t count) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // For example 2^63 is stored as 9223372036854775807; a bare cast would make it negative, and
  // `list_all` skips negative counts.
  return static_cast<int64_t>(count > kMax ? kMax : count);
}

}  // namespace

MissionMetricsStore::MissionMetricsStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> MissionMetricsStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS mission_metrics (name TEXT PRIMARY KEY, count BIGINT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "mission_metrics", 1, std::move(statements),
                                           "MissionMetricsStore");
}

asio::awaitable<Status> MissionMetricsStore::upsert_all(MetricMap metrics) {
  if (metrics.empty()) co_return Status{};
  auto written = co_await db_->transaction([&metrics](memory::DbConnection& conn) -> Status {
    for (const auto& [name, count] : metrics) {
      auto r = conn.execute(kUpsertMissionMetrics, DbParams{name, stored_count(count)});
      if (!r) return fail(r.error());
    }
    return Status{};
  });
  if (!written) co_return fail("upsert mission metrics: {}", written.error().joined());
  co_return Status{};
}

asio::awaitable<Result<MetricMap>> MissionMetricsStore::list_all() {
  auto rows = co_await db_->query("SELECT name, count FROM mission_metrics");
  if (!rows) co_return fail("select mission metrics: {}", rows.error().joined());
  MetricMap out;
  for (const auto& row : *rows) {
    const std::string* name = row.text(0);
    const auto* count = row.cells.size() > 1 ? std::get_if<int64_t>(&row.cells[1]) : nullptr;
    // A NULL or non-integer cell gives a null pointer here. A negative count is skipped because
    // the cast below would turn -1 into 18446744073709551615.
    if (!name || !count || *count < 0) continue;
    out[*name] = static_cast<uint64_t>(*count);
  }
  co_return out;
}

}  // namespace qv::gateway
