/*
 * Checks heartbeats from their JSON row to their next fire time. The JSON reader settles defaults
 * and refuses bad values; next_fire_at then turns cron, cadence and a given instant into a time or
 * nothing. The cron parser and the instant are both passed in, so no result depends on the clock.
 * Beat conditions are parsed from plain text, apart from the rows.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/heartbeat.hpp"

namespace qv::gateway {
namespace state_heartbeat_test {

// The optional is dereferenced unchecked, so pass valid RFC 3339 text: anything else would read an
// empty optional.
Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339(text);
}

TEST(Heartbeat, MinimalRowReadsEnabledAndWritesBack) {
  auto hb = json::from_json<Heartbeat>(
      R"({"id":"b1","name":"Daily","target_kind":"entity","director_id":"operations","created_at":"c","updated_at":"u"})");
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_TRUE(hb->enabled);
  EXPECT_EQ(json::to_json(*hb),
            R"({"id":"b1","name":"Daily","enabled":true,"target_kind":"entity","director_id":"operations",)"
            R"("created_at":"c","updated_at":"u"})");
}

TEST(Heartbeat, FieldRules) {
  // Ends in a comma and leaves out both timestamps, so a case has to supply them or expect the
  // missing-field error.
  const std::string base = R"("id":"b","name":"n","target_kind":"entity","director_id":"d",)";
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {"{" + base + R"("updated_at":"u"})", "missing field `created_at`"},
      {"{" + base + R"("created_at":"c","updated_at":"u","enabled":null})", "invalid type"},
      {"{" + base + R"("created_at":"c","updated_at":"u","cadence_secs":-5})", "u64"},
      {"{" + base + R"("created_at":"c","updated_at":"u","cadence_secs":1.5})", "u64"},
      {"{" + base + R"("created_at":"c","updated_at":"u","cadence_secs":"60"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Heartbeat>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // A null cadence_secs reads as absent, whereas a null enabled is refused above even though a
  // missing one reads as true.
  auto off = json::from_json<Heartbeat>(
      "{" + base + R"("created_at":"c","updated_at":"u","enabled":false,"cadence_secs":null})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->cadence_secs);
}

TEST(Heartbeat, CronWinsThenCadenceThenNothing) {
  // Stands in for the cron parser: "0 0 9 * * *" means the next 09:00:00 UTC, anything else is invalid.
  CronNext cron = [](std::string_view expr, Timestamp after) -> std::optional<Timestamp> {
    if (expr != "0 0 9 * * *") return std::nullopt;
    auto day = std::chrono::floor<std::chrono::days>(after);
    Timestamp nine = day + std::chrono::hours(9);
    // Strictly later: at 12:00 on the 15th, 09:00 has passed, so the answer is 09:00 on the 16th.
    // Exactly 09:00 also moves to the next day.
    return nine > after ? nine : nine + std::chrono::days(1);
  };
  const Timestamp now = at("2026-12-15T12:00:00+00:00");
  Heartbeat hb;
  hb.cron = "0 0 9 * * *";
  hb.cadence_secs = 60;
  EXPECT_EQ(next_fire_at(hb, now, cron), at("2026-12-16T09:00:00+00:00"));
  hb.cron = "not cron";
  // A refused expression falls back to the cadence: 12:00:00 plus 60 s is 12:01:00.
  EXPECT_EQ(next_fire_at(hb, now, cron), at("2026-12-15T12:01:00+00:00"));
  hb.cron.reset();
  hb.cadence_secs = 0;
  EXPECT_FALSE(next_fire_at(hb, now, cron));
  hb.cadence_secs.reset();
  EXPECT_FALSE(next_fire_at(hb, now, cron));
}

TEST(Heartbeat, CadenceThatOverflowsIsNoSchedule) {
  const Timestamp now = at("2026-12-15T12:00:00+00:00");
  Heartbeat hb;
  // The first two are 2^64-1 and 2^63-1. Times 1000, the last still fits a signed 64-bit integer
  // and the one before it does not, yet both must give no time.
  for (uint64_t secs : {uint64_t{18446744073709551615u}, uint64_t{9223372036854775807u},
                        uint64_t{9223372036854776u}, uint64_t{9223372036854775u}}) {
    hb.cadence_secs = secs;
    EXPECT_FALSE(next_fire_at(hb, now, nullptr)) << secs;
  }
  EXPECT_TRUE(add_cadence(now, 86400u * 365u * 200u));
  EXPECT_EQ(schedule_time_text(now), "2026-12-15T12:00:00+00:00");
}

TEST(Heartbeat, BeatConditions) {
  // The kind may be capitalised but the beat prefix may not, as Beat:review:x shows below. Spaces
  // around each part are trimmed, and the bar splits off the further text.
  auto c = parse_beat_condition(std::string("  beat: Review : How did the week go? | weekly  "));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, BeatConditionKind::Review);
  EXPECT_EQ(c->text, "How did the week go?");
  EXPECT_EQ(c->further, "weekly");
  // The second colon is what counts: with it an empty text is accepted, without it beat:review is
  // refused.
  auto d = parse_beat_condition(std::string("beat:drive:"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "");
  EXPECT_FALSE(d->further);
  for (const char* bad : {"Beat:review:x", "beat:review", "beat:other:x", "review:x"}) {
    EXPECT_FALSE(parse_beat_condition(std::string(bad))) << bad;
  }
  EXPECT_FALSE(parse_beat_condition(std::nullopt));
}

}  // namespace state_heartbeat_test
}  // namespace qv::gateway
