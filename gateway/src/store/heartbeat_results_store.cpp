/*
 * Stores heartbeat results as JSON documents in a SQL table and reads them back as newest-first
 * lists. A result is written with its id, entity and fire time as columns beside the document;
 * reading puts the id back into the JSON before decoding it. The listing over all entities is
 * answered from a kept copy when that copy is large enough, while the per-entity listing queries
 * the database on each call. Recording and both deletions hold a write guard on that copy across
 * their database call. The summary builder at the end is independent of the store and works from
 * its arguments alone.
 */
#include "gateway/src/store/heartbeat_results_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway/src/store/kept_reading.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using memory::DbValue;

DbValue limit_value(std::size_t max_count) {
  // The limit is bound as a signed 64-bit integer, so a larger count is capped here; a plain cast
  // of the largest 64-bit `size_t` would give -1.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(max_count, kMax));
}

// The stored document: the result without its id, an absent workspace or entity left out (not null),
// the remaining keys in the record's order.
std::string document_of(const HeartbeatResult& result) {
  Json full = json::to_json_value(result);
  Json body = Json::object();
  for (auto it = full.begin(); it != full.end(); ++it) {
    // The id lives in its own column, and `rows_to_results` puts it back from there.
    if (it.key() == "id" || it.value().is_null()) continue;
    body[it.key()] = it.value();
  }
  return json::to_text(body);
}

// Rows (id, data) as results; a row that does not read is left out.
std::vector<HeartbeatResult> rows_to_results(const DbRows& rows) {
  std::vector<HeartbeatResult> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string* id = row.text(0);
    const std::string* data = row.text(1);
    if (!id || !data) continue;
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below, so one bad row cannot abort the whole listing.
    Json body = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) continue;
    json::set_member(body, "id", Json(*id));
    auto result = json::from_json_value<HeartbeatResult>(body);
    if (result) out.push_back(std::move(*result));
  }
  return out;
}

// Newest first whatever order the database used; equal fire times keep the database's order.
std::vector<HeartbeatResult> newest_first(std::vector<HeartbeatResult> results, std::size_t max_count) {
  std::stable_sort(results.begin(), results.end(), [](const HeartbeatResult& a, const HeartbeatResult& b) {
    return a.fired_at > b.fired_at;
  });
  // The size test keeps `resize` from growing the list with default-constructed results when fewer
  // were read.
  if (results.size() > max_count) results.resize(max_count);
  return results;
}

}  // namespace

// The newest results as last read, for `list_recent`: the first `count` that read, or every
// result when fewer were there. Any write of this store forgets them; a reading installs what it read only
// when no write was under way or finished between its start and its end.
namespace {

struct RecentResults {
  std::size_t count = 0;  // how many were asked for when they were read: fewer are answered from them
  std::vector<HeartbeatResult> newest;
};

}  // namespace

struct DbHeartbeatResultsStore::KeptRecent : KeptReading<RecentResults> {
  // Gives the caller its own vector, or nullopt when the database must be read. `generation_seen`
  // is what a later `install` has to hand back.
  std::optional<std::vector<HeartbeatResult>> copy(std::size_t max_count, uint64_t& generation_seen) {
    return read(
        generation_seen, [&](const RecentResults& kept) -> std::optional<std::vector<HeartbeatResult>> {
          // Compares with the count asked for, not the number held. If 50 were asked for and 12
          // came back, a request for 20 gets all 12 from memory, but a request for 60 goes to the
          // database.
          if (max_count > kept.count) return std::nullopt;
          return std::vector<HeartbeatResult>(
              kept.newest.begin(),
              kept.newest.begin() + static_cast<std::ptrdiff_t>(std::min(max_count, kept.newest.size())));
        });
  }
  // `asked` must be the requested limit rather than `read.size()`: a short list shows that there
  // was nothing more to read, and recording its size would send the same request to the database
  // again.
  void install(const std::vector<HeartbeatResult>& read, std::size_t asked, uint64_t generation_seen) {
    KeptReading::install(RecentResults{asked, read}, generation_seen);
  }
};

DbHeartbeatResultsStore::DbHeartbeatResultsStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), recent_(std::make_shared<KeptRecent>()) {}

asio::awaitable<Status> DbHeartbeatResultsStore::init_schema() {
  // The first index matches the entity filter plus fire-time order of `list_for_entity`; the
  // second serves the order of `list_recent` and the range in `delete_fired_before`.
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS heartbeat_results (id TEXT PRIMARY KEY, data TEXT NOT NULL, "
      "entity_id TEXT, fired_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS heartbeat_results_entity_idx ON heartbeat_results (entity_id, fired_at)",
      "CREATE INDEX IF NOT EXISTS heartbeat_results_fired_idx ON heartbeat_results (fired_at)"};
  co_return co_await memory::define_schema(*db_, "heartbeat_results", 1, std::move(statements),
                                           "DbHeartbeatResultsStore");
}

