#include "gateway/src/store/store_support.hpp"

#include <unordered_set>

#include "common/logging.hpp"
#include "common/time.hpp"

namespace qv::gateway {

bool ListSync::quarantine(const std::string& id) {
  return quarantined_.write([&](auto& s) { return s.insert(id).second; });
}

bool ListSync::is_quarantined(const std::string& id) const {
  return quarantined_.read([&](const auto& s) { return s.contains(id); });
}

void ListSync::release(const std::string& id) {
  quarantined_.write([&](auto& s) { s.erase(id); });
}

std::shared_ptr<spdlog::logger> store_log() {
  static const auto log = qv::logger("quorvessan_world::store");
  return log;
}

std::string store_now() { return now_rfc3339(*system_clock()); }

boost::asio::awaitable<Status> run_sync(Database& db, ListSync& sync, SyncPlan plan) {
  const bool prune = sync.hydrated.load();
  std::vector<std::string> newly_quarantined;
  bool emptied_world_refused = false;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    std::unordered_set<std::string> keep;
    for (auto& u : plan.upserts) {
      if (auto r = c.execute(u.sql, u.params); !r) {
        return fail(fmt::format(fmt::runtime(plan.upsert_error), u.id, r.error().joined()));
      }
      keep.insert(u.id);
    }
    if (!prune) return {};
    auto rows = c.query(plan.select_sql);
    if (!rows) return fail(fmt::format(fmt::runtime(plan.select_error), rows.error().joined()));
    // An empty world beside a table that has rows is far likelier a world that lost its list than a
    // user who removed every record at once: nothing is deleted on its word.
    if (plan.upserts.empty() && !rows->empty()) {
      emptied_world_refused = true;
      return {};
    }
    for (const auto& row : *rows) {
      const std::string* id = row.text(0);
      if (!id || keep.contains(*id)) continue;
      if (sync.is_quarantined(*id)) continue;
      const std::string* data = row.text(1);
      if (!data || !plan.readable(*data)) {
        newly_quarantined.push_back(*id);
        continue;
      }
      if (auto r = c.execute(plan.delete_sql, {*id}); !r) {
        return fail(fmt::format(fmt::runtime(plan.delete_error), *id, r.error().joined()));
      }
    }
    return {};
  };
  auto status = co_await db.transaction(std::move(work));
  if (emptied_world_refused) {
    store_log()->warn("{}: the in-memory list is empty but the table is not; its rows are kept", plan.store_name);
  }
  for (const auto& id : newly_quarantined) {
    if (sync.quarantine(id)) store_log()->warn("{}: quarantined unreadable row; it is kept id={}", plan.store_name, id);
  }
  if (status) {
    for (const auto& u : plan.upserts) sync.release(u.id);
  }
  co_return status;
}

}  // namespace qv::gateway
