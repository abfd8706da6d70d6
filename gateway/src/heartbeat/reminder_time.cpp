/*
 * Turns a typed phrase into one instant by trying readings in a fixed order: an exact RFC 3339
 * time, a relative span, a named moment such as "noon", "tomorrow" with an optional clock time,
 * then a bare clock time. `parse_when` does this inside one frame of reference.
 * `parse_when_in_timezone` chooses that frame: it moves `now` by the user's offset, parses there
 * and moves the answer back. A reading that fails yields none, and nothing is kept between calls.
 */
#include "gateway/src/heartbeat/reminder_time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::reminders {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kSecondsPerDay = 86'400;
// The longest relative span: 366 days.
constexpr double kMaxRelativeSeconds = 31'622'400.0;

// A time of day on the 24-hour clock. `parse_clock` fills it only with hours 0 to 23 and minutes 0
// to 59, am and pm already worked in, so callers add it to a midnight without checking again.
struct ClockTime {
  int hour = 0;
  int minute = 0;
};

// `t` plus `s` seconds, or none past the representable instants.
std::optional<Timestamp> add_seconds(Timestamp t, int64_t s) {
  return add_checked(t, seconds(s));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Length of the UTF-8 character that starts at `i` (1 for a stray byte).
size_t char_length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text is shortened to what is left, so the loop in
  // `split_words` ends exactly at `s.size()`.
  return i + len > s.size() ? s.size() - i : len;
}

// Words separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const size_t len = char_length(s, i);
    const bool blank = is_blank_unicode(s.substr(i, len));
    if (blank && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// A decimal number as a standard floating-point reader takes it ("2", "1.5", ".5", "+3", "1e3").
std::optional<double> read_amount(std::string_view word) {
  if (word == "a" || word == "an" || word == "one") return 1.0;
  if (word == "two") return 2.0;
  if (word == "three") return 3.0;
  std::string_view digits = word;
  // `std::from_chars` does not accept a leading plus, so one is removed first; "++3" is refused by
  // the next line.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole word has to be consumed: "5x" stops at the "x" and gives none. Negative numbers,
  // "inf" and "nan" do get through here and are turned away by the range check in
  // `parse_relative`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The unit must already be lower case and match a table entry exactly. A lone "m" means minutes.
std::optional<int64_t> unit_seconds(std::string_view unit) {
  struct Unit {
    std::string_view word;
    int64_t seconds;
  };
  static constexpr std::array<Unit, 21> kUnits = {{
      {"s", 1},      {"sec", 1},       {"secs", 1},       {"second", 1},   {"seconds", 1}, {"m", 60},
      {"min", 60},   {"mins", 60},     {"minute", 60},    {"minutes", 60}, {"h", 3600},    {"hr", 3600},
      {"hrs", 3600}, {"hour", 3600},   {"hours", 3600},   {"d", 86400},    {"day", 86400}, {"days", 86400},
      {"w", 604800}, {"week", 604800}, {"weeks", 604800},
  }};
  for (const auto& u : kUnits) {
    if (u.word == unit) return u.seconds;
  }
  return std::nullopt;
}

// "in 20 minutes", "after 1.5 hours", "2 hours from now", "in half an hour"; `phrase` lower case
// and trimmed.
std::optional<Timestamp> parse_relative(std::string_view phrase, Timestamp now) {
  // None here only means "not a span", and the caller goes on to other readings. "in the morning"
  // starts with "in " too, but "the" is no amount, so it falls through to `named_moment_hour`.
  std::string_view body;
  if (starts_with(phrase, "in ")) {
    body = phrase.substr(3);
  } else if (starts_with(phrase, "after ")) {
    body = phrase.substr(6);
  } else if (ends_with(phrase, " from now")) {
    body = phrase.substr(0, phrase.size() - 9);
  } else {
    return std::nullopt;
  }
  body = trim_unicode(body);
  double total = 0;
  if (body == "half hour" || body == "half an hour") {
    total = 1800;
  } else {
    const std::vector<std::string_view> words = split_words(body);
    if (words.empty()) return std::nullopt;
    const std::optional<double> amount = read_amount(words[0]);
    if (!amount) return std::nullopt;
    // A bare number counts minutes: "in 5" gives 5 * 60 = 300 seconds. Trailing dots are dropped
    // below so that "min." is found as "min".
    std::string_view unit = words.size() > 1 ? words[1] : std::string_view("minutes");
    while (!unit.empty() && unit.back() == '.') unit.remove_suffix(1);
    const std::optional<int64_t> length = unit_seconds(unit);
    if (!length) return std::nullopt;
    total = *amount * static_cast<double>(*length);
  }
  // The finite test has to be explicit because NaN fails both comparisons. The upper bound also
  // keeps the conversion to `int64_t` in range. "in 52 weeks" is 31,449,600 seconds and passes;
  // "in 53 weeks" is 32,054,400 and gives none.
  if (!std::isfinite(total) || total < 0 || total > kMaxRelativeSeconds) return std::nullopt;
  // Fractions go to the nearest whole second: "in 0.01 minutes" is 0.6 seconds and becomes 1.
  return add_seconds(now, static_cast<int64_t>(std::round(total)));
}

// Digits only, an optional leading plus sign.
std::optional<int> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past 1000 is out of range for an hour or a minute alike; stop growing there.
    value = std::min(value * 10 + (c - '0'), 1000);
  }
  return value;
}

