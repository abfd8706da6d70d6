#pragma once
// The import jobs each workspace has committed (`import_commits`): which entity each became. The jobs
// themselves live in memory only; this record outlives them (their eviction, a restart), so a job is
// never committed into a second entity.

#include <memory>
#include <optional>
#include <string>

#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class ImportCommitStore {
 public:
  explicit ImportCommitStore(std::shared_ptr<Database> db);

  boost::asio::awaitable<Status> init_schema();
  // The entity the workspace's job was committed into, or none. Error: "select import commit: …".
  boost::asio::awaitable<Result<std::optional<std::string>>> committed_entity(std::string workspace_id,
                                                                              std::string job_id);
  // Records the commit; a job already recorded keeps its first entity. Error: "record import commit:
  // …" (the job id is the caller's text and stays out of the logs).
  boost::asio::awaitable<Status> record(std::string workspace_id, std::string job_id, std::string entity_id);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
