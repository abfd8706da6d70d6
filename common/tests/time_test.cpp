/*
 * Checks the conversions between nanosecond timestamps and RFC 3339 text, the arithmetic that must
 * not overflow, and the clocks. The helper at() builds the expected instants, and most tests walk
 * a table of cases, streaming the input or a label so that a failure names its row. Formatters and
 * parser are first held to literal text and then to each other in a round trip. Many rows sit at
 * the two ends of the range, where a signed 64-bit count of nanoseconds from 1970 runs out.
 */
#include "common/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono;

// Summed in whole seconds first: the midnight of a day at the edge of the range (1677-09-21) lies
// outside what nanoseconds can count, though the instant asked for does not.
Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t nanos = 0) {
  // The date is not checked here: sys_days counts on from the first of the month, so a day past
  // its end would land in the next month. Callers pass real dates.
  const sys_seconds whole =
      sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) + seconds(ss);
  // The whole second must fit in nanoseconds before nanos is added. The first instant lies
  // 0.145224192 s into 00:12:43, and the start of that second is already out of range, so the
  // tests write that instant as Timestamp::min().
  return Timestamp(whole.time_since_epoch()) + nanoseconds(nanos);
}

// The first two forms print no fraction or one of 3, 6 or 9 digits, the shortest that loses
// nothing: half a second is .500, a single nanosecond takes nine digits. The micros form has six
// digits in every row and cuts the rest. Rounding would turn .999999999 into the next second.
TEST(Rfc3339Format, UsesFewestExactFractionDigits) {
  struct Case {
    int64_t nanos;
    const char* offset_form;
    const char* z_form;
    const char* micros_form;
  };
  const Case cases[] = {
      {0, "2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00Z", "2025-03-01T12:00:00.000000Z"},
      {500'000'000, "2025-03-01T12:00:00.500+00:00", "2025-03-01T12:00:00.500Z",
       "2025-03-01T12:00:00.500000Z"},
      {123'456'000, "2025-03-01T12:00:00.123456+00:00", "2025-03-01T12:00:00.123456Z",
       "2025-03-01T12:00:00.123456Z"},
      {1, "2025-03-01T12:00:00.000000001+00:00", "2025-03-01T12:00:00.000000001Z",
       "2025-03-01T12:00:00.000000Z"},
      {999'999'999, "2025-03-01T12:00:00.999999999+00:00", "2025-03-01T12:00:00.999999999Z",
       "2025-03-01T12:00:00.999999Z"},
      {1'000, "2025-03-01T12:00:00.000001+00:00", "2025-03-01T12:00:00.000001Z",
       "2025-03-01T12:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    const Timestamp t = at(2025, 3, 1, 12, 0, 0, c.nanos);
    EXPECT_EQ(format_rfc3339(t), c.offset_form) << c.nanos;
    EXPECT_EQ(format_rfc3339_z(t), c.z_form) << c.nanos;
    EXPECT_EQ(format_rfc3339_micros_z(t), c.micros_form) << c.nanos;
  }
}

// Before 1970 the second has to be rounded down, not towards zero. For -1 ns that gives second -1
// and a remainder of 999999999 ns, so the text is 23:59:59.999999999 of the day before; rounding
// towards zero would leave a negative fraction.
TEST(Rfc3339Format, HandlesInstantsBeforeTheEpochAndAtTheEnds) {
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds(-1))), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds(0))), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(at(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59+00:00");
  // The count -9223372036854775808 rounds down to second -9223372037 with 145224192 ns left over.
  // That second, turned back into nanoseconds, no longer fits 64 bits, so a formatter that
  // computes the remainder by way of it would overflow here.
  EXPECT_EQ(format_rfc3339_z(Timestamp::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339_z(Timestamp::max()), "2262-04-11T23:47:16.854775807Z");
}

// The offset is subtracted from the written time: 14:30 at +02:30 is noon UTC, and 11:59 on 2
// March at +23:59 is noon on 1 March. Fraction digits past the ninth are cut, so .1234567899999
// gives 123456789 ns. Second 60 is read as 59 with its fraction kept, so 23:59:60.25 becomes
// 23:59:59.25.
TEST(Rfc3339Parse, AcceptsTheForms) {
  const Timestamp noon = at(2025, 3, 1, 12, 0, 0);
  struct Case {
    const char* text;
    Timestamp want;
  };
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", noon},
      {"2025-03-01t12:00:00z", noon},
      {"2025-03-01 12:00:00+00:00", noon},
      {"2025-03-01T12:00:00-00:00", noon},
      {"2025-03-01T14:30:00+02:30", noon},
      {"2025-03-01T03:00:00-09:00", noon},
      {"2025-03-02T11:59:00+23:59", noon},
      {"2025-02-28T18:00:00-18:00", noon},
      {"2025-03-01T12:00:00.5Z", noon + milliseconds(500)},
      {"2025-03-01T12:00:00.000000001Z", noon + nanoseconds(1)},
      {"2025-03-01T12:00:00.1234567899999Z", noon + nanoseconds(123456789)},
      {"2025-03-01T12:00:00.000Z", noon},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59)},
      {"2016-12-31T23:59:60.25Z", at(2016, 12, 31, 23, 59, 59, 250'000'000)},
      {"1969-12-31T23:59:59.999999999Z", Timestamp(nanoseconds(-1))},
      {"1677-09-21T00:12:43.145224192Z", Timestamp::min()},
      {"2262-04-11T23:47:16.854775807Z", Timestamp::max()},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the optional. The first text
    // that does not parse therefore ends the test, and later rows are not tried.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Most rows break one rule of the grammar or the calendar. 1900 has no 29 February because a
// century year is a leap year only when 400 divides it, which is why 2000 is accepted above. The
// last four rows are well formed but name instants that do not fit, and this overload answers none
// for them too.
TEST(Rfc3339Parse, RejectsAnythingElse) {
  const char* cases[] = {
      "",
      "2025-03-01",
      "2025-03-01T12:00:00",
      "2025-03-01T12:00Z",
      "2025-03-01T12:00:00.Z",
      "2025-03-01T12:00:00Z ",
      " 2025-03-01T12:00:00Z",
      "2025-03-01T12:00:00ZZ",
      "2025-03-01T12:00:00+0000",
      "2025-03-01T12:00:00+00",
      "2025-03-01T12:00:00+24:00",
      "2025-03-01T12:00:00+00:60",
      "2025-03-01X12:00:00Z",
      "2025-3-01T12:00:00Z",
      "25-03-01T12:00:00Z",
      "2025-00-01T12:00:00Z",
      "2025-13-01T12:00:00Z",
      "2025-01-00T12:00:00Z",
      "2025-01-32T12:00:00Z",
      "2025-04-31T12:00:00Z",
      "2025-02-29T12:00:00Z",
      "1900-02-29T12:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T12:60:00Z",
      "2025-03-01T12:00:61Z",
      "2025-03-01T12:00:00,5Z",
      "+025-03-01T12:00:00Z",
      "2025-03-01T12:00:00.5+01:00x",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

// The micros form is left out because it drops the last three digits: the second sample ends in 4
// ns and would come back as a different instant.
TEST(Rfc3339Parse, ReadsBackWhatTheFormattersWrite) {
  const Timestamp samples[] = {at(1999, 12, 31, 23, 59, 59, 999'000'000), at(2025, 7, 4, 1, 2, 3, 4),
                               at(1970, 1, 1, 0, 0, 0, 120'000), Timestamp(nanoseconds(-1'500'000'000))};
  for (const Timestamp t : samples) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_z(t)), t) << format_rfc3339_z(t);
  }
}

