/*
 * Turns statements and values into what libpq takes, and results back into DbValue cells.
 * StatementCache keys each prepared statement by its text plus the kinds of its parameters, so one
 * text bound to an integer and then to a string is prepared twice. stream_prepared takes an entry
 * from that cache, binds the parameters, and drains the connection row by row into a reused buffer
 * that it hands on in batches. Values travel as text in both directions except for bytes sent as
 * parameters, so reading a cell means parsing text by its column type.
 */
#include "memory/pg_statements.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <variant>

#include "common/text.hpp"

namespace qv::memory::pg {
namespace {

// Type identifiers of the server's built-in types, as its catalogue fixes them.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// Whether `cell` reads a value of the type as text.
bool is_text_type(Oid type) {
  // This list must match the cases in cell: a type parsed there but left out here would come back
  // as text from a streamed read and parsed from rows. Types not listed, such as timestamps or
  // JSON, count as text.
  switch (type) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid:
    case kBoolOid:
    case kNumericOid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kByteaOid:
      return false;
    default:
      return true;
  }
}

// A text cell is written into the value passed in, which stream_prepared reuses from row to row.
// NULL and the parsed types are built afresh by cell.
void assign_cell(DbValue& into, const PGresult* r, int row, int col) {
  if (!PQgetisnull(r, row, col) && is_text_type(PQftype(r, col))) {
    assign_text(into,
                std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
  } else {
    into = cell(r, row, col);
  }
}

}  // namespace

std::string first_word(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  // Empty when the text starts with anything but white space, an opening parenthesis or a letter.
  // "(SELECT 1)" gives "select".
  return ascii_lower(sql.substr(i, j - i));
}

bool controls_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "savepoint" || word == "release" || word == "rollback" || word == "begin" ||
         word == "commit" || word == "start" || word == "end";
}

Control control_of(std::string_view sql) {
  std::vector<std::string> words;
  size_t i = 0;
  // Three words are enough for the longest form that matters, ROLLBACK TRANSACTION TO.
  while (words.size() < 3) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    // The first character that is neither white space nor a letter ends the scan, so "ROLLBACK;"
    // yields one word.
    if (j == i) break;
    words.push_back(ascii_lower(sql.substr(i, j - i)));
    i = j;
  }
  if (words.empty()) return Control::None;
  const std::string& first = words[0];
  if (first == "savepoint" || first == "release") return Control::Savepoint;
  if (first == "begin" || first == "start") return Control::Begin;
  if (first == "commit" || first == "end" || first == "abort") return Control::End;
  if (first != "rollback") return Control::None;
  // Only TO turns a rollback into a savepoint step. "ROLLBACK WORK TO s" skips "work", finds "to"
  // at index 2 and is Savepoint; "ROLLBACK WORK" leaves index 2 past the end and is End.
  size_t next = 1;
  if (next < words.size() && (words[next] == "work" || words[next] == "transaction")) ++next;
  return next < words.size() && words[next] == "to" ? Control::Savepoint : Control::End;
}

DbValue cell(const PGresult* r, int row, int col) {
  // Checked first because libpq returns an empty string for NULL, which could not be told from an
  // empty text.
  if (PQgetisnull(r, row, col)) return std::monostate{};
  const char* text = PQgetvalue(r, row, col);
  const auto size = static_cast<size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid: {
      int64_t v = 0;
      std::from_chars(text, text + size, v);
      return v;
    }
    case kBoolOid:
      return static_cast<int64_t>(size > 0 && text[0] == 't' ? 1 : 0);
    case kNumericOid: {
      // Sums and averages come back as numeric: whole ones read as integers, as the file engine gives them.
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + size, v);
      // The whole text must parse: "42" gives the integer 42, while "2.50" stops at the point and
      // becomes the double 2.5. A whole number too large for 64 bits also falls through to a
      // double.
      if (ec == std::errc() && end == text + size) return v;
      return std::strtod(text, nullptr);
    }
    case kFloat4Oid:
    case kFloat8Oid:
      return std::strtod(text, nullptr);
    case kByteaOid: {
      size_t length = 0;
      // libpq allocates the decoded buffer, so its bytes are copied into the blob and it is
      // released with PQfreemem.
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
      Blob b;
      if (raw) b.bytes.assign(raw, raw + length);
      PQfreemem(raw);
      return b;
    }
    default:
      return std::string(text, size);
  }
}

DbRows rows(const PGresult* r) {
  DbRows out;
  const int n = PQntuples(r);
  const int columns = PQnfields(r);
  out.reserve(static_cast<size_t>(n));
  for (int row = 0; row < n; ++row) {
    DbRow& line = out.emplace_back();
    line.cells.reserve(static_cast<size_t>(columns));
    for (int col = 0; col < columns; ++col) line.cells.push_back(cell(r, row, col));
  }
  return out;
}

uint64_t changed_rows(PGresult* r) {
  const char* changed = PQcmdTuples(r);
  uint64_t n = 0;
  // A command that reports no row count gives an empty string here, and the answer stays 0.
  if (changed && *changed) std::from_chars(changed, changed + std::char_traits<char>::length(changed), n);
  return n;
}

