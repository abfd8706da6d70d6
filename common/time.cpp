/*
 * Converts between nanosecond instants and RFC 3339 text, does range-checked arithmetic on
 * instants, and supplies the clocks that hand them out. Formatting goes from nanoseconds to
 * seconds, then to days and a second of the day, then to a calendar date; parsing checks each
 * field and goes the other way through the day count. Divisions that may meet a time before 1970
 * are corrected to round down, so the smaller part is not negative. Parsing and unit arithmetic
 * report overflow as nullopt instead of wrapping.
 */
#include "common/time.hpp"

#include <cstdint>
#include <utility>

namespace qv {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, so the leap day is the last day of its year and shifts no
  // later month. January and February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as month 11; (153 * month + 2) / 5 is the number of days
  // before that month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself, era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, through the same March-based years and 400-year eras.
constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460, the leap day closing the
  // first four years, would otherwise give year 4; less one it gives 1459 / 365 = 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that follows their March-based one.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(days_from_civil(2000, 2, 29)).day == 29);

constexpr bool is_leap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The table is indexed unchecked, so m must already be known to lie within 1 to 12.
constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Fills the field from its last digit backwards, padding with zeros, and moves the caller's
// pointer past it. The value must not be negative, and digits beyond the width are dropped.
void put_digits(char*& out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

enum class Fraction { Shortest, Micros };

// Whole seconds since the epoch, rounded down, and the nanoseconds past them (0 to 999,999,999).
std::pair<int64_t, int64_t> split_seconds(Timestamp t) {
  const int64_t total = t.time_since_epoch().count();
  int64_t secs = total / kNanosPerSecond;
  int64_t nanos = total % kNanosPerSecond;
  // Division cuts toward zero, so an instant before the epoch needs a step down: -1 ns becomes
  // second -1 with 999,999,999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  return {secs, nanos};
}

std::string format(Timestamp t, Fraction fraction, std::string_view suffix) {
  const auto [secs, nanos] = split_seconds(t);
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  // The same step down for days: second -1 is day -1 at 86399, which is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = civil_from_days(days);

  // The longest text written here is 19 characters, a point and nine digits, 29 in all; the suffix
  // is added to the string afterwards.
  char buf[48];
  char* p = buf;
  put_digits(p, c.year, 4);
  *p++ = '-';
  put_digits(p, c.month, 2);
  *p++ = '-';
  put_digits(p, c.day, 2);
  *p++ = 'T';
  put_digits(p, sod / 3600, 2);
  *p++ = ':';
  put_digits(p, sod / 60 % 60, 2);
  *p++ = ':';
  put_digits(p, sod % 60, 2);
  if (fraction == Fraction::Micros) {
    *p++ = '.';
    put_digits(p, nanos / 1000, 6);
  } else if (nanos != 0) {
    *p++ = '.';
    // Tests the coarsest unit first, so 500,000,000 ns gives "500", 1,000 ns gives "000001" and
    // 1,500 ns needs all nine digits, "000001500".
    if (nanos % 1'000'000 == 0) {
      put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      put_digits(p, nanos / 1000, 6);
    } else {
      put_digits(p, nanos, 9);
    }
  }
  std::string out(buf, p);
  out += suffix;
  return out;
}

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view s, size_t pos, int width, int& value) {
  if (pos + width > s.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return true;
}

class SystemClock final : public Clock {
 public:
  Timestamp now() const override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

std::string format_rfc3339(Timestamp t) {
  return format(t, Fraction::Shortest, "+00:00");
}

std::string format_rfc3339_z(Timestamp t) {
  return format(t, Fraction::Shortest, "Z");
}

std::string format_rfc3339_micros_z(Timestamp t) {
  return format(t, Fraction::Micros, "Z");
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  Rfc3339Fault ignored;
  return parse_rfc3339(s, ignored);
}

std::optional<Timestamp> parse_rfc3339(std::string_view s, Rfc3339Fault& fault) {
  // Set up front so that each early return for bad syntax or a bad field reports it; only the
  // overflow branch at the end replaces it. It stays Malformed on success too, so it means
  // something only with nullopt.
  fault = Rfc3339Fault::Malformed;
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest offset, "Z", makes 20.
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !read_digits(s, 0, 4, year) || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s[7] != '-' || !read_digits(s, 8, 2, day) || !read_digits(s, 11, 2, hour) || s[13] != ':' ||
      !read_digits(s, 14, 2, minute) || s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // The order matters: the month is checked before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;

  size_t pos = 19;
  int64_t nanos = 0;
  // The length check above guarantees that index 19 exists.
  if (s[pos] == '.') {
    ++pos;
    const size_t first = pos;
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After the ninth digit
      // scale is 1, and further digits are passed over without being added.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  int64_t offset_seconds = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // A successful two-digit read does not prove that a character follows, hence the bound check
    // before the colon is looked at.
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                          second - offset_seconds;
  // Borrow a second before scaling so the earliest representable instant does not overflow midway.
  const bool borrow = seconds < 0 && nanos > 0;
  int64_t total;
  // For the earliest instant, seconds is -9223372037 and nanos 145224192. Scaling that second
  // count would overflow; with the borrow it is -9223372036 s, and adding -854775808 ns lands
  // exactly on the smallest 64-bit value.
  if (__builtin_mul_overflow(seconds + borrow, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos - (borrow ? kNanosPerSecond : 0), &total)) {
    fault = seconds < 0 ? Rfc3339Fault::BeforeRange : Rfc3339Fault::AfterRange;
    return std::nullopt;
  }
  return Timestamp(nanoseconds(total));
}

std::optional<Timestamp> time_detail::add_units(Timestamp t, int64_t count, int64_t nanos_per_unit) {
  // A span can overflow 64 bits of nanoseconds and still land in range (from near one end towards
  // the other), so it is added in two halves when whole it does not fit. Each step lies between
  // `t` and the result, so it is representable whenever the result is.
  int64_t delta;
  const bool split = __builtin_mul_overflow(count, nanos_per_unit, &delta);
  // For example, 106752 days overflow as one span, but added to the earliest instant as two halves
  // of 53376 days they end about 763 seconds after the epoch.
  const int64_t first = split ? count / 2 : count;
  int64_t total = t.time_since_epoch().count();
  for (const int64_t part : {first, count - first}) {
    if (part == 0) continue;
    if (__builtin_mul_overflow(part, nanos_per_unit, &delta) ||
        __builtin_add_overflow(total, delta, &total)) {
      return std::nullopt;
    }
  }
  return Timestamp(nanoseconds(total));
}

int64_t whole_seconds_between(Timestamp from, Timestamp to) {
  // Split into whole seconds and a non-negative nanosecond rest first: the seconds of two
  // representable instants are far from overflowing, their nanosecond distance is not.
  const auto [from_s, from_ns] = split_seconds(from);
  const auto [to_s, to_ns] = split_seconds(to);
  int64_t secs = to_s - from_s;
  const int64_t nanos = to_ns - from_ns;
  // When the rest points against the seconds, the last second is not whole. From 0.9 s to 2.1 s
  // the difference is 2 s less 0.8 s, so 1; the other way round it is -1.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

Clock::~Clock() = default;

std::shared_ptr<Clock> system_clock() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still share one
  // instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(Timestamp start) : now_(start) {}

Timestamp ManualClock::now() const {
  // Reads take the same lock as set and advance, so a test may move the time while other threads
  // read it.
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(Timestamp t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

std::string now_rfc3339(const Clock& clock) {
  return format_rfc3339(clock.now());
}

}  // namespace qv