// The edges of the representable instants, as text: what reads, and why what does not.
TEST(Rfc3339Parse, TellsAnInstantOutsideTheRangeFromText) {
  struct Case {
    const char* text;
    std::optional<Timestamp> want;  // none: the fault applies
    Rfc3339Fault fault;
  };
  constexpr auto kMalformed = Rfc3339Fault::Malformed;
  constexpr auto kBefore = Rfc3339Fault::BeforeRange;
  constexpr auto kAfter = Rfc3339Fault::AfterRange;
  const std::optional<Timestamp> none;
  // Two rows traced: 23:59:59 on 20 September at -00:12 is 00:11:59 UTC on the 21st, before the
  // first instant at 00:12:43.145224192. At -00:13 it is 00:12:59, just inside. The range is thus
  // judged after the offset is applied, not on the written date.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", none, kBefore},
      {"0000-01-01T00:00:00Z", none, kBefore},
      {"1677-01-01T00:00:00Z", none, kBefore},
      {"1677-09-21T00:12:43.145224191Z", none, kBefore},
      {"1677-09-21T00:12:43.145224192Z", Timestamp::min(), kMalformed},
      {"1677-09-21T00:12:43.1452241919Z", none, kBefore},  // digits past the ninth are dropped, not rounded
      {"1678-01-01T00:00:00Z", at(1678, 1, 1, 0, 0, 0), kMalformed},
      // An offset moves the instant across the first edge either way.
      {"1677-09-20T23:59:59-00:12", none, kBefore},
      {"1677-09-20T23:59:59-00:13", at(1677, 9, 21, 0, 12, 59), kMalformed},
      {"1677-09-21T00:30:00+00:30", none, kBefore},
      {"2262-04-11T23:47:16Z", at(2262, 4, 11, 23, 47, 16), kMalformed},
      {"2262-04-11T23:47:16.854775807Z", Timestamp::max(), kMalformed},
      {"2262-04-11T23:47:16.854775808Z", none, kAfter},
      {"2262-04-11T23:47:17Z", none, kAfter},
      // ... and across the last one: the date reads beyond it, the instant does not, and back.
      {"2262-04-12T01:00:00+02:00", at(2262, 4, 11, 23, 0, 0), kMalformed},
      {"2262-04-11T22:00:00-02:00", none, kAfter},
      {"2262-04-11T21:47:16-02:00", at(2262, 4, 11, 23, 47, 16), kMalformed},
      {"2262-04-11T23:47:60Z", none, kAfter},  // a leap second is read as :59
      {"2262-04-11T23:46:60.5Z", at(2262, 4, 11, 23, 46, 59, 500'000'000), kMalformed},
      {"9999-12-31T23:59:59Z", none, kAfter},
      {"9999-12-31T23:59:59.999999999Z", none, kAfter},
      // A fifth year digit is no RFC 3339 date at all.
      {"10000-01-01T00:00:00Z", none, kMalformed},
      {"+10000-01-01T00:00:00Z", none, kMalformed},
      {"-0001-01-01T00:00:00Z", none, kMalformed},
      // A malformed text beyond the range is malformed first.
      {"9999-02-30T00:00:00Z", none, kMalformed},
      {"9999-12-31T23:59:59", none, kMalformed},
  };
  for (const auto& c : cases) {
    Rfc3339Fault fault = Rfc3339Fault::Malformed;
    const std::optional<Timestamp> got = parse_rfc3339(c.text, fault);
    EXPECT_EQ(got, c.want) << c.text;
    // Both overloads must agree on every text; the second argument only adds the reason.
    EXPECT_EQ(got, parse_rfc3339(c.text)) << c.text;
    // The fault is compared just for rows without a value. In the other rows kMalformed only fills
    // the field.
    if (!c.want) {
      EXPECT_EQ(fault, c.fault) << c.text;
    }
  }
  // A far date that fits reads as itself.
  EXPECT_EQ(format_rfc3339_z(*parse_rfc3339("2262-04-11T23:47:16Z")), "2262-04-11T23:47:16Z");
  EXPECT_EQ(format_rfc3339_z(*parse_rfc3339("1677-09-22T00:00:00.5Z")), "1677-09-22T00:00:00.500Z");
}

