#pragma once
// The entities whose deletion has begun and not yet finished (`entity_deletions`). A deletion spans
// many tables that cannot change in one transaction, so it is written down before its first step and
// struck off after its last: a deletion cut off by a crash or an outage is finished by the next start.

#include <memory>
#include <string>
#include <vector>

#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class EntityDeletionStore {
 public:
  explicit EntityDeletionStore(std::shared_ptr<Database> db);

  boost::asio::awaitable<Status> init_schema();
  // Error: "record entity deletion <id>: …". Recording one twice is no error.
  boost::asio::awaitable<Status> begin(std::string entity_id);
  // Error: "finish entity deletion <id>: …".
  boost::asio::awaitable<Status> finish(std::string entity_id);
  // The deletions begun and not finished, oldest first. Error: "list entity deletions: …".
  boost::asio::awaitable<Result<std::vector<std::string>>> pending();

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