asio::awaitable<Status> DbHeartbeatResultsStore::record(HeartbeatResult result) {
  // Must be constructed before the database call and live until the coroutine ends, so that a
  // reading overlapping the write is not kept.
  KeptRecent::Write write(*recent_);
  // The values are copied, not moved, because the error message below still needs `result.id`.
  DbParams params{result.id, document_of(result), memory::text_or_null(result.entity_id), result.fired_at};
  auto r = co_await db_->execute(
      "INSERT INTO heartbeat_results (id, data, entity_id, fired_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (id) DO UPDATE SET data = excluded.data, entity_id = excluded.entity_id, "
      "fired_at = excluded.fired_at",
      std::move(params));
  if (!r) co_return fail("upsert heartbeat_result {}: {}", result.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<HeartbeatResult>>> DbHeartbeatResultsStore::list_for_entity(
    std::string entity_id, std::size_t max_count) {
  DbParams params{std::move(entity_id), limit_value(max_count)};
  auto rows = co_await db_->query(
      "SELECT id, data FROM heartbeat_results WHERE entity_id = $1 ORDER BY fired_at DESC LIMIT $2",
      std::move(params));
  if (!rows) co_return fail("query heartbeat_results: {}", rows.error().joined());
  co_return newest_first(rows_to_results(*rows), max_count);
}

asio::awaitable<Result<std::vector<HeartbeatResult>>> DbHeartbeatResultsStore::list_recent(
    std::size_t max_count) {
  // Filled in by `copy` before the query starts. Taking it after the query would hide a write that
  // finished while the rows were being read, and stale results could be installed.
  uint64_t generation = 0;
  if (auto kept = recent_->copy(max_count, generation)) co_return std::move(*kept);
  DbParams params{limit_value(max_count)};
  auto rows = co_await db_->query("SELECT id, data FROM heartbeat_results ORDER BY fired_at DESC LIMIT $1",
                                  std::move(params));
  if (!rows) co_return fail("query recent heartbeat_results: {}", rows.error().joined());
  std::vector<HeartbeatResult> newest = newest_first(rows_to_results(*rows), max_count);
  // Reached only after a successful query, so a failure leaves nothing kept. An empty list is
  // installed too, and then answers later requests up to the same count.
  recent_->install(newest, max_count, generation);
  co_return newest;
}

asio::awaitable<Status> DbHeartbeatResultsStore::delete_for_entity(std::string entity_id) {
  KeptRecent::Write write(*recent_);
  DbParams params{entity_id};
  // Results without an entity have NULL in this column, which SQL equality does not match, so they
  // stay.
  auto r = co_await db_->execute("DELETE FROM heartbeat_results WHERE entity_id = $1", std::move(params));
  if (!r) co_return fail("delete heartbeat_results for {}: {}", entity_id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> DbHeartbeatResultsStore::delete_fired_before(Timestamp cutoff) {
  KeptRecent::Write write(*recent_);
  // Fire times are compared as text, which is time order because every writer uses one form.
  DbParams params{format_rfc3339(cutoff)};
  // The comparison is strict: a result fired exactly at the cutoff is kept.
  auto r = co_await db_->execute("DELETE FROM heartbeat_results WHERE fired_at < $1", std::move(params));
  if (!r) co_return fail("prune heartbeat_results: {}", r.error().joined());
  co_return Status{};
}

namespace heartbeat_results_store {

std::string build_canned_summary(std::string_view director_label, std::string_view entity_name,
                                 const std::vector<std::string>& standing_items, Timestamp fired_at) {
  using namespace std::chrono;
  // `floor` drops the seconds, so 09:00:59 shows as 09:00. Subtracting the day's start then leaves
  // the time of day: 540 minutes become 9 hours and 0 minutes.
  const auto minute = floor<minutes>(fired_at);
  const auto day = floor<days>(minute);
  const year_month_day ymd{day};
  const hh_mm_ss hms{minute - day};
  char when[64];
  // A four-digit year gives 20 characters, well within the buffer, and `snprintf` is bounded by
  // its size in any case.
  std::snprintf(when, sizeof when, "%04d-%02u-%02u %02ld:%02ld UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));

  std::string out = "Heartbeat \u2014 ";
  out.append(director_label).append(" director \u2014 ").append(when).append(".\n");
  if (standing_items.empty()) {
    out.append("No pinned mission notes for ").append(entity_name);
    out.append(" yet. Pin a note on the active mission and the next heartbeat will reference it.");
    return out;
  }
  out.append("Standing items for ").append(entity_name).append(":");
  // With five items the first three appear in the caller's order, and nothing in the text says
  // that two were left out.
  const std::size_t shown = std::min<std::size_t>(standing_items.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) out.append("\n\u2022 ").append(standing_items[i]);
  return out;
}

}  // namespace heartbeat_results_store

}  // namespace qv::gateway

// The JSON form answered by the heartbeat-results endpoint: absent workspace and entity are null.
template <>
struct qv::json::RecordFields<qv::gateway::HeartbeatResult> {
  using T = qv::gateway::HeartbeatResult;
  static constexpr std::string_view name = "HeartbeatResult";
  // These keys serve the stored documents as well as the endpoint. Renaming a required one makes
  // rows already stored unreadable, and `rows_to_results` then drops them silently. The nullable
  // ones must also read when absent, since `document_of` leaves them out.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("heartbeat_id", &T::heartbeat_id),
                      nullable("workspace_id", &T::workspace_id), nullable("entity_id", &T::entity_id),
                      required("director_id", &T::director_id), required("fired_at", &T::fired_at),
                      required("summary", &T::summary), required("created_at", &T::created_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::HeartbeatResult)
