#pragma once
// The durable copy of the world's verification runs: table `verification_runs`, one row per run
// with its workspace and creation time in their own columns and the whole record as a JSON
// document. A run is written when it is accepted and again when it ends, so a crash after either
// answer loses nothing; each workspace keeps only its newest `kVerificationRetention` runs.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gateway/src/state/verification_run.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

// How many runs of one workspace the world and the table keep; older ones are dropped, newest
// creation time kept. Counted per workspace, so one workspace's runs never push out another's.
inline constexpr size_t kVerificationRetention = 1000;

class VerificationStore {
 public:
  explicit VerificationStore(std::shared_ptr<Database> db);

  // Creates the table and its indexes (creation time; workspace and creation time) when missing.
  boost::asio::awaitable<Status> init_schema();
  // Replaces the run's row whole. Error: "upsert verification <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const VerificationRun& run);
  // Every readable run, oldest first (creation time, then id); unreadable rows are skipped with a
  // warning and left in place. Error: "select verifications: <database error>".
  boost::asio::awaitable<Result<std::vector<VerificationRun>>> list_all();
  // Deletes every row of `workspace_id` but its `keep` newest; other workspaces' rows stay.
  // Error: "prune verifications of <workspace>: <database error>".
  boost::asio::awaitable<Status> prune(std::string workspace_id, size_t keep);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
