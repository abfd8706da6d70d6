#pragma once
// The durable copy of the world's approval requests: table `approvals`, one row per request with its
// entity and status in their own columns, the order of arrival in `seq` (so a reload lists them as
// they were added) and the request's fields other than `id` as a JSON document.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async_rwlock.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class ApprovalStore {
 public:
  explicit ApprovalStore(std::shared_ptr<Database> db);

  // Creates the table and its entity index when missing.
  boost::asio::awaitable<Status> init_schema();
  // Inserts the request after every stored one, or replaces the stored row in place (its position
  // stays). Error: "upsert approval <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const ApprovalRequest& request);
  // A missing row is no error. Error: "delete approval <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);
  // Writes the row of request `id` as `latest` gives it once no other write of this store is under
  // way (none: the request is gone and its row is deleted). Writes through this call are taken one
  // at a time, so an older copy never lands after a newer one.
  boost::asio::awaitable<Status> write_latest(std::string id,
                                              std::function<std::optional<ApprovalRequest>()> latest);
  // `write_latest` with `alongside` run in the same transaction right after the row: both are
  // written or neither is (a decision and the task it moves).
  boost::asio::awaitable<Status> write_latest_with(std::string id,
                                                   std::function<std::optional<ApprovalRequest>()> latest,
                                                   std::function<Status(memory::DbConnection&)> alongside);
  // The database the rows go to: work run alongside must be on this one.
  const Database* database() const { return db_.get(); }
  // Every stored request that reads, in the order they were first written; unreadable rows are
  // skipped with a warning. Error: "select approvals: <database error>".
  boost::asio::awaitable<Result<std::vector<ApprovalRequest>>> list_all();

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<AsyncRwLock> writes_ = std::make_shared<AsyncRwLock>();
};

// The request's fields other than `id`, in declaration order, absent optionals left out.
Json approval_row_body(const ApprovalRequest& request);
// Reads a request from a stored body with `key` as its id (replacing any stored `id`).
Result<ApprovalRequest> approval_from_row(const std::string& key, const std::string& body);

}  // namespace qv::gateway
