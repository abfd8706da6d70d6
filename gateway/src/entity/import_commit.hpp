#pragma once
// Committing a reviewed import draft: a new entity made from it, or an existing one filled with its
// non-blank values; the switched-on suggestions as tasks and reminders of that entity; one feed
// entry; and the import job marked committed, so that the same job is never committed twice.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "gateway/src/entity/import_draft.hpp"
#include "gateway/src/entity/import_jobs.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

struct CommitImportRequest {
  std::optional<std::string> job_id;     // taken exactly as given
  std::optional<std::string> entity_id;  // blank: a new entity
  EntityImportDraft draft;
};

struct CommitImportResponse {
  Entity entity;
  bool created = false;
  uint64_t created_tasks = 0;
  uint64_t created_reminders = 0;
};

// A refused commit: the status, and for 409 the entity the job was already committed into.
struct CommitRefusal {
  int status = 0;
  std::optional<std::string> entity_id;
};

// Refusals: 400 for a blank draft name; 404 when the named entity is missing or not the caller's;
// 409 when `job_id` names a job of the caller's workspace that is already committed (or being
// committed), whether the job is still kept or not: the workspace's committed job ids are recorded
// in the database (the world's services' `import_commits`), and 503 when that record cannot be read;
// the entity creator's status when it refuses. The entity and the commit record are written through
// before the answer; when either is refused (kEntityNotSaved, the cause noted in the request's scope)
// both are taken back, so that a retry of the job makes or fills the entity once. Tasks and reminders
// are created as the caller; one that cannot be is logged and skipped.
boost::asio::awaitable<tl::expected<CommitImportResponse, CommitRefusal>> commit_import(
    const ServerState& state, ImportJobs& jobs, std::string workspace_id, std::optional<std::string> actor,
    CommitImportRequest request);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CommitImportRequest);
QV_JSON_CODEC(qv::gateway::CommitImportResponse);
