#pragma once
// The local date of the last daily digest sent to each workspace (`digest_marks`). A stored date,
// not a look at recent feed events: events leave the in-memory feed, a date does not.

#include <memory>
#include <optional>
#include <string>

#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class DigestMarksStore {
 public:
  explicit DigestMarksStore(std::shared_ptr<Database> db);

  boost::asio::awaitable<Status> init_schema();
  // The date ("YYYY-MM-DD") last recorded for the workspace. Error: "select digest mark: …".
  boost::asio::awaitable<Result<std::optional<std::string>>> last_sent(std::string workspace_id);
  // Error: "record digest mark <workspace>: …".
  boost::asio::awaitable<Status> record_sent(std::string workspace_id, std::string local_date);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