// "5pm", "12:30 am", "17:00", "5" (a 24-hour clock without a suffix).
std::optional<ClockTime> parse_clock(std::string_view text) {
  text = trim_unicode(text);
  enum class Half { None, Am, Pm } half = Half::None;
  if (ends_with(text, "pm")) {
    half = Half::Pm;
  } else if (ends_with(text, "am")) {
    half = Half::Am;
  }
  // The suffix goes before the colon is looked for, so "12:30 am" is split as "12" and "30" rather
  // than "30 am".
  if (half != Half::None) text = trim_unicode(text.substr(0, text.size() - 2));
  std::string_view hour_text = text;
  std::string_view minute_text = "0";
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    hour_text = text.substr(0, colon);
    minute_text = text.substr(colon + 1);
  }
  const std::optional<int> hour = read_unsigned(trim_unicode(hour_text));
  const std::optional<int> minute = read_unsigned(trim_unicode(minute_text));
  // A missing minute defaults to "0", but "5:" leaves an empty minute text, which `read_unsigned`
  // refuses.
  if (!hour || !minute || *minute >= 60) return std::nullopt;
  ClockTime out{*hour, *minute};
  if (half == Half::None) {
    if (out.hour > 23) return std::nullopt;
    return out;
  }
  // With a suffix the hour has to be 1 to 12, so "17:00 pm" and "0 am" give none. Twelve is the
  // special case in both halves: "12:30 am" becomes 0:30 and "12 pm" stays 12, while "5pm" becomes
  // 17.
  if (out.hour < 1 || out.hour > 12) return std::nullopt;
  if (half == Half::Pm && out.hour != 12) out.hour += 12;
  if (half == Half::Am && out.hour == 12) out.hour = 0;
  return out;
}

// Matches the whole phrase only, and gives the hour; the caller uses minute 0 and lets `next_at`
// choose the day.
std::optional<int> named_moment_hour(std::string_view phrase) {
  struct Moment {
    std::string_view phrase;
    int hour;
  };
  static constexpr std::array<Moment, 12> kMoments = {{
      {"midnight", 0},
      {"at midnight", 0},
      {"this morning", 9},
      {"in the morning", 9},
      {"noon", 12},
      {"at noon", 12},
      {"midday", 12},
      {"this afternoon", 15},
      {"eod", 17},
      {"end of day", 17},
      {"this evening", 18},
      {"tonight", 20},
  }};
  for (const auto& m : kMoments) {
    if (m.phrase == phrase) return m.hour;
  }
  return std::nullopt;
}

