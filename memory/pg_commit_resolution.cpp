/*
 * Asks PostgreSQL what became of transactions whose commit went unanswered. `resolve` asks about
 * one transaction until it is settled or time runs out, and files it in `unresolved_` in the
 * latter case. `check_unresolved` later goes through that list and reports what it learned to the
 * listener.
 */
#include "memory/pg_commit_resolution.hpp"

#include <thread>

#include "common/logging.hpp"

namespace qv::memory::pg {
namespace {

std::shared_ptr<spdlog::logger> pg_log() {
  static const auto log = qv::logger("quorvessan_world::store");
  return log;
}

}  // namespace

Status CommitResolver::resolve(int64_t txid, const std::string& why, Clock::time_point until) {
  std::string last;
  while (true) {
    if (!session_.broken() || session_.reconnect()) {
      // The server answers "committed", "aborted" or "in progress", or null for a transaction too
      // old for it to remember. Only the first two end the loop.
      auto status = session_.ask("SELECT txid_status($1)", {std::to_string(txid)});
      if (status) {
        const std::string outcome = Session::first_text(*status);
        if (outcome == "committed") {
          pg_log()->info("database: the answer to a commit was lost ({}); the server kept transaction {}",
                         why, txid);
          return {};
        }
        if (outcome == "aborted") {
          return fail(
              "the connection to the database was lost before the commit was answered ({}); the server did "
              "not keep the transaction",
              why);
        }
        last = outcome.empty() ? "the server no longer knows the transaction"
                               : "the transaction is still " + outcome;
      } else {
        last = status.error();
      }
    } else {
      last = session_.reconnect_error();
    }
    // Tested after the attempt, so the server is asked at least once even when `until` has already
    // passed.
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At most 64 ids are held for later look-ups.
  if (unresolved_.size() < 64) unresolved_.push_back(txid);
  pg_log()->error(
      "database: the answer to a commit was lost ({}) and what became of transaction {} is not known "
      "({}); it is looked up again as soon as the server answers",
      why, txid, last);
  Error unknown(
      fmt::format("the connection to the database was lost before the commit was answered ({}), and {}: {}",
                  why, kCommitOutcomeUnknown, last),
      ErrorKind::NoAnswerAfterSend);
  return fail(std::move(unknown));
}

// What it changed was answered as not known; the listener brings the world in line with what the
// server kept.
void CommitResolver::check_unresolved() {
  std::vector<int64_t> still;
  std::vector<bool> learned;
  for (size_t i = 0; i < unresolved_.size(); ++i) {
    const int64_t txid = unresolved_[i];
    auto status = session_.ask("SELECT txid_status($1)", {std::to_string(txid)});
    if (!status) {
      // A failed question keeps this id and those not yet asked. With 7, 8, 9 waiting, 7 settled
      // and the question about 8 failing, 8 and 9 remain.
      still.insert(still.end(), unresolved_.begin() + static_cast<std::ptrdiff_t>(i), unresolved_.end());
      break;
    }
    const std::string outcome = Session::first_text(*status);
    if (outcome == "in progress") {
      still.push_back(txid);
      continue;
    }
    // A forgotten transaction is settled too: it leaves the list, and the listener hears false for
    // it.
    const bool kept = outcome == "committed";
    pg_log()->warn("database: transaction {}, whose commit was answered as not known, was {}", txid,
                   kept              ? "kept by the server"
                   : outcome.empty() ? "forgotten by the server (its outcome can no longer be asked)"
                                     : "not kept by the server");
    learned.push_back(kept);
  }
  // Replaced before the listener runs, so the count it receives, and `any_unresolved`, already
  // leave out the settled ones.
  unresolved_ = std::move(still);
  if (!listener_) return;
  for (bool kept : learned) listener_(kept, unresolved_.size());
}

}  // namespace qv::memory::pg
