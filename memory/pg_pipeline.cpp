#include "memory/pg_pipeline.hpp"

#include "memory/pg_commit_resolution.hpp"

namespace qv::memory::pg {
namespace {

constexpr const char* kFence = "SAVEPOINT qv_each";
constexpr const char* kRelease = "RELEASE SAVEPOINT qv_each";

bool send_text(PGconn* conn, const char* sql) {
  return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

}  // namespace

bool Pipeline::in_transaction() const {
  if (lost_ || session_.marked_for_reset()) return false;
  if (!waiting_.empty()) return true;
  return session_.server_in_transaction();
}

Status Pipeline::plain(std::string_view sql) {
  switch (control_of(sql)) {
    case Control::Begin:
      // Where the writer starts a transaction it has heard of any loss of the one before.
      lost_.reset();
      if (in_transaction()) break;
      if (auto ready = hooks_.writable(); !ready) return ready;
      waiting_.emplace_back(sql);
      if (session_.relaxed()) waiting_.emplace_back("SET LOCAL statement_timeout = 0");
      // Taken with the first statement sent, so that it is known before the commit goes.
      waiting_.emplace_back(kTransactionId);
      txid_.reset();
      return {};
    case Control::Savepoint:
      if (lost_) return fail(Error(*lost_));
      if (!in_transaction()) break;
      waiting_.emplace_back(sql);
      return {};
    case Control::End:
      return end_transaction(sql);
    case Control::None:
      break;
  }
  if (lost_) return fail(Error(*lost_));
  if (!in_transaction()) {
    if (auto ready = hooks_.writable(); !ready) return ready;
  }
  Outgoing plain;
  plain.sql = sql;
  auto r = exchange(&plain);
  if (!r.last) return fail(std::move(r.last.error().message));
  return {};
}

Status Pipeline::flush() {
  auto sent = exchange(nullptr);
  if (!sent.last) return fail(std::move(sent.last.error().message));
  return {};
}

Status Pipeline::end_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  const bool commit = word != "rollback" && word != "abort";
  if (lost_) {
    Error why = std::move(*lost_);
    lost_.reset();
    if (commit) return fail(std::move(why));
    return {};
  }
  Outgoing end;
  end.sql = sql;
  const std::optional<int64_t> txid = std::exchange(txid_, std::nullopt);
  const auto sent = Clock::now();
  auto r = exchange(&end);
  lost_.reset();  // the transaction ends here, whatever became of it
  if (!r.last) {
    // The commit went, and the connection was lost before its answer came: the server may have
    // kept the transaction or not, and the caller must hear which.
    if (commit && r.gone && txid) return hooks_.resolve_commit(*txid, r.last.error().message, sent);
    return fail(std::move(r.last.error().message));
  }
  // The server ends a transaction it had already aborted with a rollback that it reports as done.
  if (commit && std::string_view(PQcmdStatus(r.last->get())) == "ROLLBACK") {
    return fail("the transaction was rolled back: a statement in it had failed");
  }
  return {};
}

tl::expected<PgResult, StatementError> Pipeline::run(std::string_view sql, const DbParams& params) {
  if (lost_) return tl::unexpected(StatementError{lost_->joined(), ""});
  if (params.empty() && control_of(sql) == Control::Savepoint && in_transaction()) {
    waiting_.emplace_back(sql);
    PgResult done(PQmakeEmptyPGresult(session_.raw(), PGRES_COMMAND_OK));
    if (!done) return tl::unexpected(StatementError{"out of memory", ""});
    return done;
  }
  if (!in_transaction()) {
    if (auto ready = hooks_.writable(); !ready)
      return tl::unexpected(StatementError{ready.error().joined(), ""});
  }
  std::vector<Oid> types;
  std::string key = signature(sql, params, types);
  Outgoing statement;
  statement.sql = sql;
  statement.params = &params;
  statement.types = &types;
  if (auto found = cache_.find(key)) {
    statement.name = std::move(*found);
  } else {
    statement.name = cache_.next_name();
    statement.prepare = true;
  }
  auto r = exchange(&statement);
  // A lost connection forgets what was prepared on it: the statement is looked up anew.
  if (statement.prepare && r.prepared) cache_.keep(key, statement.name);
  if (!r.last) cache_.forget_if_stale(key, r.last.error());
  return std::move(r.last);
}

std::string Pipeline::back_to_last_savepoint() const {
  if (waiting_.empty()) return {};
  const std::string& last = waiting_.back();
  if (first_word(last) == "savepoint") return "ROLLBACK TO " + last;
  if (first_word(last) == "rollback" && control_of(last) == Control::Savepoint) return last;
  return {};
}

// ---- one pipeline ----

template <class Send>
Pipeline::Flight Pipeline::fly(Send send) {
  Flight flight;
  Session::Watched watched(session_);
  if (PQenterPipelineMode(session_.raw()) != 1) {
    flight.send_error = session_.conn_error();
  } else {
    const size_t sent = send(flight.send_error);
    flight.results = end_pipeline(sent, flight.send_error, flight.reset, watched);
  }
  watched.release();
  flight.gone = flight.reset || session_.broken();
  return flight;
}

// What was sent is ended and read even when a later statement could not go, so that the
// connection is left with nothing pending; with answers left unread it cannot be trusted with
// another statement and is reset (`reset`). `send_error` gets the connection's error when it has
// none yet.
std::vector<PgResult> Pipeline::end_pipeline(size_t sent, std::string& send_error, bool& reset,
                                             Session::Watched& watched) {
  std::vector<PgResult> results;
  bool synced = true;
  if (sent > 0) {
    if (PQpipelineSync(session_.raw()) != 1 && send_error.empty()) send_error = session_.conn_error();
    results = collect(sent, synced);
  }
  watched.release();
  if (!synced || PQexitPipelineMode(session_.raw()) != 1) {
    if (send_error.empty()) send_error = session_.conn_error();
    if (!session_.broken()) {
      // Opened again before its next use.
      session_.mark_for_reset();
      reset = true;
    }
  }
  return results;
}

// The first result of each of the `count` statements sent in the pipeline, read up to its end;
// fewer when the connection failed on the way. `synced`: the pipeline's end was read.
std::vector<PgResult> Pipeline::collect(size_t count, bool& synced) {
  std::vector<PgResult> out;
  out.reserve(count);
  synced = false;
  bool current = false;  // the statement being read has given its result
  // Each statement gives one result and then none; the end, one more. A connection that fails
  // can leave statements without either, so the reading is bounded too.
  for (size_t calls = 0; calls < 2 * count + 8; ++calls) {
    PgResult r(PQgetResult(session_.raw()));
    if (!r) {
      if (!current) break;
      current = false;
      continue;
    }
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      synced = true;
      break;
    }
    if (!current) {
      current = true;
      if (out.size() < count) out.push_back(std::move(r));
    } else if (!out.empty() && succeeded(out.back().get()) && !succeeded(r.get())) {
      out.back() = std::move(r);
    }
  }
  return out;
}

