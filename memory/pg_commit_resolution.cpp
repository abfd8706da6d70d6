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
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (unresolved_.size() < 64) unresolved_.push_back(txid);
  pg_log()->error(
      "database: the answer to a commit was lost ({}) and what became of transaction {} is not known "
      "({}); its change is refused",
      why, txid, last);
  return fail(
      "the connection to the database was lost before the commit was answered ({}), and whether the server "
      "kept the transaction could not be learned: {}",
      why, last);
}

// One that was kept holds a change its caller was told was refused, which the world in memory
// lacks until the gateway starts again.
void CommitResolver::check_unresolved() {
  std::vector<int64_t> still;
  for (int64_t txid : unresolved_) {
    auto status = session_.ask("SELECT txid_status($1)", {std::to_string(txid)});
    if (!status) return;
    const std::string outcome = Session::first_text(*status);
    if (outcome == "committed") {
      pg_log()->error(
          "database: transaction {}, refused when the answer to its commit was lost, was kept by the "
          "server after all; what it changed shows in memory only after the gateway starts again",
          txid);
    } else if (outcome == "in progress") {
      still.push_back(txid);
    }
  }
  unresolved_ = std::move(still);
}

}  // namespace qv::memory::pg
