/*
 * Picks the streaming path for a read: an engine that also implements `StreamedReads` is found by
 * a cast and streams for itself, while any other has its full result loaded, then sliced by
 * `take_in_batches`.
 */
#include "memory/row_stream.hpp"

#include <algorithm>

namespace qv::memory {

namespace detail {

StreamedReads::~StreamedReads() = default;

Status take_in_batches(DbRows& rows, size_t batch, const RowBatchTaker& take) {
  // A batch of 0 would never advance `at`, so it counts as 1.
  batch = std::max<size_t>(batch, 1);
  // Five rows with a batch of 2 go out as 2, 2 and 1; with no rows `take` is never called.
  for (size_t at = 0; at < rows.size(); at += batch) {
    const size_t n = std::min(batch, rows.size() - at);
    if (auto s = take(std::span<DbRow>(rows.data() + at, n)); !s) return s;
  }
  return {};
}

}  // namespace detail

boost::asio::awaitable<Status> query_batches(Database& db, std::string sql, DbParams params, size_t batch,
                                             RowBatchTaker take) {
  if (auto* engine = dynamic_cast<detail::StreamedReads*>(&db)) {
    co_return co_await engine->query_batches(std::move(sql), std::move(params), batch, std::move(take));
  }
  auto rows = co_await db.query(std::move(sql), std::move(params));
  if (!rows) co_return fail(std::move(rows.error()));
  co_return detail::take_in_batches(*rows, batch, take);
}

void assign_text(DbValue& cell, std::string_view text) {
  if (auto* held = std::get_if<std::string>(&cell)) {
    held->assign(text);
  } else {
    cell.emplace<std::string>(text);
  }
}

void assign_blob(DbValue& cell, const uint8_t* bytes, size_t size) {
  if (auto* held = std::get_if<Blob>(&cell)) {
    held->bytes.assign(bytes, bytes + size);
  } else {
    cell.emplace<Blob>().bytes.assign(bytes, bytes + size);
  }
}

}  // namespace qv::memory
