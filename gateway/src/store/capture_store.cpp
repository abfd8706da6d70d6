#include "gateway/src/store/capture_store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <spdlog/logger.h>

#include "common/allocator.hpp"
#include "common/json/record.hpp"
#include "memory/row_stream.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// `seq` is the first revision and never changes; a stale write (lower revision) leaves the row as
// it is.
constexpr const char* kUpsertCapture =
    "INSERT INTO raw_captures (id, seq, rev, workspace_id, source, external_id, created_at, data) "
    "VALUES ($1, $2, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (id) DO UPDATE SET rev = excluded.rev, workspace_id = excluded.workspace_id, "
    "source = excluded.source, external_id = excluded.external_id, created_at = excluded.created_at, "
    "data = excluded.data WHERE excluded.rev > raw_captures.rev";

int64_t micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> capture_external_id(const RawCapture& capture) {
  if (!capture.metadata.is_object()) return std::nullopt;
  auto it = capture.metadata.find("externalId");
  if (it == capture.metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CaptureStore::CaptureStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> CaptureStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS raw_captures (id TEXT PRIMARY KEY, seq BIGINT NOT NULL, rev BIGINT NOT "
      "NULL, "
      "workspace_id TEXT NOT NULL, source TEXT NOT NULL, external_id TEXT, created_at TEXT NOT NULL, "
      "data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS raw_captures_seq_idx ON raw_captures (seq)",
      "CREATE INDEX IF NOT EXISTS raw_captures_external_idx ON raw_captures (workspace_id, source, "
      "external_id)"};
  co_return co_await memory::define_schema(*db_, "raw_captures", 1, std::move(statements), "CaptureStore");
}

int64_t CaptureStore::next_revision() {
  int64_t last = last_revision_.load();
  while (true) {
    const int64_t next = std::max(last + 1, micros_now());
    if (last_revision_.compare_exchange_weak(last, next)) return next;
  }
}

void CaptureStore::observe_revision(int64_t revision) {
  int64_t last = last_revision_.load();
  while (last < revision && !last_revision_.compare_exchange_weak(last, revision)) {
  }
}

asio::awaitable<Status> CaptureStore::upsert(const RawCapture& capture, int64_t revision) {
  const auto external = capture_external_id(capture);
  DbParams params{capture.id,
                  revision,
                  capture.workspace_id,
                  capture.source,
                  external ? memory::DbValue(*external) : memory::DbValue(std::monostate{}),
                  capture.created_at,
                  json::to_json(capture)};
  auto r = co_await db_->execute(kUpsertCapture, std::move(params));
  if (!r) co_return fail("upsert capture {}: {}", capture.id, r.error().joined());
  co_return Status{};
}

namespace {

bool made_before(const RawCapture& a, const RawCapture& b) {
  return a.created_at < b.created_at;
}

// Puts `rows[at]` in its place among the rows before it by creation time, after every row made at the
// same time, when that costs at most `budget` moves; false (nothing moved) when it would cost more.
// Rows come in the order their commits were made, and captures filed side by side can commit in
// another order than the one they took their times in: a few rows then sit a few places after theirs,
// and moving those back costs what a sort of every row (hundreds of bytes each) would not.
bool settle_by_creation(std::vector<RawCapture>& rows, size_t at, size_t& budget) {
  if (at == 0) return true;
  const auto row = rows.begin() + static_cast<std::ptrdiff_t>(at);
  if (!made_before(*row, *(row - 1))) return true;
  const auto place = std::upper_bound(rows.begin(), row, *row, made_before);
  const auto moves = static_cast<size_t>(row - place);
  if (moves > budget) return false;
  budget -= moves;
  std::rotate(place, row, row + 1);
  return true;
}

}  // namespace

asio::awaitable<Result<std::vector<RawCapture>>> CaptureStore::list_all() {
  // Start-up reads every capture: the rows come a batch at a time, so that the table's text is never
  // held whole beside the captures made from it (tens of megabytes of fresh memory in a large home).
  auto counted = co_await db_->query("SELECT COUNT(*) FROM raw_captures");
  if (!counted) co_return fail("select captures: {}", counted.error().joined());
  const auto expected =
      static_cast<size_t>(std::max<int64_t>(0, counted->empty() ? 0 : (*counted)[0].integer(0).value_or(0)));
  // Start-up takes the list whole as the world's, which then grows in place: the room kept for the
  // captures to come is only address space until it is used, and the first capture after a start
  // does not move every other one while the world's list is locked.
  std::vector<RawCapture> out;
  out.reserve(expected + expected / 4 + 64);
  // Moves of rows allowed before a plain sort is cheaper: a clock set back far leaves many rows far
  // from their place.
  size_t moves_left = 8 * expected + 64;
  bool in_order = true;
  // After heavy use the captures outnumber the tasks, and decoding them is what a start waits for
  // last: each batch is decoded on several threads straight into its place in the answer, then
  // checked and settled in its order on this one.
  const size_t threads = std::clamp<size_t>(usable_cores(), 1, 8);
  std::vector<char> readable;
  memory::RowBatchTaker take = [&](std::span<memory::DbRow> rows) -> Status {
    const size_t base = out.size();
    out.resize(base + rows.size());
    readable.assign(rows.size(), 0);
    in_parts(rows.size(), threads, 1024, [&](size_t first, size_t last) {
      for (size_t i = first; i < last; ++i) {
        const std::string* id = rows[i].text(0);
        RawCapture& capture = out[base + i];
        json::JsonReader reader(memory::content_text(rows[i], 2));
        readable[i] = id && json::read(reader, capture) && reader.finish() && capture.id == *id;
      }
    });
    size_t kept = base;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!readable[i]) {
        const std::string* id = rows[i].text(0);
        store_log()->warn("CaptureStore: skipping unreadable row capture_id={}", id ? *id : "");
        continue;
      }
      observe_revision(rows[i].integer(1).value_or(0));
      if (kept != base + i) out[kept] = std::move(out[base + i]);
      if (in_order) in_order = settle_by_creation(out, kept, moves_left);
      ++kept;
    }
    out.resize(kept);
    return {};
  };
  constexpr size_t kReadBatch = 8192;
  auto read = co_await memory::query_batches(*db_, "SELECT id, rev, data FROM raw_captures ORDER BY seq, id",
                                             {}, kReadBatch, std::move(take));
  if (!read) co_return fail("select captures: {}", read.error().joined());
  if (!in_order) {
    // What was settled kept the rows of one time in their order, so this sort ends as one of the rows
    // as they came.
    std::stable_sort(out.begin(), out.end(), made_before);
  }
  co_return out;
}

