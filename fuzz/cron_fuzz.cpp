// The cron parser and the search for the next run. Expressions come from users and from agents, and
// the scheduler asks for the next run of each on every tick, so the search must end, and what it finds
// must lie strictly ahead and keep moving forward.

#include <chrono>
#include <string>

#include "common/time.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gateway/src/store/cron.hpp"

namespace {

using qv::Timestamp;
using qv::fuzz::require;

Timestamp at(const char* rfc3339) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *qv::parse_rfc3339(rfc3339);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view expression = qv::fuzz::bytes(data, size);
  auto schedule = qv::gateway::CronSchedule::parse(expression);
  if (!schedule) {
    require(!schedule.error().joined().empty(), "a refused expression says nothing");
    return 0;
  }
  static const Timestamp starts[] = {at("1970-01-01T00:00:00Z"), at("2025-03-01T10:30:00.250Z"),
                                     at("2099-12-31T23:59:59Z")};
  for (Timestamp t : starts) {
    // A few runs in a row, as the scheduler walks them.
    for (int i = 0; i < 4; ++i) {
      auto next = schedule->next_after(t);
      if (!next) break;
      require(*next > t, "the next run is not after the time asked", std::string(expression));
      require(*next == std::chrono::floor<std::chrono::seconds>(*next), "the next run is not a whole second",
              std::string(expression));
      // It is the first run after `t`: asked from any moment between the two, the answer is the same.
      const Timestamp between = t + (*next - t) / 2;
      require(schedule->next_after(between) == next, "a run was skipped", std::string(expression));
      require(schedule->next_after(*next - std::chrono::seconds(1)) == next, "a run was skipped",
              std::string(expression));
      t = *next;
    }
  }
  auto via_text = qv::gateway::next_run_from_cron(expression, starts[1]);
  require(via_text.has_value() == schedule->next_after(starts[1]).has_value(),
          "the two ways to the next run disagree", std::string(expression));
  return 0;
}
