#pragma once
// Cron expressions of the gateway's schedules, evaluated in UTC.
//
// Form: six or seven fields separated by blanks, seconds first:
//   seconds minutes hours day-of-month month day-of-week [year]
// or one of the shorthands @yearly, @monthly, @weekly, @daily, @hourly (any letter case). The common
// five-field form (no seconds) is refused, so that "0 9 * * *" can never be misread.
//
// A field is a comma-separated list of items; an item is `*`, a value `N`, a range `N-M`, each
// optionally followed by a step `/S` (`N/S` runs from N to the field's end). Ranges:
//   seconds 0-59, minutes 0-59, hours 0-23, day of month 1-31, month 1-12 or JAN-DEC,
//   day of week 1-7 or SUN-SAT (1 = Sunday), year 1970-2099.
// Names are case-insensitive. `?` stands for `*` in the two day fields. When both day fields are
// restricted, a day must satisfy both (Friday the 13th is "0 0 0 13 * FRI").

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::gateway {

class CronSchedule {
 public:
  // Reads an expression; the error says which field is wrong and why.
  static Result<CronSchedule> parse(std::string_view expression);

  // The first whole second strictly after `after` that the expression matches; nothing when no such
  // second exists (an explicit year list that lies in the past, or a day that never occurs such as
  // 30 February).
  std::optional<Timestamp> next_after(Timestamp after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bit 1..31
  std::bitset<13> months_;         // bit 1..12
  std::bitset<7> days_of_week_;    // bit 0 = Sunday
  std::bitset<130> years_;         // bit 0 = 1970
  bool any_year_ = true;

  bool day_matches(int year, unsigned month, unsigned day) const;
};

// The next run of `expression` after `now`. Errors:
//   invalid cron expression "<expr>": <reason>
//   no upcoming run for cron "<expr>"
Result<Timestamp> next_run_from_cron(std::string_view expression, Timestamp now);

}  // namespace qv::gateway
