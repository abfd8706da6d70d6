#pragma once
// Statements on a PostgreSQL connection: what their words say, their values in and out, the cache
// of statements prepared on the connection, and rows streamed one by one. Internal to the
// PostgreSQL backend.
//
// Values go as text (bytes as they are) and come back as the `DbValue` the file engine would give:
// integers and booleans as integers, sums as integers when whole, bytes as blobs, the rest as text.
// A statement is prepared once per connection and kinds of values; the cache is emptied when the
// connection is opened again, and an entry the server calls stale is forgotten.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "memory/database.hpp"
#include "memory/pg_session.hpp"
#include "memory/row_stream.hpp"

namespace qv::memory::pg {

// ---- what a statement's words say ----

// The first word of a statement, in lower case.
std::string first_word(std::string_view sql);
// Whether the statement begins, ends or steers a transaction (a savepoint set, released or gone back to).
bool controls_transaction(std::string_view sql);

// What a statement does to the transaction it runs in.
enum class Control {
  None,
  Begin,      // BEGIN, START TRANSACTION
  End,        // COMMIT, END, ROLLBACK, ABORT
  Savepoint,  // SAVEPOINT, RELEASE [SAVEPOINT], ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT]
};
Control control_of(std::string_view sql);

// ---- values ----

// The server's code for a statement that would write on a read-only connection.
inline constexpr std::string_view kReadOnlyTransaction = "25006";

// Cell (`row`, `col`) of `r` as a value.
DbValue cell(const PGresult* r, int row, int col);
// Every row of `r`.
DbRows rows(const PGresult* r);
// The rows a statement changed, as the server reports them.
uint64_t changed_rows(PGresult* r);

// The values of a statement as the server takes them: text, but bytes as they are. Points into
// `params`, which must outlive it.
struct Bound {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  int count() const { return static_cast<int>(values.size()); }
};
Bound bind(const DbParams& params);

// The key a statement is prepared under: its text and the kinds of its values (the server infers
// the type of a text or NULL value from where it is used; numbers and bytes say theirs). `types`
// gets the types to prepare it with.
std::string signature(std::string_view sql, const DbParams& params, std::vector<Oid>& types);
std::string signature_of(const DbStatement& st);

// ---- prepared statements ----

class StatementCache {
 public:
  using Entry = std::unordered_map<std::string, std::string>::iterator;

  // A name no statement of the connection was prepared under.
  std::string next_name() { return "qv_" + std::to_string(++counter_); }
  // The name `key` was prepared under, when it was.
  std::optional<std::string> find(const std::string& key) const;
  // Records that `key` is prepared as `name`.
  void keep(std::string key, std::string name) { prepared_.emplace(std::move(key), std::move(name)); }
  // The statement prepared on `session` (prepared now when it was not).
  tl::expected<Entry, StatementError> prepare(Session& session, std::string_view sql, const DbParams& params);
  // A statement prepared on the connection can be invalidated (a table defined anew): the next call
  // prepares it again.
  void forget_if_stale(Entry found, const StatementError& e);
  void forget_if_stale(const std::string& key, const StatementError& e);
  // The connection was opened anew: nothing is prepared on it.
  void clear() { prepared_.clear(); }

 private:
  std::unordered_map<std::string, std::string> prepared_;  // signature → prepared name
  uint64_t counter_ = 0;
};

// ---- rows one by one ----

// Runs the prepared statement `found` with `params`, its rows sent one by one and handed to `take`
// in batches of `batch` as they are read. Every result is read, even after a failure, so the
// connection can run the next statement; a stale preparation is forgotten.
Status stream_prepared(Session& session, StatementCache& cache, StatementCache::Entry found,
                       const DbParams& params, size_t batch, const RowBatchTaker& take);

}  // namespace qv::memory::pg
