#pragma once
// Instants in UTC and their RFC 3339 text, plus the clock that code reads them from. Code whose
// behaviour depends on the time takes a `Clock` so tests can set the time instead of sleeping.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An instant in UTC with nanosecond resolution. Representable years: 1677 to 2262.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-03-01T12:00:00.5+00:00": UTC with the offset "+00:00" and no fraction, or 3, 6 or 9
// fraction digits — the fewest of those that hold the value exactly.
std::string format_rfc3339(Timestamp t);

// As `format_rfc3339`, but ending in "Z".
std::string format_rfc3339_z(Timestamp t);

// Always six fraction digits (truncated, not rounded) and "Z": "2025-03-01T12:00:00.500000Z".
std::string format_rfc3339_micros_z(Timestamp t);

// Reads a whole RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or a space, then "HH:MM:SS", an
// optional fraction of any length (digits past the ninth are dropped), and the offset "Z", "z" or
// "+HH:MM"/"-HH:MM". Fields are range-checked (day against its month, leap years included). A leap
// second ":60" is accepted and read as ":59" with the same fraction, since the timeline here has no
// leap seconds. The result is converted to UTC. Anything else — a date alone, a missing offset,
// trailing text, an instant outside the representable years — gives nullopt.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Where the current time comes from. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock();
  virtual Timestamp now() const = 0;
};

// The system's real-time clock. Every call returns the same shared instance.
std::shared_ptr<Clock> system_clock();

// A clock that stands still until told otherwise; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start);
  Timestamp now() const override;
  void set(Timestamp t);
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  Timestamp now_;
};

// `format_rfc3339(clock.now())`: the form records keep their own timestamps in.
std::string now_rfc3339(const Clock& clock);

}  // namespace qv
