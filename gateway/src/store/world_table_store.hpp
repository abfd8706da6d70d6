#pragma once
// The tables of the world's collections kept row by row (the DurableList and DurableMap members of
// ControlState): table `<name>` per collection, one row per record (`id`, its place `seq`, the
// record's compact JSON `data`), and `world_table_marks`, which names every table that has become its
// collection's durable copy, so that an empty table is never mistaken for one an older version never
// filled. Table names come from the world's own constants, never from outside.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/row_journal.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class WorldTableStore final : public RowSink {
 public:
  WorldTableStore(std::shared_ptr<Database> db, std::vector<std::string> tables);

  // Creates the marks table and every collection table with its order index when missing.
  boost::asio::awaitable<Status> init_schema();

  // Every row of `table` in sequence order. Error: "select <table>: <database error>".
  boost::asio::awaitable<Result<std::vector<StoredRow>>> list(std::string table);
  // Whether `table` is marked as its collection's durable copy. Error: "read table marks: …".
  boost::asio::awaitable<Result<bool>> is_marked(std::string table);
  // Writes `rows` into `table` and marks it, in one transaction: the one-time move of a collection
  // from the snapshot. Error: "fill <table>: <database error>".
  boost::asio::awaitable<Status> fill_and_mark(std::string table, std::vector<RowChange> rows);

  // The journal's commits: every change in order, in one transaction.
  boost::asio::awaitable<Status> write(const std::vector<RowChange>& changes) override;
  // The rows with `ids` (a few), one statement each. Error: "read <table>: <database error>".
  boost::asio::awaitable<Result<std::vector<StoredRow>>> read(std::string table,
                                                              std::vector<std::string> ids) override;
  // The tables whose write `refusal` says waited out another session's lock (see `apply`'s words).
  std::vector<std::string> locked_tables(const std::vector<RowChange>& changes,
                                         const Error& refusal) const override;

  // Deletes at most `limit` rows of `table` whose `seq` is below `seq`, lowest first (found by the
  // table's index on it), and answers their ids. Error: "delete old rows of <table>: <database error>".
  boost::asio::awaitable<Result<std::vector<std::string>>> delete_before(std::string table, int64_t seq,
                                                                         size_t limit);

  const std::vector<std::string>& tables() const { return tables_; }

 private:
  std::shared_ptr<Database> db_;
  std::vector<std::string> tables_;
};

}  // namespace qv::gateway
