#pragma once
// Instants in UTC and their RFC 3339 text, plus the clock that code reads them from. Code whose
// behaviour depends on the time takes a `Clock` so tests can set the time instead of sleeping.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

// An instant in UTC with nanosecond resolution. Representable instants run from
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; the plain `+` and `-` of
// std::chrono wrap silently past either end, so arithmetic on an instant that came from a stored
// record or a caller goes through `add_checked` and `whole_seconds_between`.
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

// Why a text read by `parse_rfc3339` gives no instant: it is no RFC 3339 date-time, or it is one
// that lies before the first or after the last instant a `Timestamp` holds.
enum class Rfc3339Fault { Malformed, BeforeRange, AfterRange };

// As `parse_rfc3339`; when the text gives no instant, `fault` says why.
std::optional<Timestamp> parse_rfc3339(std::string_view text, Rfc3339Fault& fault);

namespace time_detail {
std::optional<Timestamp> add_units(Timestamp t, int64_t count, int64_t nanos_per_unit);
}

// `t` moved by `by` (either way), or none when the result lies outside the representable instants.
// It never wraps. `by` is any whole-unit duration: nanoseconds up to days, signed or unsigned.
template <class Rep, class Period>
std::optional<Timestamp> add_checked(Timestamp t, std::chrono::duration<Rep, Period> by) {
  static_assert(std::is_integral_v<Rep>, "a fractional span is rounded by the caller first");
  using ToNanos = std::ratio_divide<Period, std::nano>;
  static_assert(ToNanos::den == 1, "spans finer than a nanosecond are not representable");
  if constexpr (std::is_unsigned_v<Rep>) {
    if (by.count() > static_cast<std::make_unsigned_t<int64_t>>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
  }
  return time_detail::add_units(t, static_cast<int64_t>(by.count()), ToNanos::num);
}

// Whole seconds from `from` to `to`, cut toward zero (negative when `to` is earlier). Exact for any
// two representable instants, although their distance may exceed what a nanosecond span holds.
int64_t whole_seconds_between(Timestamp from, Timestamp to);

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