asio::awaitable<Result<std::optional<RawCapture>>> CaptureStore::find_external(std::string workspace_id,
                                                                               std::string source,
                                                                               std::string external_id) {
  DbParams params{std::move(workspace_id), std::move(source), std::move(external_id)};
  auto rows = co_await db_->query(
      "SELECT data FROM raw_captures WHERE workspace_id = $1 AND source = $2 AND external_id = $3 "
      "ORDER BY seq LIMIT 1",
      std::move(params));
  if (!rows) co_return fail("find external capture: {}", rows.error().joined());
  if (rows->empty()) co_return std::optional<RawCapture>{};
  auto capture = json::decode<RawCapture>(memory::content_text(rows->front(), 0));
  if (!capture)
    co_return fail("find external capture: stored row is unreadable: {}", capture.error().render());
  co_return std::optional<RawCapture>(std::move(*capture));
}

AsyncRwLock& CaptureStore::external_item_lock(std::string_view workspace_id, std::string_view source,
                                              std::string_view external_id) {
  size_t h = std::hash<std::string_view>{}(workspace_id);
  h = h * 31 + std::hash<std::string_view>{}(source);
  h = h * 31 + std::hash<std::string_view>{}(external_id);
  return item_locks_[h % item_locks_.size()];
}

}  // namespace qv::gateway