Timestamp day_start(Timestamp t) {
  // Rounds down rather than towards zero, so instants before 1970 also land on the midnight that
  // precedes them.
  return std::chrono::floor<days>(t);
}

// Today at the given time, or the same time a day later when that is not after `now`.
std::optional<Timestamp> next_at(Timestamp now, int hour, int minute) {
  const Timestamp at = day_start(now) + hours(hour) + minutes(minute);
  // The comparison is strict: "noon" asked at exactly 12:00:00 means tomorrow's noon, so the
  // result lies after `now`.
  if (at > now) return at;
  return add_seconds(at, kSecondsPerDay);
}

std::string_view strip_leading_at(std::string_view s) {
  s = trim_unicode(s);
  while (starts_with(s, "at")) s.remove_prefix(2);
  return trim_unicode(s);
}

// One frame: `now` and the result are read in the same frame (UTC, or the user's wall clock).
std::optional<Timestamp> parse_when(std::string_view text, Timestamp now) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto exact = parse_rfc3339(trimmed)) return exact;
  const std::string lowered = ascii_lower(trimmed);
  // `phrase` and the views cut from it point into `lowered`, which therefore has to stay alive
  // until the end of the function.
  const std::string_view phrase = trim_unicode(lowered);
  if (auto relative = parse_relative(phrase, now)) return relative;
  if (auto hour = named_moment_hour(phrase)) return next_at(now, *hour, 0);
  if (starts_with(phrase, "tomorrow")) {
    const std::string_view rest = strip_leading_at(phrase.substr(8));
    // "tomorrow" alone means 9:00. Text after it that is not a clock time fails the whole phrase
    // instead of falling back to this default.
    ClockTime at{9, 0};
    if (!rest.empty()) {
      auto clock = parse_clock(rest);
      if (!clock) return std::nullopt;
      at = *clock;
    }
    // The day is added before cutting to midnight, so the clock time counts from the start of the
    // next calendar day: at 23:50, "tomorrow at 00:30" is 40 minutes away.
    const std::optional<Timestamp> tomorrow = add_seconds(now, kSecondsPerDay);
    if (!tomorrow) return std::nullopt;
    return day_start(*tomorrow) + hours(at.hour) + minutes(at.minute);
  }
  std::string_view rest = phrase;
  if (starts_with(rest, "today")) rest.remove_prefix(5);
  rest = strip_leading_at(rest);
  auto clock = parse_clock(rest);
  if (!clock) return std::nullopt;
  return next_at(now, clock->hour, clock->minute);
}

}  // namespace

std::optional<Timestamp> parse_when_in_timezone(std::string_view text, Timestamp now,
                                                std::optional<int32_t> offset_minutes) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // An exact time carries its own offset and must return before any shifting; the subtraction at
  // the end would otherwise move it.
  if (auto exact = parse_rfc3339(trimmed)) return exact;
  const std::string lowered = ascii_lower(trimmed);
  // Relative phrases mean the same span in every time zone.
  if (!offset_minutes || parse_relative(trim_unicode(lowered), now)) return parse_when(trimmed, now);
  // Only offsets shorter than a full day are accepted. Relative phrases have returned by now, so a
  // bad offset does not affect them.
  if (*offset_minutes >= 1440 || *offset_minutes <= -1440) return std::nullopt;
  const int64_t offset_seconds = static_cast<int64_t>(*offset_minutes) * 60;
  const std::optional<Timestamp> shifted = add_seconds(now, offset_seconds);
  if (!shifted) return std::nullopt;
  // `local_now` is the user's wall clock written as if it were UTC. With now at 23:30 UTC on the
  // 1st and an offset of 120, it reads 01:30 on the 2nd; "tomorrow at 9am" gives 09:00 on the 3rd,
  // and taking the 7,200 seconds off again gives 07:00 UTC on the 3rd.
  const Timestamp local_now = std::chrono::floor<seconds>(*shifted);
  const std::optional<Timestamp> local = parse_when(trimmed, local_now);
  if (!local) return std::nullopt;
  return add_seconds(*local, -offset_seconds);
}

}  // namespace qv::gateway::reminders