TEST(TimeArithmetic, AddCheckedAnswersNoneInsteadOfWrapping) {
  const Timestamp noon = at(2025, 3, 1, 12, 0, 0);
  // From here 47 min 16.854775807 s remain to the last instant, which the row "to the last
  // instant" adds exactly.
  const Timestamp last_hour = at(2262, 4, 11, 23, 0, 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::optional<Timestamp> got;
    std::optional<Timestamp> want;
  };
  // The spans matter more than the sums. 584 years of 365 days are 18417024000 s, too many
  // nanoseconds for 64 bits, yet counted from the first instant they end inside the range. The
  // expected value is therefore added in two halves of 9208512000 s, each of which fits. The
  // unsigned row holds 2^64-1 seconds, which a plain cast to signed would turn into -1 s and a
  // plausible wrong answer.
  const Case cases[] = {
      {"an hour", add_checked(noon, hours(1)), noon + hours(1)},
      {"back a day", add_checked(noon, days(-1)), at(2025, 2, 28, 12, 0, 0)},
      {"nothing", add_checked(Timestamp::max(), seconds(0)), Timestamp::max()},
      {"to the last instant", add_checked(last_hour, seconds(47 * 60 + 16) + nanoseconds(854'775'807)),
       Timestamp::max()},
      {"an hour past the last", add_checked(at(2262, 4, 11, 23, 47, 16), hours(1)), std::nullopt},
      {"a nanosecond past the last", add_checked(Timestamp::max(), nanoseconds(1)), std::nullopt},
      {"a nanosecond before the first", add_checked(Timestamp::min(), nanoseconds(-1)), std::nullopt},
      {"down to the first", add_checked(Timestamp::min() + hours(1), hours(-1)), Timestamp::min()},
      {"168 h from the last hours", add_checked(last_hour, hours(168)), std::nullopt},
      // Spans whose nanoseconds do not fit 64 bits: out of range from the middle, within it from an end.
      {"u32 hours", add_checked(noon, hours(std::numeric_limits<uint32_t>::max())), std::nullopt},
      {"max seconds", add_checked(noon, seconds(kMax)), std::nullopt},
      {"min seconds", add_checked(noon, seconds(std::numeric_limits<int64_t>::min())), std::nullopt},
      {"max days", add_checked(noon, days(std::numeric_limits<int32_t>::max())), std::nullopt},
      {"u64 seconds", add_checked(noon, std::chrono::duration<uint64_t>(~uint64_t{0})), std::nullopt},
      {"first to 2262", add_checked(Timestamp::min(), seconds(int64_t{584} * 365 * 86400)),
       Timestamp::min() + seconds(int64_t{292} * 365 * 86400) + seconds(int64_t{292} * 365 * 86400)},
      {"last to 1678", add_checked(Timestamp::max(), seconds(int64_t{-584} * 365 * 86400)),
       Timestamp::max() - seconds(int64_t{292} * 365 * 86400) - seconds(int64_t{292} * 365 * 86400)},
      {"first past the last", add_checked(Timestamp::min(), seconds(int64_t{585} * 366 * 86400)),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The exact distance is cut towards zero, so 999 ms either way gives 0. Subtracting whole seconds
// would be wrong: from 0.9 s to 2.1 s they differ by 2, but only 1.2 s pass. From end to end the
// distance is 2^64-1 ns, or 18446744073.7 s, twice what a signed count holds.
TEST(TimeArithmetic, WholeSecondsBetweenIsExactAcrossTheWholeRange) {
  const Timestamp noon = at(2025, 3, 1, 12, 0, 0);
  struct Case {
    Timestamp from;
    Timestamp to;
    int64_t want;
  };
  const Case cases[] = {
      {noon, noon, 0},
      {noon, noon + milliseconds(999), 0},
      {noon, noon + milliseconds(1'200), 1},
      {noon + milliseconds(900), noon + milliseconds(2'100), 1},  // 1.2 s, not the 2 of whole seconds
      {noon + milliseconds(2'100), noon + milliseconds(900), -1},
      {noon, noon - milliseconds(999), 0},
      {noon, noon - milliseconds(1'001), -1},
      // Farther apart than 292 years: the nanosecond distance would overflow.
      {Timestamp::min(), Timestamp::max(), 18'446'744'073},
      {Timestamp::max(), Timestamp::min(), -18'446'744'073},
      {at(1678, 1, 1, 0, 0, 0), noon, 10'955'390'400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_seconds_between(c.from, c.to), c.want)
        << format_rfc3339(c.from) << " " << format_rfc3339(c.to);
  }
}

TEST(ManualClockTest, StandsStillUntilMoved) {
  ManualClock clock(at(2025, 3, 1, 12, 0, 0));
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T12:00:00+00:00");
  // advance() is relative and set() below is absolute. Noon on 1 March plus 36 h is midnight on 3
  // March, and the 250 ms show up as .250.
  clock.advance(hours(36) + milliseconds(250));
  EXPECT_EQ(now_rfc3339(clock), "2025-03-03T00:00:00.250+00:00");
  clock.set(at(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.now(), at(2030, 1, 1, 0, 0, 0));
}

TEST(SystemClockTest, IsSharedAndReadsTheRealTime) {
  EXPECT_EQ(system_clock(), system_clock());
  // The reading under test is bracketed by two direct ones. This holds as long as the system's
  // wall clock is not set back in between.
  const auto before = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  const Timestamp now = system_clock()->now();
  const auto after = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace qv
