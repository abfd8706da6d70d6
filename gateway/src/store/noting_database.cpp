/*
 * Wraps another database and forwards each call to it, noting the successful ones that may have
 * changed rows. Plain statements and the three kinds of connection work are noted whenever they
 * succeed, queries only when they do not begin as a read, and setup, hold and listener calls pass
 * straight through.
 */
#include "gateway/src/store/noting_database.hpp"

#include <utility>

#include "common/text.hpp"
#include "common/work_scope.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Whether `sql` only reads: it begins with SELECT.
bool reads_only(std::string_view sql) {
  sql = trim_ascii(sql);
  // Case does not matter, so "Select 1" is a read. A statement beginning with WITH is not, even if
  // it changes nothing: the doubt falls on the side of noting.
  return sql.size() >= 6 && ascii_lower(sql.substr(0, 6)) == "select";
}

// Noted once the change is committed: the coroutine is back in its request's scope then.
template <class R>
R noted(R outcome) {
  // A failed outcome is returned without a note.
  if (outcome) note_kept_outside_journal();
  return outcome;
}

}  // namespace

NotingDatabase::NotingDatabase(std::shared_ptr<memory::Database> inner) : inner_(std::move(inner)) {}

std::string_view NotingDatabase::backend() const {
  return inner_->backend();
}

awaitable<Result<uint64_t>> NotingDatabase::execute(std::string sql, memory::DbParams params) {
  co_return noted(co_await inner_->execute(std::move(sql), std::move(params)));
}

awaitable<Result<memory::DbRows>> NotingDatabase::query(std::string sql, memory::DbParams params) {
  // Decided before the call, because `sql` is moved away by it.
  const bool reads = reads_only(sql);
  Result<memory::DbRows> rows = co_await inner_->query(std::move(sql), std::move(params));
  if (reads) co_return rows;
  co_return noted(std::move(rows));
}

awaitable<Status> NotingDatabase::query_batches(std::string sql, memory::DbParams params, size_t batch,
                                                memory::RowBatchTaker take) {
  const bool reads = reads_only(sql);
  Status read =
      co_await memory::query_batches(*inner_, std::move(sql), std::move(params), batch, std::move(take));
  if (reads) co_return read;
  co_return noted(std::move(read));
}

awaitable<Status> NotingDatabase::transaction(std::function<Status(memory::DbConnection&)> work) {
  // One note covers the whole transaction. What the work ran is not inspected, so one that only
  // read is noted too.
  co_return noted(co_await inner_->transaction(std::move(work)));
}

awaitable<Status> NotingDatabase::short_transaction(std::function<Status(memory::DbConnection&)> work) {
  co_return noted(co_await inner_->short_transaction(std::move(work)));
}

awaitable<Status> NotingDatabase::with_connection(std::function<Status(memory::DbConnection&)> work) {
  co_return noted(co_await inner_->with_connection(std::move(work)));
}

awaitable<Status> NotingDatabase::begin_setup() {
  // Hands back the inner awaitable itself, with no note on success.
  return inner_->begin_setup();
}

awaitable<Status> NotingDatabase::end_setup() {
  return inner_->end_setup();
}

awaitable<Result<std::optional<memory::DatabaseHolder>>> NotingDatabase::hold(memory::DatabaseHolder me) {
  return inner_->hold(std::move(me));
}

awaitable<Result<memory::HoldState>> NotingDatabase::keep_hold() {
  return inner_->keep_hold();
}

void NotingDatabase::on_outcome_learned(OutcomeListener listener) {
  inner_->on_outcome_learned(std::move(listener));
}

}  // namespace qv::gateway
