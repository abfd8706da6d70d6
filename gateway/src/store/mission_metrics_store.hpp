#pragma once
// The durable copy of the world's mission-metric counters: table `mission_metrics`, one row per
// counter name with its count.

#include <memory>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class MissionMetricsStore {
 public:
  explicit MissionMetricsStore(std::shared_ptr<Database> db);

  // Creates the table when missing.
  boost::asio::awaitable<Status> init_schema();
  // Writes every counter of `metrics` in one transaction (rows of other names stay).
  // Error: "upsert mission metrics: <database error>".
  boost::asio::awaitable<Status> upsert_all(MetricMap metrics);
  // Every stored counter; a count that does not fit is skipped. Error: "select mission metrics: …".
  boost::asio::awaitable<Result<MetricMap>> list_all();

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
