/*
 * Turns a cron expression into one bitset per field and searches these for the next matching
 * second. Parsing splits the text, expands a shorthand, reads each field into flags indexed by
 * value, and copies the flags into the bitsets. The search then works from the year down to the
 * second. It relies on parsing to leave at least one bit set in each field it tests and none
 * outside the field's range.
 */
#include "gateway/src/store/cron.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace qv::gateway {

namespace {

using namespace std::chrono;

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;
// Timestamps hold nanoseconds and end in 2262; a search never looks past this year.
constexpr int kLastRepresentableYear = 2261;
// The Gregorian calendar repeats every 400 years: a day that does not occur within that span never does.
constexpr int kCalendarCycleYears = 400;

// Both bounds are inclusive.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names = nullptr;  // names[i] stands for min + i
  size_t name_count = 0;
  bool question_mark = false;  // `?` allowed as `*`
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Only seven of the twelve places are filled. The day field passes a name_count of 7, which keeps
// the empty ones out of the comparison.
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// What the caller wrote, in double quotes and escaped as a JSON string, so that an error message stays
// one line of plain text whatever the expression holds (quotes, line feeds, control characters).
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  json::append_escaped(out, text);
  out += '"';
  return out;
}

// Empty pieces are kept: "1,,2" gives "1", "" and "2". parse_field needs them to report an empty
// list item.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Runs of blanks count as one separator, so no piece is empty. Only space and tab separate; a line
// feed stays inside its field, where parse_value refuses it.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