void Pipeline::note_waiting(const std::string& sql, const PGresult* r) {
  if (sql != kTransactionId || !r || PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return;
  if (const auto id = cell(r, 0, 0); const auto* v = std::get_if<int64_t>(&id)) txid_ = *v;
}

// The server's answer to a rollback is not awaited past the answer bound either.
void Pipeline::roll_back() {
  Session::Watched watched(session_);
  PgResult rolled_back(PQexec(session_.raw(), "ROLLBACK"));
}

// ---- the waiting statements and one more ----

// Either way `last` hears the first failure.
Pipeline::Exchanged Pipeline::exchange(const Outgoing* last) {
  const bool was_in_transaction = in_transaction();
  std::vector<std::string> waiting = std::exchange(waiting_, {});
  const size_t expected = waiting.size() + (last ? (last->prepare ? 2 : 1) : 0);
  if (expected == 0) return Exchanged{};
  Flight flight = fly([&](std::string& send_error) {
    size_t sent = 0;
    for (const auto& sql : waiting) {
      if (!send_text(session_.raw(), sql.c_str())) break;
      ++sent;
    }
    if (last && sent == waiting.size()) sent += send_last(*last);
    if (sent < expected) send_error = session_.conn_error();
    return sent;
  });
  for (size_t i = 0; i < waiting.size() && i < flight.results.size(); ++i) {
    note_waiting(waiting[i], flight.results[i].get());
  }
  return settle(flight, waiting, last, expected, was_in_transaction);
}

// How many of `last`'s parts (its preparation, itself) went.
size_t Pipeline::send_last(const Outgoing& last) {
  PGconn* conn = session_.raw();
  const std::string text(last.sql);
  const int values = last.params ? static_cast<int>(last.params->size()) : 0;
  size_t sent = 0;
  if (last.prepare) {
    if (PQsendPrepare(conn, last.name.c_str(), text.c_str(), values, last.types->data()) != 1) return sent;
    ++sent;
  }
  int ok = 0;
  if (last.params) {
    const Bound b = bind(*last.params);
    ok = PQsendQueryPrepared(conn, last.name.c_str(), b.count(), b.values.data(), b.lengths.data(),
                             b.formats.data(), 0);
  } else {
    ok = send_text(conn, text.c_str()) ? 1 : 0;
  }
  if (ok == 1) ++sent;
  return sent;
}

Pipeline::Exchanged Pipeline::settle(Flight& flight, const std::vector<std::string>& waiting,
                                     const Outgoing* last, size_t expected, bool was_in_transaction) {
  Exchanged out;
  const bool gone = flight.gone;
  out.gone = gone;
  auto& results = flight.results;
  auto error_at = [&](size_t i) -> StatementError {
    StatementError e;
    if (i < results.size()) {
      e = session_.error_of(results[i].get());
    } else {
      e.message = !flight.send_error.empty() ? flight.send_error : session_.conn_error();
    }
    if (gone) e.message = fmt::format("the connection to the database was lost: {}", e.message);
    return e;
  };
  std::optional<size_t> failed;
  for (size_t i = 0; i < expected && !failed; ++i) {
    if (i >= results.size() || !succeeded(results[i].get())) failed = i;
  }
  if (failed && *failed < waiting.size() && !gone) {
    // A statement whose caller was told it ran did not, nor did any after it.
    StatementError e = error_at(*failed);
    e.message = fmt::format("{}: {}", waiting[*failed], e.message);
    if (was_in_transaction) {
      lost_ = Error(fmt::format("the transaction was rolled back: {}", e.message));
      roll_back();
    }
    out.last = tl::unexpected(std::move(e));
    return out;
  }
  if (gone && was_in_transaction) {
    lost_ = Error(failed ? error_at(*failed).message
                         : fmt::format("the connection to the database was lost: {}", session_.conn_error()));
  }
  if (failed && (*failed < waiting.size() || !last)) {
    out.last = tl::unexpected(error_at(*failed));
    return out;
  }
  if (!last) return out;
  size_t at = waiting.size();
  if (last->prepare) {
    out.prepared = !gone && at < results.size() && succeeded(results[at].get());
    ++at;
  }
  if (failed) {
    out.last = tl::unexpected(error_at(*failed));
  } else {
    out.last = std::move(results[at]);
  }
  return out;
}

// ---- statements each in its fence ----

// The server skips the rest of a pipeline after a failed statement, so a failure is gone back from
// and the statements after it go one at a time.
Result<Pipeline::Outcomes> Pipeline::execute_each(const std::vector<DbStatement>& statements) {
  if (lost_) return fail(Error(*lost_));
  Each each;
  each.waiting = std::exchange(waiting_, {});
  each.slots.reserve(each.waiting.size() + 4 * statements.size());
  each.preparing.resize(statements.size());
  Flight flight = fly([&](std::string& send_error) { return send_each(each, statements, send_error); });
  return settle_each(each, statements, flight);
}

size_t Pipeline::send_each(Each& each, const std::vector<DbStatement>& statements, std::string& send_error) {
  auto send_plain = [&](const char* sql, Part part, size_t index) {
    if (!send_text(session_.raw(), sql)) return false;
    each.slots.push_back({part, index});
    return true;
  };
  bool ok = true;
  for (size_t i = 0; ok && i < each.waiting.size(); ++i)
    ok = send_plain(each.waiting[i].c_str(), Part::Waiting, i);
  std::vector<Oid> types;
  for (size_t i = 0; ok && i < statements.size(); ++i) {
    ok = send_plain(kFence, Part::Fence, i) && send_one(each, statements[i], i, types) &&
         send_plain(kRelease, Part::Release, i);
  }
  if (!ok) send_error = session_.conn_error();
  return each.slots.size();
}

// Statement `i` prepared (once, for the same statement twice in one pipeline) and sent.
bool Pipeline::send_one(Each& each, const DbStatement& st, size_t i, std::vector<Oid>& types) {
  PGconn* conn = session_.raw();
  std::string key = signature(st.sql, st.params, types);
  std::string name = cache_.find(key).value_or(std::string());
  for (size_t j = 0; j < i && name.empty(); ++j) {
    if (each.preparing[j].first == key) name = each.preparing[j].second;
  }
  if (name.empty()) {
    name = cache_.next_name();
    if (PQsendPrepare(conn, name.c_str(), st.sql.c_str(), static_cast<int>(st.params.size()), types.data()) !=
        1) {
      return false;
    }
    each.slots.push_back({Part::Prepare, i});
    each.preparing[i] = {std::move(key), name};
  }
  const Bound b = bind(st.params);
  if (PQsendQueryPrepared(conn, name.c_str(), b.count(), b.values.data(), b.lengths.data(), b.formats.data(),
                          0) != 1) {
    return false;
  }
  each.slots.push_back({Part::Statement, i});
  return true;
}

Result<Pipeline::Outcomes> Pipeline::settle_each(Each& each, const std::vector<DbStatement>& statements,
                                                 Flight& flight) {
  const auto& slots = each.slots;
  auto& results = flight.results;
  for (size_t k = 0; k < slots.size() && k < results.size(); ++k) {
    if (slots[k].part == Part::Waiting) note_waiting(each.waiting[slots[k].index], results[k].get());
  }
  std::optional<size_t> failed;
  for (size_t k = 0; k < slots.size() && !failed; ++k) {
    if (k >= results.size() || !succeeded(results[k].get())) failed = k;
  }
  if (!flight.gone) {
    // A preparation that held is kept for the statements after it, whatever became of the rest.
    for (size_t k = 0; k < slots.size() && k < results.size() && (!failed || k < *failed); ++k) {
      if (slots[k].part == Part::Prepare) {
        auto& [key, name] = each.preparing[slots[k].index];
        cache_.keep(std::move(key), std::move(name));
      }
    }
  }
  auto why_at = [&](size_t k) {
    if (k < results.size()) return session_.error_of(results[k].get()).message;
    return !flight.send_error.empty() ? flight.send_error : session_.conn_error();
  };
  // A failure the statements' own fences cannot undo: what was sent is lost with the transaction,
  // which is refused from here until the writer ends it.
  auto lose = [&](std::string why) -> Result<Outcomes> {
    if (flight.gone) why = fmt::format("the connection to the database was lost: {}", why);
    lost_ = Error(fmt::format("the transaction was rolled back: {}", why));
    if (!flight.gone) roll_back();
    return fail(Error(*lost_));
  };
  if (flight.gone) return lose(failed ? why_at(*failed) : session_.conn_error());
  if (!failed && slots.size() < each.waiting.size() + 3 * statements.size())
    return lose(why_at(slots.size()));
  // A statement the server would not prepare failed as its own, inside its fence, as one that ran.
  if (failed && slots[*failed].part != Part::Statement && slots[*failed].part != Part::Prepare) {
    const Slot& at = slots[*failed];
    const std::string what = at.part == Part::Waiting   ? each.waiting[at.index]
                             : at.part == Part::Prepare ? "PREPARE " + statements[at.index].sql
                             : at.part == Part::Fence   ? std::string(kFence)
                                                        : std::string(kRelease);
    return lose(fmt::format("{}: {}", what, why_at(*failed)));
  }
  Outcomes outcomes;
  outcomes.reserve(statements.size());
  for (size_t k = 0; k < slots.size() && (!failed || k < *failed); ++k) {
    if (slots[k].part == Part::Statement) outcomes.push_back(changed_rows(results[k].get()));
  }
  if (!failed) return outcomes;
  return go_on_after(statements, flight, *failed, std::move(outcomes), why_at(*failed));
}

// The failed statement answers its own error; its fence, still set, takes the transaction back to
// where it stood before it (the two ride with the next statement sent).
Result<Pipeline::Outcomes> Pipeline::go_on_after(const std::vector<DbStatement>& statements, Flight& flight,
                                                 size_t failed, Outcomes outcomes, const std::string& why) {
  const size_t ran = outcomes.size();
  if (failed < flight.results.size() && flight.results[failed]) {
    const auto& result = flight.results[failed];
    cache_.forget_if_stale(signature_of(statements[ran]), session_.error_of(result.get()));
  }
  outcomes.push_back(fail(why));
  waiting_.emplace_back("ROLLBACK TO SAVEPOINT qv_each");
  waiting_.emplace_back(kRelease);
  const std::vector<DbStatement> rest(statements.begin() + static_cast<std::ptrdiff_t>(ran + 1),
                                      statements.end());
  if (rest.empty()) {
    // Nothing left to carry them: they go now, so that the transaction is usable again.
    if (auto s = flush(); !s) return fail(std::move(s.error()));
    return outcomes;
  }
  auto others = hooks_.one_by_one(rest);
  if (!others) return others;
  for (auto& r : *others) outcomes.push_back(std::move(r));
  return outcomes;
}

}  // namespace qv::memory::pg