Bound bind(const DbParams& params) {
  Bound b;
  // Sized once, before any pointer is taken: growing the vector later would move its strings and
  // leave the entries of values dangling.
  b.texts.resize(params.size());
  b.values.assign(params.size(), nullptr);
  b.lengths.assign(params.size(), 0);
  b.formats.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // A null pointer is how libpq is told of an SQL NULL.
            b.values[i] = nullptr;
          } else if constexpr (std::is_same_v<V, int64_t>) {
            b.texts[i] = std::to_string(v);
            b.values[i] = b.texts[i].c_str();
          } else if constexpr (std::is_same_v<V, double>) {
            b.texts[i] = fmt::format("{}", v);
            b.values[i] = b.texts[i].c_str();
          } else if constexpr (std::is_same_v<V, std::string>) {
            b.values[i] = v.c_str();
          } else {
            b.values[i] = reinterpret_cast<const char*>(v.bytes.data());
            b.lengths[i] = static_cast<int>(v.bytes.size());
            // Format 1 marks the parameter as binary, so the server goes by the length and the
            // bytes may contain zeros. Text parameters keep format 0, for which libpq ignores the
            // length.
            b.formats[i] = 1;
          }
        },
        params[i]);
  }
  return b;
}

std::string signature(std::string_view sql, const DbParams& params, std::vector<Oid>& types) {
  types.assign(params.size(), 0);
  std::string key(sql);
  // The zero byte separates the SQL text from the characters for the kinds that follow.
  key.push_back('\0');
  for (size_t i = 0; i < params.size(); ++i) {
    if (std::holds_alternative<int64_t>(params[i])) {
      types[i] = kInt8Oid;
    } else if (std::holds_alternative<double>(params[i])) {
      types[i] = kFloat8Oid;
    } else if (std::holds_alternative<Blob>(params[i])) {
      types[i] = kByteaOid;
    }
    // One character per parameter: an integer gives '0' + 20, which is 'D', a double '0' + 61,
    // 'm', and bytes '0' + 17, 'A'. Text and NULL both keep type 0 and give '0', so they share a
    // preparation.
    key.push_back(static_cast<char>('0' + (types[i] % 64)));
  }
  return key;
}

std::string signature_of(const DbStatement& st) {
  std::vector<Oid> types;
  return signature(st.sql, st.params, types);
}

std::optional<std::string> StatementCache::find(const std::string& key) const {
  if (auto found = prepared_.find(key); found != prepared_.end()) return found->second;
  return std::nullopt;
}

tl::expected<StatementCache::Entry, StatementError> StatementCache::prepare(Session& session,
                                                                            std::string_view sql,
                                                                            const DbParams& params) {
  std::vector<Oid> types;
  std::string key = signature(sql, params, types);
  auto found = prepared_.find(key);
  if (found != prepared_.end()) return found;
  std::string name = next_name();
  // libpq needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  Session::Watched watched(session);
  PgResult r(
      PQprepare(session.raw(), name.c_str(), text.c_str(), static_cast<int>(params.size()), types.data()));
  watched.release();
  // Nothing is recorded on failure, so the next call tries again under a new name.
  if (!r || !succeeded(r.get())) return tl::unexpected(session.error_of(r.get()));
  // The returned entry is an iterator: a later insertion that rehashes the map, or a clear,
  // invalidates it, so use it before the cache changes.
  return prepared_.emplace(std::move(key), std::move(name)).first;
}

void StatementCache::forget_if_stale(Entry found, const StatementError& e) {
  // 0A000 is what the server reports when a cached plan's result type has changed, and 26000 when
  // the prepared name does not exist. The erased entry must not be used again; preparing anew
  // takes a fresh name, so it cannot clash with the old one.
  if (e.code == "0A000" || e.code == "26000") prepared_.erase(found);
}

void StatementCache::forget_if_stale(const std::string& key, const StatementError& e) {
  if (auto found = prepared_.find(key); found != prepared_.end()) forget_if_stale(found, e);
}

Status stream_prepared(Session& session, StatementCache& cache, StatementCache::Entry found,
                       const DbParams& params, size_t batch, const RowBatchTaker& take) {
  PGconn* conn = session.raw();
  const Bound b = bind(params);
  Session::Watched watched(session);
  if (PQsendQueryPrepared(conn, found->second.c_str(), b.count(), b.values.data(), b.lengths.data(),
                          b.formats.data(), 0) != 1) {
    watched.release();
    return fail(session.conn_error());
  }
  // Takes effect only between sending the query and the first PQgetResult.
  PQsetSingleRowMode(conn);
  DbRows held(std::max<size_t>(batch, 1));
  size_t filled = 0;
  Status outcome;
  // Every result is taken, even after a failure, or the connection could run nothing else.
  while (PgResult r{PQgetResult(conn)}) {
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
      // Only the first failure is kept. This also ensures that found is erased at most once, as a
      // second use of the erased iterator would be undefined.
      if (outcome) {
        auto e = session.error_of(r.get());
        cache.forget_if_stale(found, e);
        outcome = fail(std::move(e.message));
      }
      continue;
    }
    if (!outcome) continue;
    const int columns = PQnfields(r.get());
    for (int row = 0; row < PQntuples(r.get()) && outcome; ++row) {
      // Rows of held are reused across batches, and every cell is overwritten before the row is
      // handed on.
      DbRow& line = held[filled++];
      line.cells.resize(static_cast<size_t>(columns));
      for (int col = 0; col < columns; ++col)
        assign_cell(line.cells[static_cast<size_t>(col)], r.get(), row, col);
      // With a batch of 3 and 7 rows, take gets 3 and 3 here and the last 1 after the loop. The
      // span points into held, whose rows are overwritten once take returns.
      if (filled == held.size()) {
        filled = 0;
        outcome = take(std::span<DbRow>(held));
      }
    }
  }
  watched.release();
  // A cut overrides any earlier outcome and keeps the partly filled batch from being handed over.
  // Batches already taken are not undone, so a taker may have seen rows of a read that fails.
  if (session.cut()) outcome = fail(session.conn_error());
  if (outcome && filled > 0) outcome = take(std::span<DbRow>(held.data(), filled));
  return outcome;
}

}  // namespace qv::memory::pg
