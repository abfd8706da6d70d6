#include "gateway/src/store/heartbeat_schedule.hpp"

#include "gateway/src/store/cron.hpp"

namespace qv::gateway::heartbeat_store {

std::optional<Timestamp> next_fire_at(const Heartbeat& beat, Timestamp after) {
  // An expression that does not parse, or has no future time, falls back to the cadence.
  static const CronNext cron_next = [](std::string_view expression,
                                       Timestamp from) -> std::optional<Timestamp> {
    auto schedule = CronSchedule::parse(expression);
    if (!schedule) return std::nullopt;
    return schedule->next_after(from);
  };
  return gateway::next_fire_at(beat, after, cron_next);
}

}  // namespace qv::gateway::heartbeat_store
