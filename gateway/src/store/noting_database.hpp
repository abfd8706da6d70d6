#pragma once
// The database the record stores write through: every change it commits is noted in the scope of the
// request that made it (note_kept_outside_journal, common/work_scope.hpp), so the durable layer knows
// that the request has changed something the row journal cannot take back, and never answers it as
// having changed nothing. The row journal writes through the database underneath, not through this.

#include <memory>
#include <string>
#include <string_view>

#include "memory/database.hpp"
#include "memory/row_stream.hpp"

namespace qv::gateway {

class NotingDatabase final : public memory::Database, public memory::detail::StreamedReads {
 public:
  explicit NotingDatabase(std::shared_ptr<memory::Database> inner);

  // The database underneath, whose writes are noted nowhere.
  const std::shared_ptr<memory::Database>& inner() const { return inner_; }

  std::string_view backend() const override;
  boost::asio::awaitable<Result<uint64_t>> execute(std::string sql, memory::DbParams params = {}) override;
  // Noted unless it is a SELECT: a statement that returns rows may change them.
  boost::asio::awaitable<Result<memory::DbRows>> query(std::string sql,
                                                       memory::DbParams params = {}) override;
  // Streamed from the engine underneath: without it a batched read of a large table would be read
  // whole first, its every row held at once.
  boost::asio::awaitable<Status> query_batches(std::string sql, memory::DbParams params, size_t batch,
                                               memory::RowBatchTaker take) override;
  boost::asio::awaitable<Status> transaction(std::function<Status(memory::DbConnection&)> work) override;
  boost::asio::awaitable<Status> short_transaction(
      std::function<Status(memory::DbConnection&)> work) override;
  boost::asio::awaitable<Status> with_connection(std::function<Status(memory::DbConnection&)> work) override;
  boost::asio::awaitable<Status> begin_setup() override;
  boost::asio::awaitable<Status> end_setup() override;
  boost::asio::awaitable<Result<std::optional<memory::DatabaseHolder>>> hold(
      memory::DatabaseHolder me) override;
  boost::asio::awaitable<Result<memory::HoldState>> keep_hold() override;
  void on_outcome_learned(OutcomeListener listener) override;

 private:
  std::shared_ptr<memory::Database> inner_;
};

}  // namespace qv::gateway
