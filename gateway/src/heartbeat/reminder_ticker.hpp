#pragma once
// Makes reminders go off: an open task of kind "reminder" whose metadata `due_at` has passed is
// completed, marked `reminder_fired`, written through to its row and then announced with a
// `scheduled_task_fired` feed event (which is how it reaches phones and webhooks). The row is
// written before the announcement, so a crash after the announcement cannot fire it again.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;

// Kind exactly "reminder", status open, metadata an object without `reminder_fired` true and with a
// `due_at` string that reads as RFC 3339 with an offset and is at or before `now`.
bool reminder_is_due(const Task& task, Timestamp now);

class ReminderTicker {
 public:
  // `period_secs` 0 counts as 1.
  ReminderTicker(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                 uint64_t period_secs, std::shared_ptr<Clock> clock = system_clock());

  // One pass; returns how many reminders fired. Never fails.
  boost::asio::awaitable<uint32_t> run_one_tick();

  std::chrono::seconds period() const { return period_; }

 private:
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const WorldServices> services_;
  std::chrono::seconds period_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace qv::gateway
