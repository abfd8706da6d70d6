#include "common/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t nanos = 0) {
  return Timestamp(sys_days(year_month_day(year(y), month(m), day(d)))) + hours(hh) + minutes(mm) +
         seconds(ss) + nanoseconds(nanos);
}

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

TEST(Rfc3339Format, HandlesInstantsBeforeTheEpochAndAtTheEnds) {
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds(-1))), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds(0))), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(at(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_z(Timestamp::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339_z(Timestamp::max()), "2262-04-11T23:47:16.854775807Z");
}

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
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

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

TEST(Rfc3339Parse, ReadsBackWhatTheFormattersWrite) {
  const Timestamp samples[] = {at(1999, 12, 31, 23, 59, 59, 999'000'000), at(2025, 7, 4, 1, 2, 3, 4),
                               at(1970, 1, 1, 0, 0, 0, 120'000), Timestamp(nanoseconds(-1'500'000'000))};
  for (const Timestamp t : samples) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_z(t)), t) << format_rfc3339_z(t);
  }
}

TEST(ManualClockTest, StandsStillUntilMoved) {
  ManualClock clock(at(2025, 3, 1, 12, 0, 0));
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T12:00:00+00:00");
  clock.advance(hours(36) + milliseconds(250));
  EXPECT_EQ(now_rfc3339(clock), "2025-03-03T00:00:00.250+00:00");
  clock.set(at(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.now(), at(2030, 1, 1, 0, 0, 0));
}

TEST(SystemClockTest, IsSharedAndReadsTheRealTime) {
  EXPECT_EQ(system_clock(), system_clock());
  const auto before = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  const Timestamp now = system_clock()->now();
  const auto after = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace qv
