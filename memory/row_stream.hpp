#pragma once
// Streamed reads: a statement's rows handed over a batch at a time as they are read, so that reading
// a large table costs one batch of memory instead of the whole table and a copy of it.
//
// Every engine this process opens implements `StreamedReads` beside `Database`; `query_batches`
// reaches it through the handle, and for any other `Database` (a wrapper in a test) reads the rows
// whole and hands them over in the same batches.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "memory/database.hpp"

namespace qv::memory {

// Takes one batch of a streamed read: an error stops the read and is what the read answers.
using RowBatchTaker = std::function<Status(std::span<DbRow>)>;

// Runs a statement that changes nothing, seeing what `Database::query` would see, and hands its rows
// to `take` in the statement's order, at most `batch` at a time (at least one), on a thread of the
// blocking pool: `take` must not await. The rows and their texts are reused for the next batch
// (their room kept, so that a long read allocates nothing per row), so `take` copies what it keeps,
// or swaps a text out for a string of its own: a cell's room is reused whatever string it holds.
// Answers the statement's error, or the first error `take` answered, which ends the read.
boost::asio::awaitable<Status> query_batches(Database& db, std::string sql, DbParams params, size_t batch,
                                             RowBatchTaker take);

// Fills a cell with a text or a blob, reusing the room the text or blob it held already has.
void assign_text(DbValue& cell, std::string_view text);
void assign_blob(DbValue& cell, const uint8_t* bytes, size_t size);

namespace detail {

// What an engine adds to `Database` for `query_batches`.
class StreamedReads {
 public:
  virtual ~StreamedReads();
  virtual boost::asio::awaitable<Status> query_batches(std::string sql, DbParams params, size_t batch,
                                                       RowBatchTaker take) = 0;
};

// Hands rows already read to `take` in slices of at most `batch`.
Status take_in_batches(DbRows& rows, size_t batch, const RowBatchTaker& take);

}  // namespace detail
}  // namespace qv::memory
