#include "gateway/src/store/cron.hpp"

#include <set>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

Timestamp at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

struct NextCase {
  std::string_view expression;
  std::string_view now;
  std::string_view expected;  // empty: no upcoming run
};

TEST(CronTest, NextRunTable) {
  const NextCase cases[] = {
      // six fields, seconds first; the next run is strictly after now
      {"0 0 9 * * *", "2025-03-01T10:00:00Z", "2025-03-02T09:00:00+00:00"},
      {"0 0 9 * * *", "2025-03-01T08:59:59.500Z", "2025-03-01T09:00:00+00:00"},
      {"0 0 9 * * *", "2025-03-01T09:00:00Z", "2025-03-02T09:00:00+00:00"},
      {"0 0 9 * * *", "2025-03-01T09:00:00.001Z", "2025-03-02T09:00:00+00:00"},
      // evaluated in UTC whatever offset now was written with
      {"0 0 9 * * *", "2025-03-01T10:30:00+02:00", "2025-03-01T09:00:00+00:00"},
      // a seventh field for any year, or for a given year
      {"0 0 9 * * * *", "2025-03-01T10:00:00Z", "2025-03-02T09:00:00+00:00"},
      {"0 0 0 1 1 * 2030", "2025-03-01T10:00:00Z", "2030-01-01T00:00:00+00:00"},
      {"0 0 0 1 1 * 2020-2024", "2025-03-01T10:00:00Z", ""},
      // the seconds field really is seconds
      {"*/15 * * * * *", "2025-03-01T12:00:07Z", "2025-03-01T12:00:15+00:00"},
      {"10,40 * * * * *", "2025-03-01T12:00:40Z", "2025-03-01T12:01:10+00:00"},
      {"30 * * * * *", "2025-03-01T12:00:30Z", "2025-03-01T12:01:30+00:00"},
      {"0 30 * * * *", "2025-03-01T12:45:00Z", "2025-03-01T13:30:00+00:00"},
      {"0 5/20 * * * *", "2025-03-01T12:26:00Z", "2025-03-01T12:45:00+00:00"},
      {"0 0 8-10/2 * * *", "2025-03-01T08:00:00Z", "2025-03-01T10:00:00+00:00"},
      // carries across minute, hour, day, month and year
      {"* * * * * *", "2025-12-31T23:59:59Z", "2026-01-01T00:00:00+00:00"},
      {"0 0 0 31 * *", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00+00:00"},
      {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00+00:00"},
      {"0 0 0 30 2 *", "2025-03-01T00:00:00Z", ""},
      // day of week: 1 = Sunday, names in any case, both day fields must match
      {"0 0 0 * * 1", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00+00:00"},
      {"0 0 0 * * 7", "2025-03-01T12:00:00Z", "2025-03-08T00:00:00+00:00"},
      {"0 0 9 ? * MON-FRI", "2025-03-01T12:00:00Z", "2025-03-03T09:00:00+00:00"},
      {"0 0 9 ? * mon-fri", "2025-03-03T09:00:00Z", "2025-03-04T09:00:00+00:00"},
      {"0 0 0 13 * FRI", "2025-01-01T00:00:00Z", "2025-06-13T00:00:00+00:00"},
      {"0 0 0 1 JUL,jan *", "2025-03-01T00:00:00Z", "2025-07-01T00:00:00+00:00"},
      // shorthands (2025-03-01 is a Saturday)
      {"@hourly", "2025-03-01T12:00:00Z", "2025-03-01T13:00:00+00:00"},
      {"@daily", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00+00:00"},
      {"@weekly", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00+00:00"},
      {"@monthly", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00+00:00"},
      {"@yearly", "2025-03-01T00:00:00Z", "2026-01-01T00:00:00+00:00"},
      {"@DAILY", "2025-03-01T12:00:00Z", "2025-03-02T00:00:00+00:00"},
      // blanks around and between fields
      {"  0  0 9 * * *  ", "2025-03-01T10:00:00Z", "2025-03-02T09:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " after " + std::string(c.now));
    auto next = next_run_from_cron(c.expression, at(c.now));
    if (c.expected.empty()) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().message(), "no upcoming run for cron \"" + std::string(c.expression) + "\"");
    } else {
      ASSERT_TRUE(next.has_value()) << next.error().message();
      EXPECT_EQ(format_rfc3339(*next), c.expected);
    }
  }
}

TEST(CronTest, RefusedExpressions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0 9 * * *", "expected 6 or 7 fields (seconds first), found 5"},
      {"", "expected 6 or 7 fields (seconds first), found 0"},
      {"0 0 9 * * * * *", "expected 6 or 7 fields (seconds first), found 8"},
      {"60 * * * * *", "seconds: 60 is out of range 0-59"},
      {"* 60 * * * *", "minutes: 60 is out of range 0-59"},
      {"* * 24 * * *", "hours: 24 is out of range 0-23"},
      {"* * * 0 * *", "day of month: 0 is out of range 1-31"},
      {"* * * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * * * 0", "day of week: 0 is out of range 1-7"},
      {"* * * * * 8", "day of week: 8 is out of range 1-7"},
      {"0 0 0 1 1 * 1969", "year: 1969 is out of range 1970-2099"},
      {"*/0 * * * * *", "seconds: step \"0\" is not a positive number"},
      {"*/ * * * * *", "seconds: step \"\" is not a positive number"},
      {"1/2/3 * * * * *", "seconds: more than one step in \"1/2/3\""},
      {"1/2147483647 * * * * *", "seconds: step 2147483647 is out of range 1-60"},
      {"0 0 0 2/2147483647 * *", "day of month: step 2147483647 is out of range 1-31"},
      {"* * * * * * */131", "year: step 131 is out of range 1-130"},
      {"1/2147483648 * * * * *", "seconds: step \"2147483648\" is not a positive number"},
      {"5-1 * * * * *", "seconds: range \"5-1\" runs backwards"},
      {"a * * * * *", "seconds: \"a\" is not a value"},
      {"1x * * * * *", "seconds: \"1x\" is not a number"},
      {"-1 * * * * *", "seconds: missing value"},
      {"1,,2 * * * * *", "seconds: empty list item in \"1,,2\""},
      {"? * * * * *", "seconds: \"?\" is not a value"},
      {"* * * * FOO *", "month: \"FOO\" is not a value"},
      {"* * * * * SUNDAY", "day of week: \"SUNDAY\" is not a value"},
      {"@fortnightly", "unknown shorthand \"@fortnightly\""},
  };
  for (const auto& [expression, reason] : cases) {
    SCOPED_TRACE(std::string(expression));
    auto next = next_run_from_cron(expression, at("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(),
              "invalid cron expression \"" + std::string(expression) + "\": " + std::string(reason));
  }
}

// What the caller sent is shown quoted and escaped, so an error stays one line of plain text whatever
// the expression holds.
TEST(CronTest, ErrorTextQuotesTheExpression) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0 0 9 * * \"x", R"(invalid cron expression "0 0 9 * * \"x": day of week: "\"x" is not a value)"},
      {"0 0 9 * * *\n0 0 9 * * *",
       R"(invalid cron expression "0 0 9 * * *\n0 0 9 * * *": expected 6 or 7 fields (seconds first), found 11)"},
      {"0 0 9 * * *\n", R"(invalid cron expression "0 0 9 * * *\n": day of week: "*\n" is not a value)"},
      {"0 0 9 * * a\\b", R"(invalid cron expression "0 0 9 * * a\\b": day of week: "a\\b" is not a value)"},
      {"0 0 9 * * \r\x01",
       R"(invalid cron expression "0 0 9 * * \r\u0001": day of week: "\r\u0001" is not a value)"},
      {"@\xffx", "invalid cron expression \"@\xef\xbf\xbdx\": unknown shorthand \"@\xef\xbf\xbdx\""},
      {"0 0 9 * * Mo\xc3\xa9",
       "invalid cron expression \"0 0 9 * * Mo\xc3\xa9\": day of week: \"Mo\xc3\xa9\" is not a value"},
      {"0 0 0 1 1 * 1970", R"(no upcoming run for cron "0 0 0 1 1 * 1970")"},
  };
  for (const auto& [expression, message] : cases) {
    auto next = next_run_from_cron(expression, at("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(next.has_value()) << expression;
    EXPECT_EQ(next.error().message(), message) << expression;
  }
}

TEST(CronTest, SuccessiveRunsOfOneSchedule) {
  // Walking a schedule run by run visits every matching second once, in order.
  auto schedule = CronSchedule::parse("0 0 12 1,15 * SUN-SAT");
  ASSERT_TRUE(schedule.has_value());
  std::vector<std::string> runs;
  Timestamp t = at("2025-01-20T00:00:00Z");
  for (int i = 0; i < 4; ++i) {
    auto next = schedule->next_after(t);
    ASSERT_TRUE(next.has_value());
    runs.push_back(format_rfc3339(*next));
    t = *next;
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"2025-02-01T12:00:00+00:00", "2025-02-15T12:00:00+00:00",
                                            "2025-03-01T12:00:00+00:00", "2025-03-15T12:00:00+00:00"}));
}

// The days of the week each expression of the table fires on, over two weeks from a Monday, or its
// refusal. The dashboard's words for a check-in read the same table (dashboard/tests), so the words
// name the days the gateway fires on.
TEST(CronTest, WeekdaysAreTheOnesTheDashboardNames) {
  const auto table = Json::parse(
      qv::test::read_text_file(qv::test::source_path("gateway/tests/fixtures/cron_weekdays.json")));
  ASSERT_TRUE(table.is_array() && !table.empty());
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
  for (const auto& row : table) {
    const std::string expression = row["cron"].get<std::string>();
    SCOPED_TRACE(expression);
    auto schedule = CronSchedule::parse(expression);
    if (row["fires"].is_null()) {
      EXPECT_FALSE(schedule) << "accepted";
      continue;
    }
    ASSERT_TRUE(schedule) << schedule.error().joined();
    std::set<std::string> fired;
    Timestamp t = at("2025-03-03T00:00:00Z");  // a Monday
    const Timestamp end = at("2025-03-17T00:00:00Z");
    while (auto next = schedule->next_after(t)) {
      if (*next >= end) break;
      const auto day = std::chrono::floor<std::chrono::days>(*next);
      fired.insert(kNames[std::chrono::weekday{day}.c_encoding()]);
      t = *next;
    }
    std::set<std::string> want;
    for (const auto& d : row["fires"]) want.insert(d.get<std::string>());
    EXPECT_EQ(fired, want);
  }
}

}  // namespace
}  // namespace qv::gateway
