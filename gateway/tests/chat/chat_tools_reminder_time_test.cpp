// Spoken reminder times read against a fixed now, with and without the user's offset.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/time.hpp"
#include "gateway/src/heartbeat/reminder_time.hpp"

namespace qv::gateway::reminders {
namespace {

struct Case {
  const char* phrase;
  std::optional<int32_t> offset;
  const char* expected;  // RFC 3339 in UTC, or nullptr for no time
};

Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339(text);
}

TEST(ReminderTime, ReadsThePhraseGrammar) {
  const Timestamp now = at("2025-06-01T21:30:00Z");
  const Case cases[] = {
      // relative spans
      {"in 2 hours", std::nullopt, "2025-06-01T23:30:00Z"},
      {"30 minutes from now", std::nullopt, "2025-06-01T22:00:00Z"},
      {"in half an hour", std::nullopt, "2025-06-01T22:00:00Z"},
      {"in half hour", std::nullopt, "2025-06-01T22:00:00Z"},
      {"after 1.5 hours", std::nullopt, "2025-06-01T23:00:00Z"},
      {"in 90", std::nullopt, "2025-06-01T23:00:00Z"},
      {"in .5 h", std::nullopt, "2025-06-01T22:00:00Z"},
      {"in an hour", std::nullopt, "2025-06-01T22:30:00Z"},
      {"in two weeks", std::nullopt, "2025-06-15T21:30:00Z"},
      {"in 5 min.", std::nullopt, "2025-06-01T21:35:00Z"},
      {"in 2 hours from now", std::nullopt, "2025-06-01T23:30:00Z"},
      {"in 0.5 seconds", std::nullopt, "2025-06-01T21:30:01Z"},
      {"in 366 days", std::nullopt, "2026-06-02T21:30:00Z"},
      {"in 367 days", std::nullopt, nullptr},
      {"in -5 minutes", std::nullopt, nullptr},
      {"in inf minutes", std::nullopt, nullptr},
      {"in 5min", std::nullopt, nullptr},
      {"5 minutes", std::nullopt, nullptr},
      {"in 2 months", std::nullopt, nullptr},
      // named moments: the next one
      {"tonight", std::nullopt, "2025-06-02T20:00:00Z"},
      {"midnight", std::nullopt, "2025-06-02T00:00:00Z"},
      {"at noon", std::nullopt, "2025-06-02T12:00:00Z"},
      {"eod", std::nullopt, "2025-06-02T17:00:00Z"},
      {"  TONIGHT  ", std::nullopt, "2025-06-02T20:00:00Z"},
      {"tonight at 9", std::nullopt, nullptr},
      // clock times and days
      {"at 10pm", std::nullopt, "2025-06-01T22:00:00Z"},
      {"9pm", std::nullopt, "2025-06-02T21:00:00Z"},
      {"today at 9am", std::nullopt, "2025-06-02T09:00:00Z"},
      {"today", std::nullopt, nullptr},
      {"tomorrow", std::nullopt, "2025-06-02T09:00:00Z"},
      {"tomorrow at 5pm", std::nullopt, "2025-06-02T17:00:00Z"},
      {"tomorrow 17:00", std::nullopt, "2025-06-02T17:00:00Z"},
      {"tomorrow morning", std::nullopt, nullptr},
      {"at 5", std::nullopt, "2025-06-02T05:00:00Z"},
      {"12am", std::nullopt, "2025-06-02T00:00:00Z"},
      {"12pm", std::nullopt, "2025-06-02T12:00:00Z"},
      {"12:30 am", std::nullopt, "2025-06-02T00:30:00Z"},
      {"7.30pm", std::nullopt, nullptr},
      {"10:60", std::nullopt, nullptr},
      {"0am", std::nullopt, nullptr},
      {"13pm", std::nullopt, nullptr},
      {"24:00", std::nullopt, nullptr},
      {"monday", std::nullopt, nullptr},
      {"2025-03-01", std::nullopt, nullptr},
      {"   ", std::nullopt, nullptr},
      // exact instants
      {"2025-06-03T08:00:00+02:00", std::nullopt, "2025-06-03T06:00:00Z"},
      {"2025-06-03T08:00:00+02:00", 120, "2025-06-03T06:00:00Z"},
      // the user's clock (UTC+2: local 23:30)
      {"tonight", 120, "2025-06-02T18:00:00Z"},
      {"in 2 hours", 120, "2025-06-01T23:30:00Z"},
      {"tomorrow", 120, "2025-06-02T07:00:00Z"},
      {"at 10pm", -300, "2025-06-02T03:00:00Z"},
      {"tonight", 1440, nullptr},
      {"tonight", -1440, nullptr},
      {"in 2 hours", 1440, "2025-06-01T23:30:00Z"},
      {"tonight", 1439, "2025-06-02T20:01:00Z"},
  };
  for (const auto& c : cases) {
    const std::optional<Timestamp> got = parse_when_in_timezone(c.phrase, now, c.offset);
    const std::string where =
        std::string(c.phrase) + " offset " + (c.offset ? std::to_string(*c.offset) : "none");
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << where << " gave " << format_rfc3339_z(*got);
    } else {
      ASSERT_TRUE(got) << where;
      EXPECT_EQ(format_rfc3339_z(*got), c.expected) << where;
    }
  }
}

TEST(ReminderTime, KeepsTheFractionOfNowOnlyForRelativeSpans) {
  const Timestamp now = at("2025-06-01T21:30:00.250Z");
  const auto relative = parse_when_in_timezone("in 1 minute", now, std::nullopt);
  const auto tomorrow = parse_when_in_timezone("tomorrow at 8", now, 60);
  ASSERT_TRUE(relative && tomorrow);
  EXPECT_EQ(format_rfc3339_z(*relative), "2025-06-01T21:31:00.250Z");
  EXPECT_EQ(format_rfc3339_z(*tomorrow), "2025-06-02T07:00:00Z");
}

TEST(ReminderTime, NearTheEndOfTheTimelineGivesNoTime) {
  const Timestamp late = Timestamp::max() - std::chrono::hours(1);
  EXPECT_FALSE(parse_when_in_timezone("in 3 days", late, std::nullopt));
  EXPECT_FALSE(parse_when_in_timezone("tomorrow", late, std::nullopt));
}

}  // namespace
}  // namespace qv::gateway::reminders