Result<int> parse_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return fail("{}: missing value", spec.name);
  // The first character decides between number and name, so a sign never reaches the number
  // reader.
  if (text.front() >= '0' && text.front() <= '9') {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` refuses trailing characters as in "5x", and `ec` catches numbers too large
    // for an int.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return fail("{}: {} is not a number", spec.name, quoted_text(text));
    }
    if (value < spec.min || value > spec.max) {
      return fail("{}: {} is out of range {}-{}", spec.name, value, spec.min, spec.max);
    }
    return value;
  }
  for (size_t i = 0; spec.names != nullptr && i < spec.name_count; ++i) {
    // Names count from the field's minimum: "MAR" has index 2 and gives 1 + 2 = 3.
    if (ascii_iequals(text, (*spec.names)[i])) return spec.min + static_cast<int>(i);
  }
  return fail("{}: {} is not a value", spec.name, quoted_text(text));
}

// The values a field allows, as flags indexed by value.
Result<std::vector<bool>> parse_field(std::string_view text, const FieldSpec& spec) {
  // Indexing by value leaves unused flags below the minimum, which stay false; the year field has
  // 2100 flags, of which those from 1970 on can be set.
  std::vector<bool> allowed(static_cast<size_t>(spec.max) + 1, false);
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return fail("{}: empty list item in {}", spec.name, quoted_text(text));
    auto parts = split(item, '/');
    if (parts.size() > 2) return fail("{}: more than one step in {}", spec.name, quoted_text(item));
    std::string_view base = parts[0];
    int step = 1;
    if (parts.size() == 2) {
      auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), step);
      if (parts[1].empty() || ec != std::errc() || end != parts[1].data() + parts[1].size() || step <= 0) {
        return fail("{}: step {} is not a positive number", spec.name, quoted_text(parts[1]));
      }
      // A step past the field's span could only ever select its first value; refusing it also keeps
      // the walk below far from integer overflow.
      const int span = spec.max - spec.min + 1;
      if (step > span) return fail("{}: step {} is out of range 1-{}", spec.name, step, span);
    }
    int first = spec.min;
    int last = spec.max;
    if (base == "*" || (spec.question_mark && base == "?")) {
      // the whole range
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto lo = parse_value(base.substr(0, dash), spec);
      if (!lo) return fail(lo.error());
      auto hi = parse_value(base.substr(dash + 1), spec);
      if (!hi) return fail(hi.error());
      if (*lo > *hi) return fail("{}: range {} runs backwards", spec.name, quoted_text(base));
      first = *lo;
      last = *hi;
    } else {
      auto value = parse_value(base, spec);
      if (!value) return fail(value.error());
      first = *value;
      // A single value with a step runs to the end of the field: "5/15" in minutes sets 5, 20, 35
      // and 50. Without a step it sets just itself.
      last = parts.size() == 2 ? spec.max : *value;
    }
    for (int v = first; v <= last; v += step) {
      allowed[static_cast<size_t>(v)] = true;
      // Stops before `v` would pass `last`. For "10-20/4" the values are 10, 14 and 18, and since
      // 20 - 18 is less than 4 the walk ends. Items of a list add to the same flags, so overlaps
      // do no harm.
      if (last - v < step) break;
    }
  }
  return allowed;
}

// The offset moves a value to its bit: Sunday, 1 in the expression, becomes bit 0, and the year
// 2000 becomes bit 30. No flag below the offset is ever set, so the subtraction can't wrap.
template <size_t N>
void copy_bits(const std::vector<bool>& flags, int offset, std::bitset<N>& out) {
  for (size_t v = 0; v < flags.size(); ++v) {
    if (flags[v]) out.set(v - static_cast<size_t>(offset));
  }
}

// The first set bit at or after `from`, up to `last`; -1 when none.
template <size_t N>
int next_bit(const std::bitset<N>& bits, int from, int last) {
  for (int i = from; i <= last; ++i) {
    if (bits.test(static_cast<size_t>(i))) return i;
  }
  return -1;
}

std::string_view expand_shorthand(std::string_view text) {
  struct Shorthand {
    std::string_view name;
    std::string_view expansion;
  };
  static constexpr std::array<Shorthand, 5> kShorthands = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * SUN"},
      {"@daily", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const auto& s : kShorthands) {
    if (ascii_iequals(text, s.name)) return s.expansion;
  }
  return {};
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
  auto fields = split_blanks(expression);
  // A shorthand must stand alone. "@daily 5" has two fields and fails the field count below.
  if (fields.size() == 1 && !fields[0].empty() && fields[0].front() == '@') {
    std::string_view expansion = expand_shorthand(fields[0]);
    if (expansion.empty()) return fail("unknown shorthand {}", quoted_text(fields[0]));
    fields = split_blanks(expansion);
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return fail("expected 6 or 7 fields (seconds first), found {}", fields.size());
  }

  // The entries follow the order of the fields in the expression; the last is used only when a
  // year is given.
  static const FieldSpec kSpecs[7] = {
      {"seconds", 0, 59},
      {"minutes", 0, 59},
      {"hours", 0, 23},
      {"day of month", 1, 31, nullptr, 0, true},
      {"month", 1, 12, &kMonthNames, 12},
      {"day of week", 1, 7, &kDayNames, 7, true},
      {"year", kFirstYear, kLastYear},
  };
  std::vector<std::vector<bool>> parsed;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto flags = parse_field(fields[i], kSpecs[i]);
    if (!flags) return fail(flags.error());
    parsed.push_back(std::move(*flags));
  }

  CronSchedule s;
  copy_bits(parsed[0], 0, s.seconds_);
  copy_bits(parsed[1], 0, s.minutes_);
  copy_bits(parsed[2], 0, s.hours_);
  copy_bits(parsed[3], 0, s.days_of_month_);
  copy_bits(parsed[4], 0, s.months_);
  copy_bits(parsed[5], 1, s.days_of_week_);
  if (fields.size() == 7 && fields[6] != "*") {
    s.any_year_ = false;
    copy_bits(parsed[6], kFirstYear, s.years_);
  }
  return s;
}

// Expects a day that exists in the month, which next_after checks first. c_encoding counts from
// Sunday as 0, the same numbering as the bits.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
  if (!days_of_month_.test(day)) return false;
  sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return days_of_week_.test(weekday{date}.c_encoding());
}

std::optional<Timestamp> CronSchedule::next_after(Timestamp after) const {
  // Rounding down and adding one second makes the result strictly later: 12:00:00 and 12:00:00.5
  // both start at 12:00:01. floor also rounds towards the past for times before 1970, where a cast
  // would round up.
  sys_seconds start = floor<seconds>(after) + seconds{1};
  sys_days start_day = floor<days>(start);
  year_month_day ymd{start_day};
  hh_mm_ss<seconds> clock{start - start_day};

  int y = static_cast<int>(ymd.year());
  int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int h = static_cast<int>(clock.hours().count());
  int mi = static_cast<int>(clock.minutes().count());
  int s = static_cast<int>(clock.seconds().count());

  // This bound ends the search for days that never come, such as 30 February.
  int last_year = any_year_ ? y + kCalendarCycleYears : kLastYear;
  last_year = std::min(last_year, kLastRepresentableYear);

  auto next_day = [&] {
    ++d;
    h = mi = s = 0;
  };
  // Each pass looks for the coarsest field that does not match, moves it forward, resets the finer
  // ones to their lowest value and starts over if a carry may have upset a coarser field. For "0
  // 30 9 * * *" after 10:00:00, no hour from 10 on fits, so the search goes to the next day at
  // 00:00:00, then to hour 9 and minute 30.
  while (true) {
    if (y > last_year) return std::nullopt;
    // The range test comes first because the bitset's test throws for a position outside it.
    bool year_ok =
        any_year_ || (y >= kFirstYear && y <= kLastYear && years_.test(static_cast<size_t>(y - kFirstYear)));
    if (!year_ok) {
      ++y;
      m = d = 1;
      h = mi = s = 0;
      continue;
    }
    // `m` can be 13 after December has run out of days, and the bitset has no bit 13, so that case
    // is caught before the test.
    if (m > 12 || !months_.test(static_cast<size_t>(m))) {
      int nm = m > 12 ? -1 : next_bit(months_, m, 12);
      if (nm < 0) {
        ++y;
        m = 1;
      } else {
        m = nm;
      }
      d = 1;
      h = mi = s = 0;
      continue;
    }
    unsigned month_days = static_cast<unsigned>(
        (std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} / last).day());
    // Has to come before day_matches: converting 30 February to a date would roll over into March
    // and test the wrong weekday.
    if (static_cast<unsigned>(d) > month_days) {
      ++m;
      d = 1;
      h = mi = s = 0;
      continue;
    }
    if (!day_matches(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) {
      next_day();
      continue;
    }
    int nh = next_bit(hours_, h, 23);
    if (nh < 0) {
      next_day();
      continue;
    }
    // The finer fields are reset only when the hour moves. In the starting hour they keep their
    // values, or the result could lie before the start.
    if (nh != h) {
      h = nh;
      mi = s = 0;
    }
    int nmi = next_bit(minutes_, mi, 59);
    if (nmi < 0) {
      // The next hour may not be an allowed one, or may fall on the next day, so the pass starts
      // over.
      if (++h > 23) next_day();
      mi = s = 0;
      continue;
    }
    if (nmi != mi) {
      mi = nmi;
      s = 0;
    }
    int ns = next_bit(seconds_, s, 59);
    if (ns < 0) {
      s = 0;
      // The carry can run through all the fields: for "0 * * * * *" at 23:59:01 no second fits,
      // the minute becomes 60, the hour 24, and the search goes on at 00:00:00 of the next day.
      if (++mi > 59) {
        mi = 0;
        if (++h > 23) next_day();
      }
      continue;
    }
    sys_days date{std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
                  std::chrono::day{static_cast<unsigned>(d)}};
    // Reached only when all the fields matched in the same pass, so nothing needs checking again.
    // The cap on the year keeps the sum within what a Timestamp can hold.
    return Timestamp{date + hours{h} + minutes{mi} + seconds{ns}};
  }
}

Result<Timestamp> next_run_from_cron(std::string_view expression, Timestamp now) {
  auto schedule = CronSchedule::parse(expression);
  if (!schedule)
    return fail("invalid cron expression {}: {}", quoted_text(expression), schedule.error().message());
  auto next = schedule->next_after(now);
  if (!next) return fail("no upcoming run for cron {}", quoted_text(expression));
  return *next;
}

}  // namespace qv::gateway
